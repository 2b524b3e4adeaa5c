// The X11 key source behind displays that stop answering, on the stand-ins' clock: a request is
// answered with the display's silence once its bound has passed and not before, the connection
// given up then takes its thread with it (the X library's wait ends), and a later request opens
// a fresh connection.
#include "os/input/source.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/duration_text.h"
#include "core/thread.h"
#include "os/input/shortcuts.h"
#include "os/sim/keyboard.h"
#include "os/sim/world.h"
#include "support/gate.h"
#include "support/joined_thread.h"
#include "support/log_capture.h"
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

// Whether no connection's thread is left once the process is quiet: a thread that would end has
// done so by then, and on a clock moved by hand one still there waits for good.
bool no_display_thread_once_quiet() { return test::settle() && !display_thread_running(); }

// "ok", or the error's text.
std::string text_of(const Status& status) { return status ? "ok" : status.error(); }

std::string silence_of(const std::string& display) {
  return "raw keyboard input: the X display \"" + display + "\" did not answer within 10 s";
}

// The X key code of the C key (the source grabs the key its evdev code names).
uint8_t keycode_of_c() { return static_cast<uint8_t>(sim::key_of_code("KeyC")->evdev + 8); }

// Whether `n` threads wait on `clock`, a clock moved by hand, once this process is quiet: nothing
// changes then until the test moves the clock, so a wait too many (or one missing) fails the
// check at once instead of after the patience. When any is expected, one is waited for first.
template <class HandMovedClock>
bool waits_once_quiet(const HandMovedClock& clock, size_t n) {
  if (n > 0 && !test::eventually([&] { return clock.waiters() >= 1; })) return false;
  return test::settle() && clock.waiters() == n;
}

