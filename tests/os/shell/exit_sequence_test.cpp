// The exit's sequence on a virtual clock: who holds the teardown wherever the event loop comes
// back around the overdue point, the watchdog that cuts a hung teardown short at the exit's last
// point and does nothing else, the first request's instants, an exit kept from going ahead, the
// sides that stand aside; and the call's claim against the exit's overtaking.

#include "os/shell/exit_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/thread.h"

#include "support/quiet.h"
#include "support/wait.h"

using namespace vedur;
using namespace std::chrono_literals;
using os::shell::CallAnswer;
using os::shell::ExitDeadline;
using os::shell::ExitSequence;
using os::shell::ExitSide;
using os::shell::kExitLast;
using os::shell::kExitOverdue;

namespace {

// When the watchdog acted, and how.
struct WatchdogActs {
  std::mutex mutex;
  std::vector<core::Instant> overdue;    // it took the teardown
  std::vector<core::Instant> cut_short;  // it ended a teardown of the exit's own path
};

bool exit_watchdog_running() {
  auto names = core::running_thread_names();
  return std::find(names.begin(), names.end(), "exit-watchdog") != names.end();
}

struct SequenceFixture {
  core::VirtualClock clock{core::WallTime(std::chrono::seconds(1'700'000'000)), false};
  const core::Instant t0 = clock.now();
  std::shared_ptr<WatchdogActs> acts = std::make_shared<WatchdogActs>();
  std::optional<ExitSequence> exit{std::in_place, clock};

  // The watchdog's thread waits on this fixture's clock: it has ended before the clock goes.
  ~SequenceFixture() {
    exit.reset();
    EXPECT_TRUE(test::eventually([] { return !exit_watchdog_running(); }));
  }

  ExitSequence::Watch watch() {
    ExitSequence::Watch w;
    w.overdue = [a = acts, this] {
      std::lock_guard lock(a->mutex);
      a->overdue.push_back(clock.now());
    };
    w.cut_short = [a = acts, this] {
      std::lock_guard lock(a->mutex);
      a->cut_short.push_back(clock.now());
    };
    return w;
  }
  // Asks for an exit at `at` and watches it.
  ExitDeadline ask(core::Instant at) {
    const ExitDeadline d = exit->ask(at);
    EXPECT_TRUE(exit->watch(watch()));
    return d;
  }
  // Moves the clock to `at` as time passes: through each instant the watchdog waits for on the
  // way, letting it act there.
  void move_to(core::Instant at) {
    ASSERT_TRUE(test::settle());
    while (auto next = clock.earliest_deadline()) {
      if (*next > at) break;
      if (*next > clock.now()) clock.advance(*next - clock.now());
      ASSERT_TRUE(test::settle());
      if (clock.earliest_deadline() == next) break;  // waits on at the same instant: it has acted
    }
    if (at > clock.now()) clock.advance(at - clock.now());
    ASSERT_TRUE(test::settle());
  }
  std::vector<core::Instant> overdue() {
    std::lock_guard lock(acts->mutex);
    return acts->overdue;
  }
  std::vector<core::Instant> cut_short() {
    std::lock_guard lock(acts->mutex);
    return acts->cut_short;
  }
};

}  // namespace

// The loop comes back at each instant around the overdue point and its teardown either ends the
// process (50 ms later) or hangs. Before 8 s the loop holds the teardown: the watchdog never takes
// it, and ends the process at 9 s only when the teardown hangs. From 8 s on (exactly 8 s among
// them) the watchdog holds it: the loop stands aside, and nothing is cut short.
TEST(ExitSequence, OneSideHoldsTheTeardownWhereverTheLoopComesBack) {
  const core::Duration backs[] = {7500ms, 7900ms, 7990ms, 8000ms, 8010ms, 8500ms};
  for (const core::Duration back : backs) {
    for (const bool hangs : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "back at " << std::chrono::duration_cast<std::chrono::milliseconds>(back).count() << " ms, its teardown "
                                        << (hangs ? "hangs" : "ends"));
      SequenceFixture f;
      const ExitDeadline d = f.ask(f.t0);
      EXPECT_EQ(f.exit->holder(), std::nullopt);
      f.move_to(f.t0 + back);
      const bool loop = back < kExitOverdue;
      EXPECT_EQ(f.exit->take(ExitSide::Loop), loop);
      EXPECT_EQ(f.exit->holder(), loop ? ExitSide::Loop : ExitSide::Watchdog);
      f.move_to(f.t0 + back + 50ms);
      if (loop && !hangs) {
        EXPECT_TRUE(f.exit->ending());
      }
      f.move_to(d.last() - 1ms);
      EXPECT_TRUE(f.cut_short().empty()) << "cut short before the exit's last point";
      f.move_to(d.last());
      f.move_to(f.t0 + 60s);
      EXPECT_EQ(f.overdue(), loop ? std::vector<core::Instant>{} : std::vector<core::Instant>{d.overdue()});
      EXPECT_EQ(f.cut_short(), loop && hangs ? std::vector<core::Instant>{d.last()} : std::vector<core::Instant>{});
      // Whoever asks afterwards: the side that holds it keeps it.
      EXPECT_FALSE(f.exit->take(ExitSide::Caller));
      EXPECT_EQ(f.exit->take(ExitSide::Loop), loop && !hangs);
      if (loop) {
        EXPECT_EQ(f.exit->ending(), !hangs) << "the watchdog is ending the process";
      }
    }
  }
}

// The loop taking the exit and the watchdog's overdue point, at the same moment on two threads:
// exactly one of them holds the teardown, every round.
TEST(ExitSequence, TheLoopAndTheWatchdogNeverBothTakeTheTeardown) {
  int loop_rounds = 0;
  int watchdog_rounds = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    SequenceFixture f;
    const ExitDeadline d = f.ask(f.t0);
    ASSERT_TRUE(test::eventually([&] { return f.clock.waiters() == 1; })) << "the watchdog waits for its point";
    std::barrier start(2);
    std::atomic<bool> taken{false};
    std::thread loop([&] {
      start.arrive_and_wait();
      taken = f.exit->take(ExitSide::Loop);
    });
    start.arrive_and_wait();
    f.clock.advance(kExitOverdue);
    loop.join();
    if (taken) {
      ++loop_rounds;
      EXPECT_TRUE(f.exit->ending());
      f.move_to(d.last() + 1s);
      EXPECT_TRUE(f.overdue().empty());
    } else {
      ++watchdog_rounds;
      EXPECT_TRUE(test::eventually([&] { return f.overdue().size() == 1; }));
    }
    EXPECT_TRUE(f.cut_short().empty());
  }
  RecordProperty("loop_rounds", loop_rounds);
  RecordProperty("watchdog_rounds", watchdog_rounds);
}

// The rest of the sequence's rules, each from an exit asked at t0 and watched.
TEST(ExitSequence, TheFirstRequestHoldsAKeptExitIsForgottenAndOtherSidesStandAside) {
  struct Row {
    const char* name;
    void (*act)(SequenceFixture&);
    std::vector<core::Duration> overdue;    // from t0, by t0 + 60 s
    std::vector<core::Duration> cut_short;
  };
  const Row rows[] = {
      {"a later request keeps the first one's instants",
       [](SequenceFixture& f) {
         f.move_to(f.t0 + 5s);
         EXPECT_EQ(f.ask(f.clock.now()).begun, f.t0);
       },
       {kExitOverdue}, {}},
      {"kept from going ahead: nothing ends, and the exit is forgotten",
       [](SequenceFixture& f) {
         f.move_to(f.t0 + 2s);
         ASSERT_TRUE(f.exit->take(ExitSide::Loop));
         f.exit->keep();
         EXPECT_FALSE(f.exit->asked());
         EXPECT_EQ(f.exit->holder(), std::nullopt);
         EXPECT_EQ(f.exit->deadline(), std::nullopt);
       },
       {}, {}},
      {"kept, then asked for again: the new request's instants",
       [](SequenceFixture& f) {
         ASSERT_TRUE(f.exit->take(ExitSide::Loop));
         f.exit->keep();
         f.move_to(f.t0 + 5s);
         EXPECT_EQ(f.ask(f.clock.now()).begun, f.t0 + 5s);
         f.move_to(f.t0 + 5s + kExitOverdue - 1ms);
         EXPECT_TRUE(f.overdue().empty()) << "the first request's instants were kept";
       },
       {5s + kExitOverdue}, {}},
      {"a caller with no loop running takes it; the loop then stands aside",
       [](SequenceFixture& f) {
         EXPECT_TRUE(f.exit->take(ExitSide::Caller));
         EXPECT_FALSE(f.exit->take(ExitSide::Loop));
         EXPECT_FALSE(f.exit->take(ExitSide::Caller)) << "a second caller";
         EXPECT_TRUE(f.exit->ending());
       },
       {}, {}},
      {"the loop holds it: a caller stands aside, the loop's own thread carries on",
       [](SequenceFixture& f) {
         EXPECT_TRUE(f.exit->take(ExitSide::Loop));
         EXPECT_FALSE(f.exit->take(ExitSide::Caller));
         EXPECT_TRUE(f.exit->take(ExitSide::Loop));
         EXPECT_FALSE(f.exit->take(ExitSide::Watchdog));
       },
       {}, {kExitLast}},
      {"the watchdog holds it: the application cannot keep the exit from going ahead",
       [](SequenceFixture& f) {
         f.move_to(f.t0 + kExitOverdue);
         f.exit->keep();
         EXPECT_EQ(f.exit->holder(), ExitSide::Watchdog);
         EXPECT_TRUE(f.exit->asked());
       },
       {kExitOverdue}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SequenceFixture f;
    f.ask(f.t0);
    row.act(f);
    f.move_to(f.t0 + 60s);
    std::vector<core::Instant> overdue, cut_short;
    for (auto d : row.overdue) overdue.push_back(f.t0 + d);
    for (auto d : row.cut_short) cut_short.push_back(f.t0 + d);
    EXPECT_EQ(f.overdue(), overdue);
    EXPECT_EQ(f.cut_short(), cut_short);
  }
}

// Without a watch, or before any request, nothing ends anything; the application's end after a
// failure holds the teardown with no exit asked, and a request after that is still its own.
TEST(ExitSequence, UnwatchedOrUnaskedNothingEndsAndTheApplicationsEndHoldsItAlone) {
  {
    SequenceFixture f;
    EXPECT_TRUE(f.exit->watch(f.watch())) << "no exit asked: nothing to watch";
    EXPECT_FALSE(exit_watchdog_running());
    f.exit->ask(f.t0);
    f.move_to(f.t0 + 60s);
    EXPECT_EQ(f.exit->holder(), std::nullopt) << "nobody took it without a watch";
    EXPECT_TRUE(f.exit->take(ExitSide::Loop));
  }
  {
    SequenceFixture f;
    EXPECT_TRUE(f.exit->take(ExitSide::Loop));
    EXPECT_FALSE(f.exit->asked());
    f.ask(f.t0 + 1s);
    EXPECT_FALSE(f.exit->take(ExitSide::Caller));
    f.move_to(f.t0 + 1s + kExitLast - 1ms);
    EXPECT_TRUE(f.exit->ending());
    f.move_to(f.t0 + 60s);
    EXPECT_TRUE(f.overdue().empty());
    EXPECT_TRUE(f.cut_short().empty());
  }
}

// A call's answer: whichever of the call's claim and the exit's overtaking comes first has it.
TEST(CallAnswer, TheClaimAndTheOvertakingSettleWhoAnswersAtOnePoint) {
  enum Op { Claim, Answer, Overtake };
  struct Step {
    Op op;
    int expect;  // Claim, Answer: 1 true, 0 false; Overtake: the Overtaken value
  };
  using O = CallAnswer::Overtaken;
  struct Row {
    const char* name;
    std::vector<Step> steps;
  };
  const Row rows[] = {
      {"claimed first: left to the call, which answers once",
       {{Claim, 1}, {Overtake, int(O::Claimed)}, {Claim, 1}, {Answer, 1}, {Answer, 0}, {Overtake, int(O::Answered)}}},
      {"overtaken first: the exit answers, the call makes no change",
       {{Overtake, int(O::Now)}, {Claim, 0}, {Answer, 0}}},
      {"answered first: neither claims nor overtakes",
       {{Answer, 1}, {Claim, 0}, {Overtake, int(O::Answered)}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CallAnswer a;
    for (size_t i = 0; i < row.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = row.steps[i];
      switch (s.op) {
        case Claim: EXPECT_EQ(a.claim(), s.expect == 1); break;
        case Answer: EXPECT_EQ(a.answer(), s.expect == 1); break;
        case Overtake: EXPECT_EQ(int(a.overtake()), s.expect); break;
      }
    }
  }
  // At the same moment on two threads: never both.
  for (int round = 0; round < 500; ++round) {
    CallAnswer a;
    std::barrier start(2);
    bool claimed = false;
    std::thread call([&] {
      start.arrive_and_wait();
      claimed = a.claim();
    });
    start.arrive_and_wait();
    const O overtaken = a.overtake();
    call.join();
    ASSERT_NE(claimed, overtaken == O::Now) << "round " << round;
  }
}
