// The exit's watchdog on a virtual clock: armed when an exit is asked for, it ends the process
// (here: records that it would) once the exit's deadline has passed and the exit's own path has
// not claimed the end; a claim, or an exit kept from going ahead, leaves the process alone.

#include "os/shell/exit_watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "core/thread.h"

#include "support/quiet.h"
#include "support/wait.h"

using namespace vedur;
using namespace std::chrono_literals;
using os::shell::ExitWatchdog;

namespace {

struct Endings {
  std::atomic<int> first{0};
  std::atomic<int> second{0};
};

struct Fixture {
  core::VirtualClock clock{core::WallTime(std::chrono::seconds(1'700'000'000)), false};
  const core::Instant t0 = clock.now();
  std::shared_ptr<Endings> ended = std::make_shared<Endings>();
  ExitWatchdog watchdog{clock};

  // The watchdog's thread waits on this fixture's clock: it has ended before the clock goes.
  ~Fixture() {
    watchdog.disarm();
    EXPECT_TRUE(test::eventually([] {
      auto names = core::running_thread_names();
      return std::find(names.begin(), names.end(), "exit-watchdog") == names.end();
    }));
  }

  ExitWatchdog::Ending first() {
    return [e = ended] { ++e->first; };
  }
  ExitWatchdog::Ending second() {
    return [e = ended] { ++e->second; };
  }
  // Moves the clock to `at` and lets the watchdog's thread act on it.
  void move_to(core::Instant at) {
    clock.advance(at - clock.now());
    ASSERT_TRUE(test::settle());
  }
};

}  // namespace

TEST(ExitWatchdog, EndsTheProcessAtItsDeadlineNotBefore) {
  Fixture f;
  ASSERT_TRUE(f.watchdog.arm(f.t0 + 8s, f.first()));
  EXPECT_TRUE(f.watchdog.armed());
  ASSERT_TRUE(test::settle());
  f.move_to(f.t0 + 8s - 1ms);
  EXPECT_EQ(f.ended->first, 0) << "ended before its deadline";
  EXPECT_FALSE(f.watchdog.fired());
  f.clock.advance(1ms);
  ASSERT_TRUE(test::eventually([&] { return f.ended->first == 1; }));
  EXPECT_TRUE(f.watchdog.fired());
  // The exit's own path, coming back now, leaves the end to it.
  EXPECT_FALSE(f.watchdog.claim());
  f.move_to(f.t0 + 60s);
  EXPECT_EQ(f.ended->first, 1);
}

// Each way the watchdog is kept from ending the process, or kept to the first deadline.
TEST(ExitWatchdog, ClaimedOrDisarmedItEndsNothingAndTheFirstRequestsDeadlineHolds) {
  struct Row {
    const char* name;
    void (*act)(Fixture&);  // after the first arming at t0 + 8 s
    int first_ends;         // by t0 + 60 s
    int second_ends;
  };
  const Row rows[] = {
      {"claimed by the exit's own path", [](Fixture& f) { EXPECT_TRUE(f.watchdog.claim()); }, 0, 0},
      {"claimed just before the deadline",
       [](Fixture& f) {
         f.move_to(f.t0 + 8s - 1ms);
         EXPECT_TRUE(f.watchdog.claim());
       },
       0, 0},
      {"a later request keeps the first deadline",
       [](Fixture& f) { ASSERT_TRUE(f.watchdog.arm(f.t0 + 30s, f.second())); }, 1, 0},
      {"the exit was kept from going ahead",
       [](Fixture& f) {
         f.watchdog.disarm();
         EXPECT_FALSE(f.watchdog.armed());
       },
       0, 0},
      {"kept from going ahead, then asked for again: the new request's deadline",
       [](Fixture& f) {
         f.watchdog.disarm();
         f.move_to(f.t0 + 5s);
         ASSERT_TRUE(f.watchdog.arm(f.t0 + 13s, f.second()));
         f.move_to(f.t0 + 13s - 1ms);
         EXPECT_EQ(f.ended->second, 0) << "ended before the new deadline";
       },
       0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    ASSERT_TRUE(f.watchdog.arm(f.t0 + 8s, f.first()));
    ASSERT_TRUE(test::settle());
    row.act(f);
    f.move_to(f.t0 + 60s);
    EXPECT_EQ(f.ended->first, row.first_ends);
    EXPECT_EQ(f.ended->second, row.second_ends);
  }
}