// The stand-ins' clock moves only when the test moves it; DISPLAY names the test's display;
// SIGPIPE is ignored, as the program has it (a write to a display that dropped the connection
// fails instead of ending the process). All are given back, and the connection closed, when the
// test ends.
class X11SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* d = std::getenv("DISPLAY")) saved_display_ = d;
    sim::World::global().set_clock(&clock_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved_sigpipe_);
  }
  void TearDown() override {
    // The shortcuts a test registered go, with the next try of those refused, and no
    // connection waits to replace the last one: nothing is left waiting on the test's clock.
    x11_disconnect();
    SystemShortcuts::global().unregister_all();
    EXPECT_TRUE(x11_requests_done()) << "the X11 requests thread never came to the unregistration";
    x11_disconnect();
    EXPECT_TRUE(no_display_thread_once_quiet()) << "a connection's thread still runs";
    set_input_backend(InputBackend::Sim);
    sim::World::global().set_clock(nullptr);
    ::sigaction(SIGPIPE, &saved_sigpipe_, nullptr);
    if (saved_display_) {
      ::setenv("DISPLAY", saved_display_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  static void use_display(const std::string& display) { ::setenv("DISPLAY", display.c_str(), 1); }

  // Whether the X11 requests thread came to a job submitted now: it has done the ones before.
  static bool x11_requests_done() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    x11_submit([done] { done->store(true); }, [done](const std::string&) { done->store(true); });
    return test::eventually([&] { return done->load(); });
  }

  // Registers the shortcut `text` with the X11 source; its outcome, "ok" or the error.
  static std::string register_on_x11(const std::string& text) {
    set_input_backend(InputBackend::X11);
    auto outcome = std::make_shared<std::promise<std::string>>();
    auto answered = outcome->get_future();
    SystemShortcuts::global().register_shortcut(text, [outcome](Status s) { outcome->set_value(text_of(s)); });
    if (answered.wait_for(test::kPatience) != std::future_status::ready) return "never answered";
    return answered.get();
  }

  // Whether the one wait on the clock, once the process is quiet, comes to its end `wait` from
  // now (a connection that waits to replace one that ended, a grab that waits to be tried again).
  bool only_wait_is(core::Duration wait) {
    return waits_once_quiet(clock_, 1) && clock_.earliest_deadline() == clock_.now() + wait;
  }

  // Moves the clock to just before the end of the one wait on it, and then to its end. `acted`
  // tells whether the waiting thread has acted: not yet (looked at once the process is quiet),
  // then soon after.
  template <class Acted>
  void run_out_the_wait(core::Duration wait, Acted acted) {
    ASSERT_TRUE(only_wait_is(wait)) << "nothing waits for " << core::debug_duration(wait) << " on the clock";
    clock_.advance(wait - 1ms);
    ASSERT_TRUE(test::settle());
    EXPECT_FALSE(acted()) << "acted before its wait of " << core::debug_duration(wait) << " had run out";
    clock_.advance(1ms);
    ASSERT_TRUE(test::eventually(acted)) << "did not act once its wait of " << core::debug_duration(wait) << " ran out";
  }

  // Registers Ctrl+Alt+KeyC on a connection that stays open long enough to start the waits over;
  // then `other` takes the combination while the next connection waits its turn (once the server
  // has ended the grab of the connection that went): the grab is refused on that connection, and
  // tried again kRegrabFirstWait later. `other` is connected before: a server whose last client
  // leaves resets, and ends the connections made meanwhile.
  void refuse_on_next_connection(test::XDisplayProxy& proxy, test::XKeyGrabber& other) {
    ASSERT_EQ(register_on_x11("Ctrl+Alt+KeyC"), "ok");
    clock_.advance(kX11SteadyOpen);
    ASSERT_TRUE(proxy.cut());
    ASSERT_TRUE(test::eventually([&] { return other.grab(keycode_of_c()); })) << other.why();
    run_out_the_wait(kX11FirstReopenWait, [] { return !SystemShortcuts::global().refused().empty(); });
    ASSERT_TRUE(x11_requests_done());
  }

  // Moves the clock to just before the bound of a request made at its start and checks that it
  // is still waiting, then to the bound.
  template <class Asked>
  void run_to_the_bound(Asked& asked) {
    ASSERT_TRUE(waits_once_quiet(clock_, 1)) << clock_.waiters() << " waits on the clock, not the request's alone";
    clock_.advance(kX11AnswerBound - 1ms);
    ASSERT_TRUE(test::settle());
    EXPECT_FALSE(asked.outcome()) << "answered before the display's bound";
    clock_.advance(1ms);
    ASSERT_TRUE(test::eventually([&] { return asked.outcome().has_value(); })) << "not answered at the bound";
  }

  core::VirtualClock clock_{core::WallTime{}, /*auto_advance=*/false};
  std::optional<std::string> saved_display_;
  struct sigaction saved_sigpipe_ {};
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
    EXPECT_TRUE(no_display_thread_once_quiet());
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
  EXPECT_TRUE(no_display_thread_once_quiet());
  // Nothing is held on a connection given up: an ungrab asks nothing of the display.
  x11_ungrab(*held, x11_deadline());
  EXPECT_FALSE(display_thread_running());

  // Once the server answers again, the next request is made on a connection of its own.
  ASSERT_TRUE(x.resume());
  EXPECT_EQ(text_of(ensure_x11_source()), "ok");
  EXPECT_EQ(text_of(x11_grab(*later, x11_deadline())), "ok");
}

// Why a test of a real X server behind a proxy cannot run here; none when it can.
std::optional<std::string> proxy_unavailable(const test::PrivateXServer& x, const test::XDisplayProxy& proxy) {
  if (x.display().empty()) return "no X server (Xvfb) could be started";
  if (proxy.display().empty()) return "no socket can be made under /tmp/.X11-unix";
  return std::nullopt;
}

// A display that takes each connection and drops it as soon as it is in use (at the shortcut's
// grab again) is opened again after waits that double, never in a loop; a connection that stays
// open for kX11SteadyOpen starts the waits over.
TEST_F(X11SourceTest, AConnectionThatEndsSoonAfterOpeningIsReplacedAfterWaitsThatGrowAndStartOverWhenOneStays) {
  test::PrivateXServer x;
  test::XDisplayProxy proxy(x.display());
  if (auto why = proxy_unavailable(x, proxy)) GTEST_SKIP() << *why;
  use_display(proxy.display());
  ASSERT_EQ(register_on_x11("Ctrl+Alt+KeyC"), "ok");
  // Open that long, the first connection starts the waits over when it ends.
  clock_.advance(kX11SteadyOpen);
  proxy.drop_at_grabs(true);
  ASSERT_TRUE(proxy.cut());
  for (const core::Duration wait : {1s, 2s, 4s, 8s}) {
    SCOPED_TRACE(core::debug_duration(wait));
    const size_t drops = proxy.grab_drops().size();
    const int connections = proxy.connections();
    // No connection is tried before the wait has run out; then one opens (and drops at its grab).
    run_out_the_wait(wait, [&] { return proxy.connections() > connections; });
    ASSERT_TRUE(test::eventually([&] { return proxy.grab_drops().size() == drops + 1; })) << "the connection never opened";
  }
  // The registered shortcut outlives every connection: the next one, which stays, grabs it.
  proxy.drop_at_grabs(false);
  const int grabs = proxy.grab_requests();
  run_out_the_wait(16s, [&] { return proxy.grab_requests() > grabs; });
  ASSERT_TRUE(x11_requests_done());
  test::XKeyGrabber other(x.display());
  EXPECT_FALSE(other.grab(keycode_of_c())) << "the program does not hold the grab";
  EXPECT_EQ(text_of(key_source_hears()), "ok");

  clock_.advance(kX11SteadyOpen);
  ASSERT_TRUE(proxy.cut());
  EXPECT_TRUE(only_wait_is(kX11FirstReopenWait)) << "a connection that stayed open did not start the waits over";
}

// A display that drops the connection at any one request the opening makes (the library's own,
// the XInput extension's as it sets itself up, the raw keys' selection): the request is answered
// with the display's loss, and the connection's thread ends, taking nothing else down.
TEST_F(X11SourceTest, ADisplayThatDropsTheConnectionAtAnyRequestOfTheOpeningIsAnsweredWithItsLoss) {
  test::PrivateXServer x;
  test::XDisplayProxy proxy(x.display());
  if (auto why = proxy_unavailable(x, proxy)) GTEST_SKIP() << *why;
  use_display(proxy.display());
  const std::string lost = "raw keyboard input: the X display \"" + proxy.display() + "\" closed the connection";
  // Another client stays connected: a server whose last client leaves resets, which takes time.
  test::XKeyGrabber other(x.display());
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    proxy.drop_at_request(n);
    const std::string got = text_of(ensure_x11_source());
    if (got == "ok") break;  // the opening and the check make fewer requests: each was dropped once
    EXPECT_EQ(got, lost);
    EXPECT_TRUE(no_display_thread_once_quiet());
    ASSERT_LT(n, 200) << "the opening never comes through";
  }
  proxy.drop_at_request(0);
  x11_disconnect();
  EXPECT_EQ(text_of(ensure_x11_source()), "ok");
}

