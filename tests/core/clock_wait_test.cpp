#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "support/joined_thread.h"
#include "support/wait.h"

using namespace vedur::core;
using namespace std::chrono_literals;

namespace {
struct Flag {
  std::mutex m;
  std::condition_variable cv;
  bool set = false;
  void raise() {
    {
      std::lock_guard l(m);
      set = true;
    }
    cv.notify_all();
  }
  bool wait(Clock& clock, Instant deadline) {
    std::unique_lock l(m);
    return clock.wait_until(l, cv, deadline, [&] { return set; });
  }
};

// Moves a clock that does not move by itself to `deadline`, unless it is there already: what a
// thread waiting for that deadline needs to end when the test leaves early.
void reach(VirtualClock& clock, Instant deadline) {
  if (clock.now() < deadline) clock.advance(deadline - clock.now());
}
}  // namespace

TEST(ClockWait, ConditionMetBeforeTheGraceDoesNotMoveTheClock) {
  VirtualClock clock;
  clock.set_grace(vedur::test::kPatience);
  Flag f;
  auto start = clock.now();
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    f.raise();
  });
  EXPECT_TRUE(f.wait(clock, start + 10s));
  t.join();
  EXPECT_EQ(clock.now(), start);
}

TEST(ClockWait, TimeoutsOfSeveralThreadsFireInDeadlineOrder) {
  // The short waiter times out first and raises the flag the long waiter waits for, so the
  // long waiter must see the flag, not its own deadline. The clock starts moving once both wait
  // (a loaded machine may start the second thread late).
  VirtualClock clock(WallTime(std::chrono::seconds(1'700'000'000)), /*auto_advance=*/false);
  clock.set_grace(1000ms);
  Flag longer_ready;
  auto start = clock.now();
  std::atomic<bool> long_result{false};
  std::thread long_waiter([&] { long_result = longer_ready.wait(clock, start + 10s); });
  Flag never;
  std::thread short_waiter([&] {
    EXPECT_FALSE(never.wait(clock, start + 5s));
    longer_ready.raise();
  });
  EXPECT_TRUE(vedur::test::eventually([&] { return clock.waiters() == 2; }));
  clock.set_auto_advance(true);
  short_waiter.join();
  long_waiter.join();
  EXPECT_TRUE(long_result.load());
  EXPECT_LT(clock.now(), start + 10s);
  EXPECT_EQ(clock.waiters(), 0u);
}

// The clock moves to the short deadline; the thread that timed out there is slow to act on it
// (a loaded machine): it still has the grace, counted from the end of its wait, before the clock
// moves on to the long deadline.
TEST(ClockWait, AThreadWhoseWaitTheClockEndedHasTheGraceToActBeforeTheNextMove) {
  VirtualClock clock;
  // A grace far beyond the scheduling delays of a loaded machine: the 50 ms the short waiter
  // takes to act stays well inside it.
  clock.set_grace(3000ms);
  Flag longer_ready;
  const auto start = clock.now();
  std::atomic<bool> long_result{false};
  std::thread long_waiter([&] { long_result = longer_ready.wait(clock, start + 10s); });
  std::thread short_waiter([&] {
    Flag never;
    std::unique_lock l(never.m);
    // Held up longer than the grace after the clock reached its deadline, before it leaves.
    const bool woke = clock.wait_until(l, never.cv, start + 5s, [&] {
      if (clock.now() >= start + 5s) std::this_thread::sleep_for(3500ms);
      return false;
    });
    l.unlock();
    EXPECT_FALSE(woke);
    std::this_thread::sleep_for(50ms);  // and slow to act
    longer_ready.raise();
  });
  short_waiter.join();
  long_waiter.join();
  EXPECT_TRUE(long_result.load()) << "the clock moved past the long deadline before the short waiter acted";
  EXPECT_EQ(clock.now(), start + 5s);
}

TEST(ClockWait, ManualClockWaitsForAnAdvanceAndSystemClockTimesOut) {
  VirtualClock clock(WallTime(std::chrono::seconds(1'700'000'000)), /*auto_advance=*/false);
  // A clock that moved by itself would do so after this grace.
  clock.set_grace(10ms);
  // The deadline is fixed before the waiter starts: the advance below reaches it however late
  // the waiter runs.
  const Instant deadline = clock.now() + 100ms;
  Flag never;
  std::atomic<bool> returned{false};
  vedur::test::JoinedThread t(
      [&] {
        EXPECT_FALSE(never.wait(clock, deadline));
        returned = true;
      },
      [&] { reach(clock, deadline); });
  ASSERT_TRUE(vedur::test::eventually([&] { return clock.waiters() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load()) << "the wait ended without an advance";
  EXPECT_EQ(clock.now(), deadline - 100ms);
  clock.advance(100ms);
  EXPECT_TRUE(vedur::test::eventually([&] { return returned.load(); }));
  t.join();

  Flag sys;
  EXPECT_FALSE(sys.wait(system_clock(), std::chrono::steady_clock::now() + 5ms));
}

// A driver that read the earliest deadline moves the clock there only if nobody began waiting
// since: a wait begun at the same instant as the one it saw ended has the same deadline, and
// must not be taken for it.
TEST(ClockWait, AConditionalMoveRefusesOnceAnotherWaitHasBegun) {
  VirtualClock clock(WallTime(std::chrono::seconds(1'700'000'000)), /*auto_advance=*/false);
  const Instant deadline = clock.now() + 10s;
  Flag first;
  vedur::test::JoinedThread first_waiter([&] { EXPECT_TRUE(first.wait(clock, deadline)); }, [&] { first.raise(); });
  ASSERT_TRUE(vedur::test::eventually([&] { return clock.waiters() == 1; }));
  const uint64_t begun = clock.waits_begun();
  ASSERT_EQ(clock.earliest_deadline(), deadline);
  first.raise();
  first_waiter.join();

  Flag second;
  vedur::test::JoinedThread second_waiter([&] { EXPECT_FALSE(second.wait(clock, deadline)); },
                                          [&] { reach(clock, deadline); });
  ASSERT_TRUE(vedur::test::eventually([&] { return clock.waiters() == 1; }));
  EXPECT_EQ(clock.earliest_deadline(), deadline) << "the same instant is waited for";
  EXPECT_FALSE(clock.advance_to_if_unchanged(deadline, begun));
  EXPECT_EQ(clock.now(), deadline - 10s);
  EXPECT_FALSE(clock.advance_to_if_unchanged(deadline + 1s, clock.waits_begun())) << "not the earliest instant";
  EXPECT_TRUE(clock.advance_to_if_unchanged(deadline, clock.waits_begun()));
  second_waiter.join();
  EXPECT_EQ(clock.now(), deadline);
}
