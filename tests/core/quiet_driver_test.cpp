// The tests' drivers of virtual clocks and their wait for a quiet process, given a thread that
// never blocks: they fail the test with that thread's name instead of waiting without end, and
// the waiter on the virtual clock gets its time limit. And the real-time clock whose due waits
// end only once the rest of the process is blocked.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/clock.h"
#include "support/quiet.h"
#include "support/quiet_clock.h"
#include "support/quiet_real_clock.h"
#include "support/wait.h"

using namespace vedur;
using namespace std::chrono_literals;

namespace {

// A thread named "spinner" that runs without blocking until destroyed.
class Spinner {
 public:
  Spinner() {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "spinner");
      named_.store(true);
      while (!stop_.load(std::memory_order_relaxed)) {
      }
    });
    EXPECT_TRUE(test::eventually([&] { return named_.load(); }));
  }
  ~Spinner() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> named_{false};
  std::thread thread_;
};

// Waits on `clock` until `deadline` for a condition nobody makes true; answers when the wait
// ended, on the clock.
core::Instant wait_out(core::Clock& clock, core::Instant deadline) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  EXPECT_FALSE(clock.wait_until(lock, cv, deadline, [] { return false; }));
  return clock.now();
}

}  // namespace

TEST(QuietClockDriver, ASpinningThreadFailsTheTestWithItsNameAndTheWaitStillEnds) {
  core::VirtualClock clock;
  const core::Instant deadline = clock.now() + 5s;
  std::optional<core::Instant> ended;
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      {
        Spinner spinner;
        test::QuietClockDriver driver(clock, 300ms);
        ended = wait_out(clock, deadline);
      },
      "threads that kept running: spinner (thread ");
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, deadline) << "the waiter's time-out came once the driver gave up";
}

TEST(QuietClockDriver, AQuietProcessHasItsClockMovedWithoutAFailure) {
  core::VirtualClock clock;
  const core::Instant deadline = clock.now() + 5s;
  test::QuietClockDriver driver(clock, 300ms);
  EXPECT_EQ(wait_out(clock, deadline), deadline);
  EXPECT_FALSE(driver.gave_up());
}

TEST(QuietSettle, ASpinningThreadFailsTheWaitWithItsName) {
  bool settled = true;
  EXPECT_NONFATAL_FAILURE(
      {
        Spinner spinner;
        settled = test::settle(300ms);
      },
      "threads that kept running: spinner (thread ");
  EXPECT_FALSE(settled);
  EXPECT_TRUE(test::settle()) << "quiet once the spinner has ended";
}

// A due wait on the real-time clock ends only once a thread that was ready to run has had its
// turn and blocked: here one that works on for a while past the deadline (as a starved encoder's
// worker would), and is done by the time the wait ends, whether it times out or sleeps.
TEST(QuietRealClock, ADueWaitEndsOnlyOnceTheOtherThreadsAreBlocked) {
  test::QuietRealClock clock(test::kPatience);
  for (const bool sleeps : {false, true}) {
    SCOPED_TRACE(sleeps ? "a sleep" : "a timed wait");
    std::atomic<bool> began{false}, done{false};
    std::thread worker([&] {
      began.store(true);
      const auto until = std::chrono::steady_clock::now() + 300ms;
      while (std::chrono::steady_clock::now() < until) {
      }
      done.store(true);
    });
    ASSERT_TRUE(test::eventually([&] { return began.load(); }));
    const core::Instant deadline = clock.now() + 10ms;
    if (sleeps) {
      clock.sleep_until(deadline);
    } else {
      EXPECT_GE(wait_out(clock, deadline), deadline);
    }
    EXPECT_TRUE(done.load()) << "the wait ended while the worker still ran";
    worker.join();
  }
  EXPECT_FALSE(clock.gave_up());
}

TEST(QuietRealClock, AWaitEndsAtOnceWhenItsConditionHoldsAndAtItsDeadlineInAQuietProcess) {
  test::QuietRealClock clock(test::kPatience);
  std::mutex m;
  std::condition_variable cv;
  bool set = false;
  std::thread setter([&] {
    std::lock_guard lock(m);
    set = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(clock.wait_until(lock, cv, clock.now() + test::kPatience, [&] { return set; }));
  }
  setter.join();
  const core::Instant deadline = clock.now() + 20ms;
  EXPECT_GE(wait_out(clock, deadline), deadline);
  EXPECT_FALSE(clock.gave_up());
}

TEST(QuietRealClock, ASpinningThreadFailsTheTestWithItsNameAndTheWaitStillEnds) {
  std::optional<core::Instant> ended;
  core::Instant deadline;
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      {
        Spinner spinner;
        test::QuietRealClock clock(300ms);
        deadline = clock.now() + 10ms;
        ended = wait_out(clock, deadline);
      },
      "threads that kept running: spinner (thread ");
  ASSERT_TRUE(ended);
  EXPECT_GE(*ended, deadline);
}