// The number of connection threads running.
size_t display_threads() {
  const auto names = core::running_thread_names();
  return static_cast<size_t>(std::count(names.begin(), names.end(), "x11-display"));
}

// A clock moved by hand whose waits look at their condition only when woken, as the machine's
// clock does: a condition made true without a notification is not seen until the wait's end.
class NotifiedClock final : public core::Clock {
 public:
  core::Instant now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  core::WallTime wall_now() const override { return core::WallTime{}; }
  void sleep_until(core::Instant deadline) override {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    (void)wait_until(lock, cv, deadline, [] { return false; });
  }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, core::Instant deadline,
                  const std::function<bool()>& ready) override {
    std::multimap<core::Instant, std::condition_variable*>::iterator mine;
    {
      std::lock_guard own(mutex_);
      mine = waits_.emplace(deadline, &cv);
    }
    for (;;) {
      if (ready() || now() >= deadline) break;
      cv.wait(lock);
    }
    std::lock_guard own(mutex_);
    waits_.erase(mine);
    return ready();
  }
  // Moves the clock and wakes the waits it ended, again until each has left (a wake that came
  // before its wait began is given again).
  void advance(core::Duration d) {
    {
      std::lock_guard lock(mutex_);
      now_ += d;
    }
    (void)test::eventually([&] {
      std::vector<std::condition_variable*> due;
      {
        std::lock_guard lock(mutex_);
        for (auto it = waits_.begin(); it != waits_.end() && it->first <= now_; ++it) due.push_back(it->second);
      }
      for (auto* cv : due) cv->notify_all();
      return due.empty();
    });
  }
  size_t waiters() const {
    std::lock_guard lock(mutex_);
    return waits_.size();
  }

 private:
  mutable std::mutex mutex_;
  core::Instant now_{std::chrono::hours(1)};
  std::multimap<core::Instant, std::condition_variable*> waits_;
};

