#include "capture/platform/source_wait.h"

#include <fmt/format.h>

#include <functional>

#include "capture/platform/desktop_fixture.h"
#include "core/thread.h"
#include "support/log_capture.h"

using namespace vedur;
using namespace vedur::capture::platform;
using namespace std::chrono_literals;
namespace outcome = vedur::capture::platform::source_wait_outcome;

namespace {

// A virtual clock that changes the desktop at given moments of the wait.
class ScriptedClock final : public core::Clock {
 public:
  core::Instant now() const override { return inner_.now(); }
  core::WallTime wall_now() const override { return inner_.wall_now(); }
  void sleep_until(core::Instant deadline) override {
    inner_.sleep_until(deadline);
    for (auto& [when, fn] : events_) {
      if (fn && when <= inner_.now()) std::exchange(fn, nullptr)();
    }
  }
  void at(core::Duration after, std::function<void()> fn) { events_.emplace_back(start_ + after, std::move(fn)); }
  core::Duration elapsed() const { return now() - start_; }

 private:
  core::VirtualClock inner_;
  core::Instant start_ = inner_.now();
  std::vector<std::pair<core::Instant, std::function<void()>>> events_;
};

constexpr const char* kWaitDesktop = R"({
  "monitors": [{"handle": 1, "rect": [0, 0, 1920, 1080], "primary": true}],
  "processes": [{"pid": 10, "image": "C:\\Riot\\LeagueClientUx.exe"},
                {"pid": 20, "parent": 10, "image": "C:\\Riot\\Game\\League of Legends.exe"},
                {"pid": 30, "image": "C:\\Other\\other.exe"}],
  "windows": [{"handle": 100, "pid": 30, "title": "Other", "rect": [0, 0, 800, 600]},
              {"handle": 300, "pid": 10, "title": "Client", "minimized": true, "rect": [100, 100, 1380, 820]}]
})";

class SourceWait : public vedur::testing::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    load(kWaitDesktop);
    waiting_for_source = false;
  }

  ResolvedTarget resolve(const std::string& id) {
    auto t = resolve_capture_target(id);
    EXPECT_TRUE(t) << t.error();
    return t ? std::move(*t) : ResolvedTarget{};
  }

  SourceWaitOutcome wait(const std::string& id) { return source_wait(resolve(id), stop_, clock_); }

  uint64_t add_game_window(int32_t width, int32_t height) {
    os::sim::Window w;
    w.pid = 20;
    w.title = u"League of Legends (TM) Client";
    w.rect = {0, 0, width, height};
    return world().add_window(w);
  }

  static std::string ready_id(const SourceWaitOutcome& o) {
    auto* r = std::get_if<outcome::Ready>(&o);
    return r ? r->target.id : "(not ready)";
  }
  static std::string lost_error(const SourceWaitOutcome& o) {
    auto* l = std::get_if<outcome::Lost>(&o);
    return l ? l->error : "(not lost)";
  }

  ScriptedClock clock_;
  core::StopFlag stop_ = core::make_stop_flag();
  test::LogCapture log_;
};

}  // namespace

TEST_F(SourceWait, ResolvingKeepsTheIdAndTheUpgradeList) {
  auto client = resolve("hwnd:300");
  EXPECT_EQ(client.id, "hwnd:300");
  EXPECT_EQ(client.upgrade, std::vector<std::string>{"League of Legends.exe"});
  EXPECT_EQ(resolve("hwnd:100").upgrade, std::vector<std::string>{});
  for (const char* bad : {"hwnd:", "hwnd:-3", "screen:1"}) {
    auto r = resolve_capture_target(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().rfind("Capture item: ", 0), 0u) << r.error();
  }
}

