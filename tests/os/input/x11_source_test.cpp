// The X11 key source behind displays that stop answering, on the stand-ins' clock: a request is
// answered with the display's silence once its bound has passed and not before, the connection
// given up then takes its thread with it (the X library's wait ends), and a later request opens
// a fresh connection.
#include "os/input/source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/thread.h"
#include "os/input/shortcuts.h"
#include "os/sim/world.h"
#include "support/joined_thread.h"
#include "support/quiet.h"
#include "support/wait.h"
#include "support/x_displays.h"

namespace vedur::os::input {
namespace {

using namespace std::chrono_literals;

bool display_thread_running() {
  const auto names = core::running_thread_names();
  return std::find(names.begin(), names.end(), "x11-display") != names.end();
}

// "ok", or the error's text.
std::string text_of(const Status& status) { return status ? "ok" : status.error(); }

std::string silence_of(const std::string& display) {
  return "raw keyboard input: the X display \"" + display + "\" did not answer within 10 s";
}

// The stand-ins' clock moves only when the test moves it; DISPLAY names the test's display.
// Both are given back, and the connection closed, when the test ends.
class X11SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* d = std::getenv("DISPLAY")) saved_display_ = d;
    sim::World::global().set_clock(&clock_);
  }
  void TearDown() override {
    x11_disconnect();
    EXPECT_TRUE(test::eventually([] { return !display_thread_running(); })) << "a connection's thread still runs";
    sim::World::global().set_clock(nullptr);
    if (saved_display_) {
      ::setenv("DISPLAY", saved_display_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  static void use_display(const std::string& display) { ::setenv("DISPLAY", display.c_str(), 1); }

  // Moves the clock to just before the bound of a request made at its start and checks that it
  // is still waiting, then to the bound.
  template <class Asked>
  void run_to_the_bound(Asked& asked) {
    ASSERT_TRUE(test::eventually([&] { return clock_.waiters() == 1; })) << "the request never waited";
    clock_.advance(kX11AnswerBound - 1ms);
    ASSERT_TRUE(test::settle());
    EXPECT_FALSE(asked.outcome()) << "answered before the display's bound";
    clock_.advance(1ms);
    ASSERT_TRUE(test::eventually([&] { return asked.outcome().has_value(); })) << "not answered at the bound";
  }

  core::VirtualClock clock_{core::WallTime{}, /*auto_advance=*/false};
  std::optional<std::string> saved_display_;
};

// A request made on a thread of its own. A test that leaves early closes the connection, which
// ends the request's wait.
class Asked {
 public:
  explicit Asked(std::function<Status()> ask)
      : thread_(
            [this, ask] {
              Status got = ask();
              std::lock_guard lock(mutex_);
              outcome_ = std::move(got);
            },
            [] { x11_disconnect(); }) {}
  std::optional<Status> outcome() {
    std::lock_guard lock(mutex_);
    return outcome_;
  }

 private:
  std::mutex mutex_;
  std::optional<Status> outcome_;
  test::JoinedThread thread_;
};

// A display that stops answering while the X library opens it: the request is answered at the
// bound, and the library's wait ends with the connection, whatever it was waiting for.
TEST_F(X11SourceTest, ADisplayThatStopsAnsweringWhileTheLibraryOpensItIsGivenUpAtTheBound) {
  struct Row {
    const char* name;
    test::FakeXDisplay::Answers answers;
  };
  const Row rows[] = {
      {"answers only its first connection (the probe's): the library waits for its setup",
       test::FakeXDisplay::Answers::FirstConnectionOnly},
      {"accepts every connection's setup, then answers nothing: the library waits for its first request",
       test::FakeXDisplay::Answers::SetupOnly},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    test::FakeXDisplay x(r.answers);
    if (x.display().empty()) GTEST_SKIP() << "no socket can be made under /tmp/.X11-unix";
    use_display(x.display());
    Asked asked([] { return ensure_x11_source(); });
    // The probe's connection, then the library's own.
    ASSERT_TRUE(test::eventually([&] { return x.connections() == 2; })) << x.connections();
    run_to_the_bound(asked);
    EXPECT_EQ(text_of(*asked.outcome()), silence_of(x.display()));
    // No thread is left waiting for the display (and the library did not end the process).
    EXPECT_TRUE(test::eventually([] { return !display_thread_running(); }));
  }
}

TEST_F(X11SourceTest, AServerThatStopsIsGivenUpAtTheBoundAndALaterRequestOpensAFreshConnection) {
  test::PrivateXServer x;
  if (x.display().empty()) GTEST_SKIP() << "no X server (Xvfb) could be started";
  use_display(x.display());
  // A server that answers answers before any bound: the clock never moves.
  ASSERT_EQ(text_of(ensure_x11_source()), "ok");
  const auto held = parse_accelerator("Ctrl+Alt+KeyC");
  const auto asked_for = parse_accelerator("Ctrl+Alt+KeyV");
  const auto later = parse_accelerator("Ctrl+Alt+KeyB");
  ASSERT_TRUE(held && asked_for && later);
  ASSERT_EQ(text_of(x11_grab(*held, x11_deadline())), "ok");

  ASSERT_TRUE(x.stop());
  {
    Asked grab([&] { return x11_grab(*asked_for, x11_deadline()); });
    run_to_the_bound(grab);
    EXPECT_EQ(text_of(*grab.outcome()), silence_of(x.display()));
  }
  // The library's wait for the grab's answer ended with the connection.
  EXPECT_TRUE(test::eventually([] { return !display_thread_running(); }));
  // Nothing is held on a connection given up: an ungrab asks nothing of the display.
  x11_ungrab(*held, x11_deadline());
  EXPECT_FALSE(display_thread_running());

  // Once the server answers again, the next request is made on a connection of its own.
  ASSERT_TRUE(x.resume());
  EXPECT_EQ(text_of(ensure_x11_source()), "ok");
  EXPECT_EQ(text_of(x11_grab(*later, x11_deadline())), "ok");
}

}  // namespace
}  // namespace vedur::os::input