// While the binds' ended connection waits its turn to be replaced, a request opens one of its
// own: the wait ends then, as nothing is left to replace. When that one ends too, one thread
// waits to replace it, never one for each connection that ended. On a clock that wakes a wait
// only when told, as the machine's does.
TEST_F(X11SourceTest, OneThreadWaitsToReplaceTheBindsConnectionHoweverManyEnded) {
  test::PrivateXServer x;
  test::XDisplayProxy proxy(x.display());
  if (auto why = proxy_unavailable(x, proxy)) GTEST_SKIP() << *why;
  use_display(proxy.display());
  NotifiedClock clock;
  sim::World::global().set_clock(&clock);
  // However the test ends, nothing is left waiting on the clock about to go.
  struct Restore {
    NotifiedClock& clock;
    core::VirtualClock& after;
    ~Restore() {
      // A connection's thread keeps the clock it began with until it ends.
      x11_disconnect();
      EXPECT_TRUE(no_display_thread_once_quiet()) << "a connection's thread still runs";
      EXPECT_TRUE(waits_once_quiet(clock, 0)) << "a wait outlives the test";
      sim::World::global().set_clock(&after);
    }
  } restore{clock, clock_};
  ASSERT_EQ(register_on_x11("Ctrl+Alt+KeyC"), "ok");
  clock.advance(kX11SteadyOpen);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(proxy.cut());
    EXPECT_TRUE(waits_once_quiet(clock, 1)) << clock.waiters() << " threads wait to replace the connection";
    EXPECT_EQ(display_threads(), 1u) << "connection threads once the process is quiet";
    // A request opens a connection before the wait has run out.
    ASSERT_EQ(text_of(ensure_x11_source()), "ok");
    ASSERT_TRUE(x11_requests_done());
    EXPECT_TRUE(waits_once_quiet(clock, 0)) << "a thread still waits to replace a connection that was replaced";
  }
}

// Two connections end with none opened between them: one given up at its bound while its thread
// is still busy with a key (so that thread comes to the connection's end last), and the next, which
// cannot open. One thread waits to replace them, the one that came last; the wait before it ends.
TEST_F(X11SourceTest, TwoConnectionsThatEndWithNoneOpenedBetweenLeaveOneWaitToReplaceThem) {
  test::PrivateXServer x;
  test::XDisplayProxy proxy(x.display());
  if (auto why = proxy_unavailable(x, proxy)) GTEST_SKIP() << *why;
  use_display(proxy.display());
  ASSERT_EQ(register_on_x11("Ctrl+Alt+KeyC"), "ok");
  clock_.advance(kX11SteadyOpen);
  // The connection's thread hands a key the user types to the keyboard's listeners: this one
  // holds it there until the gate opens (however the test ends).
  auto held = std::make_shared<test::Gate>();
  auto entered = std::make_shared<std::atomic<bool>>(false);
  sim::Keyboard& keyboard = sim::World::global().keyboard();
  struct Listening {
    sim::Keyboard& keyboard;
    uint64_t id;
    ~Listening() { keyboard.unsubscribe(id); }
  } listening{keyboard, keyboard.subscribe([held, entered](const sim::KeyEvent&) {
                if (!entered->exchange(true)) held->enter();
              })};
  test::OpenOnExit open_at_end(*held);
  test::XKeyGrabber user(x.display());
  ASSERT_TRUE(user.type_key(keycode_of_c(), true) && user.type_key(keycode_of_c(), false)) << user.why();
  ASSERT_TRUE(held->wait_inside(1)) << "the key never reached the connection's thread";

  // The display drops the connection meanwhile, and a request to it is left unanswered until its
  // bound: the connection is given up, its thread still held.
  ASSERT_TRUE(proxy.cut());
  {
    Asked asked([] { return ensure_x11_source(); });
    run_to_the_bound(asked);
    EXPECT_EQ(text_of(*asked.outcome()), silence_of(proxy.display()));
  }
  // The next connection is made to a display that is none: it cannot open, and its thread waits
  // to replace it.
  use_display(":" + std::to_string(test::unused_x_display_number(1000)));
  EXPECT_NE(text_of(ensure_x11_source()), "ok");
  ASSERT_TRUE(waits_once_quiet(clock_, 1)) << clock_.waiters() << " waits on the clock";
  // The first connection's thread comes to its end: it waits to replace it (after the first wait:
  // that connection was open long enough to start the waits over), and the wait before ends.
  use_display(proxy.display());
  held->open();
  EXPECT_TRUE(only_wait_is(kX11FirstReopenWait)) << clock_.waiters() << " waits on the clock";
  // That wait run out, one connection opens, and the shortcut is grabbed on it.
  const int connections = proxy.connections();
  const int grabs = proxy.grab_requests();
  run_out_the_wait(kX11FirstReopenWait, [&] { return proxy.grab_requests() > grabs; });
  ASSERT_TRUE(x11_requests_done());
  EXPECT_EQ(text_of(key_source_hears()), "ok");
  test::XKeyGrabber other(x.display());
  EXPECT_FALSE(other.grab(keycode_of_c())) << "the program does not hold the grab";
  EXPECT_TRUE(waits_once_quiet(clock_, 0)) << "a wait to replace a connection outlives the connection that replaced it";
  EXPECT_EQ(proxy.connections(), connections + 2) << "one connection (the probe's and the library's) opened";
}

