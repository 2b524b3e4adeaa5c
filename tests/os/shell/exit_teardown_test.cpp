// The application's exit when its event loop, held by one piece of work as the exit is asked
// for, comes back around the exit's overdue point (8 s): exactly one side tears the application
// down, and the log says only what happened. The loop that comes back before 8 s takes the exit
// and its teardown (the application is told, and its end shuts the backend down); the watchdog
// then only ends the process should that teardown not have ended it by 9 s. The loop that comes
// back at 8 s or later finds the watchdog tearing down: it runs nothing more, and the
// application's end leaves the backend alone. On the machine's clock, virtual here.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "headless_app.h"
#include "os/kernel/kernel.h"
#include "os/shell/app.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/quiet.h"

using namespace vedur;
using namespace vedur::os::shell;
using namespace std::chrono_literals;

namespace {

constexpr const char* kWatchdogTookTheTeardown =
    "the event loop had not come back to carry out the exit 8000 ms into it; the program ends without it";
constexpr const char* kTeardownCutShort = "the exit had not ended the program 9000 ms into it; the program ends at once";

// The machine's clock is a virtual one while this lives, for the application made after it.
struct TeardownMachineClock {
  TeardownMachineClock() { os::kernel::set_clock(&clock); }
  ~TeardownMachineClock() { os::kernel::set_clock(nullptr); }
  core::VirtualClock clock{core::WallTime(std::chrono::seconds(1'700'000'000)), false};
};

// What each side did.
struct TeardownSeen {
  std::mutex mutex;
  std::vector<RunEventKind> told;             // the run events the application was told of
  std::vector<core::Instant> overdue_endings;  // when the overdue handler was called
};

// Thrown by the test's overdue handler: the watchdog's thread unwinds instead of ending the
// test's process.
struct OverdueEndedInTest {};

bool control_socket_accepts(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The threads of a backend shut down (its control socket's, its signal watcher).
bool backend_threads_ended() {
  return test::eventually([] {
    for (const auto& name : core::running_thread_names()) {
      if (name.starts_with("ctl-") || name == "signals") return false;
    }
    return true;
  });
}

bool exit_watchdog_ended() {
  return test::eventually([] {
    for (const auto& name : core::running_thread_names()) {
      if (name == "exit-watchdog") return false;
    }
    return true;
  });
}

}  // namespace

TEST(ExitTeardown, TheLoopComingBackAroundTheOverduePointGivesOneTeardownAndATrueLog) {
  // When the loop comes back, from the exit's request; its teardown then takes this long before
  // the application's end (so one that comes back at 7.99 s runs across the overdue point).
  const core::Duration kTeardownTakes = 50ms;
  const core::Duration rows[] = {7500ms, 7900ms, 7990ms, 8000ms, 8010ms, 8500ms};
  for (const core::Duration back : rows) {
    SCOPED_TRACE(::testing::Message() << "the loop comes back " << std::chrono::duration_cast<std::chrono::milliseconds>(back).count() << " ms into the exit");
    const bool loop_tears_down = back < kExitOverdue;
    TeardownMachineClock machine;
    test::LogCapture log(core::log::Level::Info);
    auto seen = std::make_shared<TeardownSeen>();
    core::VirtualClock& clock = machine.clock;
    test::HeadlessApp app([&](AppCore& core) {
      core.overdue_handler = [seen, &clock](const OverdueExit&) {
        {
          std::lock_guard lock(seen->mutex);
          seen->overdue_endings.push_back(clock.now());
        }
        throw OverdueEndedInTest{};
      };
      core.run_handler = [seen](const AppHandle&, RunEvent& event) {
        std::lock_guard lock(seen->mutex);
        seen->told.push_back(event.kind);
      };
    });
    ASSERT_TRUE(app.started) << app.started.error();
    const std::string socket = app.backend->control_socket_path();
    const core::Instant asked = clock.now();
    // The loop is busy as the exit is asked for (off the loop, as a signal's request is).
    auto busy = std::make_shared<test::Gate>();
    test::OpenOnExit free_loop(*busy);
    ASSERT_TRUE(app.backend->post([busy] { busy->enter(); }));
    ASSERT_TRUE(busy->wait_inside(1));
    app.core->handle().exit(0);
    clock.advance(back);
    ASSERT_TRUE(test::settle());
    busy->open();
    ASSERT_TRUE(app.wait_loop_ended());
    clock.advance(kTeardownTakes);
    ASSERT_TRUE(test::settle());
    // One side only: the loop took the exit (the application was told of it) and the watchdog did
    // not tear down, or the watchdog did and the loop carried out nothing.
    bool one_side = false;
    {
      std::lock_guard lock(seen->mutex);
      const std::vector<RunEventKind> told_by_loop{RunEventKind::ExitRequested, RunEventKind::Exit};
      if (loop_tears_down) {
        EXPECT_EQ(seen->told, told_by_loop);
        EXPECT_TRUE(seen->overdue_endings.empty()) << "the watchdog tore down beside the loop";
        one_side = seen->told == told_by_loop && seen->overdue_endings.empty();
      } else {
        EXPECT_TRUE(seen->told.empty()) << "the loop carried out an exit the watchdog was tearing down";
        // As the clock came to where the loop comes back: the overdue point had passed.
        EXPECT_EQ(seen->overdue_endings, std::vector<core::Instant>{asked + back});
        one_side = seen->told.empty() && seen->overdue_endings.size() == 1;
      }
    }
    EXPECT_EQ(log.matching(kWatchdogTookTheTeardown).size(), loop_tears_down ? 0u : 1u);
    // With both sides tearing down, the application's end would wait for the watchdog's to end
    // the process.
    if (!one_side) {
      app.backend->shutdown(ExitDeadline{clock.now() - 1h});
      continue;
    }
    // The application's end after its loop, on a thread of its own: it shuts the backend down for
    // its own teardown, and beside the watchdog's it stands aside for good (the watchdog ends the
    // process), the application left as it is.
    auto came_back = std::make_shared<std::atomic<bool>>(false);
    std::thread([core = app.core, came_back] {
      { App end(core); }
      *came_back = true;
    }).detach();
    if (loop_tears_down) {
      EXPECT_TRUE(test::eventually([&] { return came_back->load(); }));
      EXPECT_TRUE(test::eventually([&] { return !control_socket_accepts(socket); })) << "the backend was not shut down";
    } else {
      ASSERT_TRUE(test::settle());
      EXPECT_FALSE(*came_back) << "the application's end went on beside the watchdog's teardown";
      EXPECT_TRUE(control_socket_accepts(socket)) << "the application's end tore down beside the watchdog";
    }
    // The watchdog's last point: a teardown of the loop's that has not ended the process by then
    // (nothing here ends it) is cut short, and the log says so; the watchdog's own is not.
    clock.advance(asked + kExitLast - 1ms - clock.now());
    ASSERT_TRUE(test::settle());
    {
      std::lock_guard lock(seen->mutex);
      EXPECT_EQ(seen->overdue_endings.size(), loop_tears_down ? 0u : 1u) << "ended before the exit's last point";
    }
    clock.advance(1ms);
    if (loop_tears_down) {
      EXPECT_TRUE(test::eventually([&] {
        std::lock_guard lock(seen->mutex);
        return seen->overdue_endings == std::vector<core::Instant>{asked + kExitLast};
      }));
    }
    clock.advance(60s);
    ASSERT_TRUE(exit_watchdog_ended());
    {
      std::lock_guard lock(seen->mutex);
      EXPECT_EQ(seen->overdue_endings.size(), 1u);
    }
    EXPECT_EQ(log.matching(kTeardownCutShort).size(), loop_tears_down ? 1u : 0u);
    EXPECT_EQ(log.matching(kWatchdogTookTheTeardown).size(), loop_tears_down ? 0u : 1u);
    app.backend->shutdown(ExitDeadline{clock.now() - 1h});
    // The application that stood aside is never let go of: its threads end before the clock goes.
    EXPECT_TRUE(backend_threads_ended());
  }
}

// An exit or a restart asked for once the loop has carried an exit out and ended, as a thread
// that held the application may still ask: the teardown is the application's own end's, so the
// request changes nothing and returns. It neither shuts the backend down beside that end nor
// ends the process itself.
TEST(ExitTeardown, ARequestAfterTheLoopEndedLeavesTheTeardownToTheApplicationsEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test::HeadlessApp app;
        if (!app.started) std::_Exit(1);
        app.on_loop([&] { app.core->request_exit(3); });
        if (!app.wait_loop_ended()) std::_Exit(2);
        const std::string socket = app.backend->control_socket_path();
        app.core->handle().exit(5);
        app.core->handle().restart();
        std::_Exit(control_socket_accepts(socket) ? 7 : 3);
      },
      ::testing::ExitedWithCode(7), "");
}