TEST_F(SourceWait, CapturableSourceIsReadyAtOnce) {
  auto o = wait("hwnd:100");
  EXPECT_EQ(ready_id(o), "hwnd:100");
  EXPECT_EQ(clock_.elapsed(), 0s);
  EXPECT_FALSE(waiting_for_source.load());
  EXPECT_TRUE(log_.matching("[NativeCapture]").empty());
}

TEST_F(SourceWait, MinimisedSourceRestoredInTime) {
  bool seen_waiting = false;
  clock_.at(500ms, [&] { seen_waiting = waiting_for_source.load(); });
  clock_.at(1s, [&] { ASSERT_TRUE(world().restore(300)); });
  auto o = wait("hwnd:300");
  EXPECT_EQ(ready_id(o), "hwnd:300");
  EXPECT_TRUE(seen_waiting);
  EXPECT_FALSE(waiting_for_source.load());
  EXPECT_EQ(clock_.elapsed(), 1s) << "ready after the pass in which it came back";
  ASSERT_EQ(log_.matching("(minimized?)").size(), 1u);
  EXPECT_EQ(log_.matching("(minimized?)")[0].message,
            "[NativeCapture] Source is 160x28 (minimized?): waiting for it before capture starts");
  EXPECT_EQ(log_.matching("(minimized?)")[0].target, "app_lib::capture::platform::source_wait");
  ASSERT_EQ(log_.matching("Source is back at ").size(), 1u);
  EXPECT_EQ(log_.matching("Source is back at ")[0].message, "[NativeCapture] Source is back at 1280x720: starting capture");
}

TEST_F(SourceWait, SixtyFourIsTheThreshold) {
  struct Case {
    int32_t w, h;
    bool at_once;
  };
  for (const Case c : {Case{64, 64, true}, Case{63, 200, false}, Case{200, 63, false}, Case{0, 0, false}}) {
    SCOPED_TRACE(fmt::format("{}x{}", c.w, c.h));
    ASSERT_TRUE(world().restore(300));
    ASSERT_TRUE(world().resize(300, c.w, c.h));
    ScriptedClock clock;
    clock.at(750ms, [&] { ASSERT_TRUE(world().resize(300, 64, 64)); });
    auto o = source_wait(resolve("hwnd:300"), stop_, clock);
    EXPECT_EQ(ready_id(o), "hwnd:300");
    EXPECT_EQ(clock.elapsed(), c.at_once ? 0ms : 750ms);
  }
}

TEST_F(SourceWait, StopCancelsTheWait) {
  clock_.at(1s, [&] { core::request_stop(stop_); });
  auto o = wait("hwnd:300");
  EXPECT_TRUE(std::holds_alternative<outcome::Cancelled>(o));
  EXPECT_FALSE(waiting_for_source.load());
  EXPECT_LE(clock_.elapsed(), 1250ms);
}

TEST_F(SourceWait, ClosedWindowIsLostUnlessTheCompanionQualifies) {
  clock_.at(1s, [&] { ASSERT_TRUE(world().close_window(300)); });
  auto o = wait("hwnd:300");
  EXPECT_EQ(lost_error(o), "source lost: the window closed before its first frame; rebind: not-started");
  EXPECT_EQ(clock_.elapsed(), 1s);
  EXPECT_FALSE(waiting_for_source.load());

  load(kWaitDesktop);
  ScriptedClock clock;
  uint64_t game = 0;
  clock.at(1s, [&] {
    ASSERT_TRUE(world().close_window(300));
    game = add_game_window(1920, 1080);
  });
  o = source_wait(resolve("hwnd:300"), stop_, clock);
  EXPECT_EQ(ready_id(o), fmt::format("hwnd:{}", game)) << "the companion wins in the same pass";
}