// Checks, as each line that begins with `prefix` is written, that another thread can `read`
// meanwhile: the reader has read, or it is blocked once the process is quiet. The readers are
// joined as this goes.
class ReadWhileLogging {
 public:
  ReadWhileLogging(std::string prefix, std::function<void()> read) : prefix_(std::move(prefix)), read_fn_(std::move(read)) {}

  void check(const test::LogCapture::Line& line) {
    if (line.message.rfind(prefix_, 0) != 0) return;
    auto read = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lock(mutex_);
      readers_.emplace_back([read, fn = read_fn_] {
        fn();
        read->store(true);
      });
    }
    (void)test::eventually([&] { return read->load() || test::other_threads_asleep(); });
    std::lock_guard lock(mutex_);
    if (read->load()) {
      ++read_;
    } else {
      blocked_.push_back(line.message);
    }
  }
  size_t read() {
    std::lock_guard lock(mutex_);
    return read_;
  }
  std::vector<std::string> blocked() {
    std::lock_guard lock(mutex_);
    return blocked_;
  }

 private:
  const std::string prefix_;
  const std::function<void()> read_fn_;
  std::mutex mutex_;
  std::vector<test::JoinedThread> readers_;
  size_t read_ = 0;
  std::vector<std::string> blocked_;
};

// The binds' connection that ends, and the next that cannot open, are each logged with the X11
// state free to take: a request for the display (a key's shortcut among them) never waits for a
// log output.
TEST_F(X11SourceTest, TheEndOfTheBindsConnectionIsLoggedWithTheDisplayStateFreeToTake) {
  test::PrivateXServer x;
  test::XDisplayProxy proxy(x.display());
  if (auto why = proxy_unavailable(x, proxy)) GTEST_SKIP() << *why;
  use_display(proxy.display());
  ReadWhileLogging readers("[Hotkey] the binds' connection", [] { (void)key_source_hears(); });
  test::LogCapture log(core::log::Level::Trace, nullptr, [&](const test::LogCapture::Line& l) { readers.check(l); });
  ASSERT_EQ(register_on_x11("Ctrl+Alt+KeyC"), "ok");
  clock_.advance(kX11SteadyOpen);
  ASSERT_TRUE(proxy.cut());
  ASSERT_TRUE(only_wait_is(kX11FirstReopenWait));
  // The next connection goes to a display that is none: it does not open, and the one after it
  // waits twice as long.
  use_display(":" + std::to_string(test::unused_x_display_number(1000)));
  clock_.advance(kX11FirstReopenWait);
  ASSERT_TRUE(only_wait_is(2 * kX11FirstReopenWait));
  const auto lines = log.messages("os::input::x11");
  ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "[Hotkey] the binds' connection to the X display ended after 30s (raw keyboard input: the X display \"" +
                          proxy.display() + "\" closed the connection); the next opens in 1s");
  EXPECT_EQ(lines[1].rfind("[Hotkey] the binds' connection to the X display did not open (raw keyboard input: ", 0), 0u)
      << lines[1];
  EXPECT_NE(lines[1].find("); the next opens in 2s"), std::string::npos) << lines[1];
  EXPECT_EQ(readers.read(), 2u);
  EXPECT_EQ(readers.blocked(), std::vector<std::string>{}) << "lines written while the display's state could not be taken";
}

// Another client grabs the shortcut's combination while the connection is away: the shortcut
// stays registered, the refusal is logged, and its grab is tried again after waits that double
// until the other client lets go; then it is made (and logged), on the same connection.
TEST_F(X11SourceTest, AShortcutWhoseGrabIsRefusedOnTheNextConnectionStaysAndIsGrabbedOnceTheOtherClientLetsGo) {
  test::PrivateXServer x;
  test::XDisplayProxy proxy(x.display());
  if (auto why = proxy_unavailable(x, proxy)) GTEST_SKIP() << *why;
  use_display(proxy.display());
  // Each of the shortcuts' lines is written with the shortcuts free to read (a key's handler
  // never waits for a log output).
  ReadWhileLogging readers("[Hotkey] shortcut", [] { (void)SystemShortcuts::global().registered(); });
  test::LogCapture log(core::log::Level::Trace, nullptr, [&](const test::LogCapture::Line& l) { readers.check(l); });
  test::XKeyGrabber other(x.display());
  ASSERT_NO_FATAL_FAILURE(refuse_on_next_connection(proxy, other));
  const auto refusals = log.matching("[Hotkey] shortcut Ctrl+Alt+KeyC could not be grabbed again");
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].level, core::log::Level::Warn);
  EXPECT_NE(refusals[0].message.find("the X server refused the key grab (error 10): another program holds that shortcut; "
                                     "it stays registered, and its grab is tried again in 1s"),
            std::string::npos)
      << refusals[0].message;
  ASSERT_EQ(SystemShortcuts::global().registered().size(), 1u) << "the refused shortcut was forgotten";

  for (const core::Duration wait : {1s, 2s, 4s}) {
    SCOPED_TRACE(core::debug_duration(wait));
    const int grabs = proxy.grab_requests();
    run_out_the_wait(wait, [&] { return proxy.grab_requests() > grabs; });
    ASSERT_TRUE(x11_requests_done());
    EXPECT_EQ(SystemShortcuts::global().refused().size(), 1u);
  }
  EXPECT_EQ(log.matching("could not be grabbed again").size(), 1u) << "a refusal goes on logging at each try";

  ASSERT_TRUE(other.let_go(keycode_of_c())) << other.why();
  run_out_the_wait(8s, [] { return SystemShortcuts::global().refused().empty(); });
  ASSERT_TRUE(x11_requests_done());
  EXPECT_EQ(log.matching("[Hotkey] shortcut Ctrl+Alt+KeyC grabbed again: the key grab is made").size(), 1u);
  EXPECT_FALSE(other.grab(keycode_of_c())) << "the program does not hold the grab";
  EXPECT_EQ(proxy.connections(), 2 + 2) << "the grab was made again on a connection of its own";
  // Made, nothing is left to try: no wait is left on the clock.
  EXPECT_TRUE(waits_once_quiet(clock_, 0));
  EXPECT_EQ(readers.read(), 5u) << "the refusal's line, one for each of the three tries refused, and the grab's";
  EXPECT_EQ(readers.blocked(), std::vector<std::string>{}) << "lines written while the shortcuts could not be read";
}