TEST_F(SourceWait, UpgradeCompanionTakesOver) {
  uint64_t small = 0, game = 0;
  clock_.at(1s, [&] { small = add_game_window(399, 300); });
  clock_.at(3s, [&] { game = add_game_window(400, 300); });
  auto o = wait("hwnd:300");
  EXPECT_EQ(ready_id(o), fmt::format("hwnd:{}", game));
  EXPECT_EQ(clock_.elapsed(), 3s) << "the 399-wide window was not taken";
  EXPECT_FALSE(waiting_for_source.load());
  ASSERT_EQ(log_.matching("Companion ").size(), 1u);
  EXPECT_EQ(log_.matching("Companion ")[0].message,
            fmt::format("[NativeCapture] Companion hwnd:{} is up while hwnd:300 is minimized: starting on it", game));
  (void)small;
}

TEST_F(SourceWait, GivesUpAfterTwoMinutes) {
  auto o = wait("hwnd:300");
  EXPECT_EQ(lost_error(o), "source lost: the window stayed minimized for 120s; rebind: not-started");
  EXPECT_GE(clock_.elapsed(), 120s);
  EXPECT_LE(clock_.elapsed(), 120s + 250ms);
  EXPECT_FALSE(waiting_for_source.load());

  // A monitor that reports too small a size waits too, and has no window to close.
  load(R"({"monitors": [{"handle": 5, "rect": [0, 0, 50, 50]}]})");
  ScriptedClock clock;
  o = source_wait(resolve("monitor:5"), stop_, clock);
  EXPECT_EQ(lost_error(o), "source lost: the window stayed minimized for 120s; rebind: not-started");
}

TEST_F(SourceWait, ItemSizeFailures) {
  using os::sim::FaultPlan;
  const uint64_t before = FaultPlan::global().calls("IGraphicsCaptureItem::get_Size");
  FaultPlan::global().add({.call = "IGraphicsCaptureItem::get_Size", .code = 0x80070005, .nth = before + 1});
  auto o = wait("hwnd:300");
  EXPECT_EQ(lost_error(o), "Capture item: Access is denied. (0x80070005)");
  EXPECT_TRUE(log_.matching("[NativeCapture]").empty()) << "failed before waiting";

  FaultPlan::global().clear();
  const uint64_t now = FaultPlan::global().calls("IGraphicsCaptureItem::get_Size");
  FaultPlan::global().add({.call = "IGraphicsCaptureItem::get_Size", .code = 0x80070005, .nth = now + 2});
  bool seen_waiting = false;
  clock_.at(100ms, [&] { seen_waiting = waiting_for_source.load(); });
  o = wait("hwnd:300");
  EXPECT_EQ(lost_error(o), "Capture item: Access is denied. (0x80070005)");
  EXPECT_TRUE(seen_waiting);
  EXPECT_FALSE(waiting_for_source.load());
}

TEST_F(SourceWait, StopFromAnotherThreadWhileWaiting) {
  // The share's flag is shared: the waiting thread keeps it alive whoever drops theirs.
  auto target = resolve("hwnd:300");
  auto flag = core::make_stop_flag();
  std::optional<SourceWaitOutcome> result;
  // A clock that moves only when told: the waiting thread stays in its pass until then.
  core::VirtualClock manual(core::VirtualClock().wall_now(), false);
  auto thread = core::Thread::spawn("source-wait", [&, target = std::move(target), f = flag]() mutable {
    result = source_wait(std::move(target), f, manual);
  });
  ASSERT_TRUE(thread);
  const bool waited = test::eventually([] { return waiting_for_source.load(); });
  core::request_stop(flag);
  flag.reset();
  // The waiting thread may only now go to sleep on the clock, after a first move: keep moving
  // it until the thread has seen the flag.
  ASSERT_TRUE(test::eventually([&] {
    manual.advance(250ms);
    return thread->finished();
  })) << "the waiting thread never saw its stop flag";
  ASSERT_TRUE(thread->join());
  EXPECT_TRUE(waited);
  ASSERT_TRUE(result);
  EXPECT_TRUE(std::holds_alternative<outcome::Cancelled>(*result));
  EXPECT_FALSE(waiting_for_source.load());
}