// A try of a refused grab that was already due when the refusal ended, and a new refusal began
// with a try of its own, leaves that try in place: the tries go on one at a time after waits that
// double, and none is left once the shortcut is unregistered.
TEST_F(X11SourceTest, ATryOfARefusedGrabThatComesLateLeavesTheNextRefusalsTryInPlace) {
  test::PrivateXServer x;
  test::XDisplayProxy proxy(x.display());
  if (auto why = proxy_unavailable(x, proxy)) GTEST_SKIP() << *why;
  use_display(proxy.display());
  test::XKeyGrabber other(x.display());
  ASSERT_NO_FATAL_FAILURE(refuse_on_next_connection(proxy, other));
  const auto shortcut = parse_accelerator("Ctrl+Alt+KeyC");
  ASSERT_TRUE(shortcut);
  // The X11 requests thread is busy while the try becomes due; before it, in turn: the other
  // client lets go, the grab is made again (the refusal ends), the program lets go and the other
  // client takes the combination once more, and the grab is refused again (a try of its own).
  auto busy = std::make_shared<test::Gate>();
  test::OpenOnExit open_at_end(*busy);
  const auto dropped = [](const std::string&) {};
  x11_submit([busy] { busy->enter(); }, dropped);
  ASSERT_TRUE(busy->wait_inside(1));
  auto steps = std::make_shared<std::vector<std::string>>();  // the other client's steps that failed
  x11_submit([steps, &other] { if (!other.let_go(keycode_of_c())) steps->push_back("let go: " + other.why()); }, dropped);
  SystemShortcuts::global().grab_again();
  x11_submit(
      [steps, &other, s = *shortcut] {
        x11_ungrab(s, x11_deadline());
        if (!other.grab(keycode_of_c())) steps->push_back("take: " + other.why());
      },
      dropped);
  SystemShortcuts::global().grab_again();
  clock_.advance(SystemShortcuts::kRegrabFirstWait);
  busy->open();
  // The late try, woken by the clock, hands its job on whenever a busy machine runs it: once the
  // process is quiet it has, and the grab it made is counted before the next wait is looked at.
  ASSERT_TRUE(test::settle());
  ASSERT_TRUE(x11_requests_done());
  ASSERT_EQ(*steps, std::vector<std::string>{});
  ASSERT_EQ(SystemShortcuts::global().refused().size(), 1u);

  // The new refusal's try comes after the first wait, and the one after it after twice that.
  const int grabs = proxy.grab_requests();
  run_out_the_wait(SystemShortcuts::kRegrabFirstWait, [&] { return proxy.grab_requests() > grabs; });
  ASSERT_TRUE(x11_requests_done());
  EXPECT_TRUE(only_wait_is(2 * SystemShortcuts::kRegrabFirstWait))
      << "the next try is not the only one, " << core::debug_duration(2 * SystemShortcuts::kRegrabFirstWait) << " away";
  SystemShortcuts::global().unregister_all();
  ASSERT_TRUE(x11_requests_done());
  EXPECT_TRUE(waits_once_quiet(clock_, 0)) << "a try of the unregistered shortcut is still to come";
}

// A connection that stops answering while the registered shortcuts are grabbed on it again is
// given up at the display's bound; the shortcut stays, and the connection after it grabs it.
TEST_F(X11SourceTest, AGrabAgainThatTheDisplayLeavesUnansweredIsMadeOnTheConnectionAfter) {
  test::PrivateXServer x;
  test::XDisplayProxy proxy(x.display());
  if (auto why = proxy_unavailable(x, proxy)) GTEST_SKIP() << *why;
  use_display(proxy.display());
  ASSERT_EQ(register_on_x11("Ctrl+Alt+KeyC"), "ok");
  clock_.advance(kX11SteadyOpen);
  proxy.stall_at_next_grab();
  ASSERT_TRUE(proxy.cut());
  run_out_the_wait(kX11FirstReopenWait, [&] { return proxy.stalled(); });
  // The grab again waits for the display's answer until the bound; then the connection is given
  // up, and the next waits its turn.
  run_out_the_wait(kX11AnswerBound, [&] { return clock_.earliest_deadline() == clock_.now() + 2s; });
  EXPECT_EQ(SystemShortcuts::global().registered().size(), 1u) << "the shortcut was forgotten";
  proxy.resume();
  // The given-up connection, with the grab it held back, has gone before the next one opens.
  ASSERT_TRUE(test::eventually([&] { return proxy.open_connections() == 0; }));
  const int grabs = proxy.grab_requests();
  run_out_the_wait(2s, [&] { return proxy.grab_requests() > grabs; });
  ASSERT_TRUE(x11_requests_done());
  test::XKeyGrabber other(x.display());
  EXPECT_FALSE(other.grab(keycode_of_c())) << "the grab was not made on the connection after";
}

}  // namespace
}  // namespace vedur::os::input
