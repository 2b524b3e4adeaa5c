// The main window and its tray as the program handles them: closing hides to the tray or quits
// (stopping the share first), bringing the window to the front, the tray's clicks and menu, and
// the relabelling of the tray menu.
#include "shell/window.h"

#include <gtest/gtest.h>

#include <thread>

#include "capture/session/commands.h"
#include "capture/session/slots.h"
#include "os/shell/headless/memory_tray.h"
#include "shell/slots.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "support/windowless_backend.h"
#include "support/start_outcome.h"

using namespace vedur;
using namespace std::chrono_literals;

namespace {

// A window that records the calls made to it; `failing` names calls that fail.
struct TestWindow final : os::shell::Window {
  std::string name{shell::kMainWindow};
  std::vector<std::string> calls;
  std::set<std::string> failing;
  os::shell::WindowState s;

  Status call(const char* what) {
    calls.push_back(what);
    if (failing.contains(what)) return Errf("{} refused", what);
    return Ok();
  }
  const std::string& label() const override { return name; }
  os::shell::WindowState state() const override { return s; }
  Status show() override { return call("show"); }
  Status hide() override { return call("hide"); }
  Status minimize() override { return call("minimize"); }
  Status unminimize() override { return call("unminimize"); }
  Status set_focus() override { return call("set_focus"); }
  Status maximize() override { return call("maximize"); }
  Status unmaximize() override { return call("unmaximize"); }
  Status set_fullscreen(bool) override { return call("set_fullscreen"); }
  Status set_size(double, double) override { return call("set_size"); }
  Status set_position(double, double) override { return call("set_position"); }
  Status start_dragging() override { return call("start_dragging"); }
  Status set_rounded_corners(bool rounded) override { return call(rounded ? "rounded" : "square"); }
  Status set_decorations(bool) override { return call("set_decorations"); }
  Status set_title(std::string) override { return call("set_title"); }
  Status set_icon(const os::shell::Icon&) override { return call("set_icon"); }
  Status close() override { return call("close"); }
  Status with_web_view(const std::function<void(os::shell::WebView&)>&) override {
    return call("with_web_view");
  }
};

// A backend with at most the one test window whose loop is the calling thread: posted work runs
// at once. It keeps the events sent to the page.
struct RecordingBackend final : test::WindowlessBackend {
  std::shared_ptr<TestWindow> main;
  std::vector<std::string> emitted;
  bool post(std::function<void()> fn) override {
    fn();
    return true;
  }
  bool is_loop_thread() const override { return true; }
  std::shared_ptr<os::shell::Window> window(std::string_view label) override {
    return main && label == main->label() ? main : nullptr;
  }
  Status emit(std::string_view event, const std::string& payload) override {
    emitted.push_back(fmt::format("{} {}", event, payload));
    return Ok();
  }
};

struct Fixture {
  std::shared_ptr<os::shell::AppCore> core = std::make_shared<os::shell::AppCore>();
  RecordingBackend* backend = nullptr;
  os::shell::AppHandle app;
  explicit Fixture(bool with_main = true) {
    core->self = core;
    auto b = std::make_unique<RecordingBackend>();
    if (with_main) b->main = std::make_shared<TestWindow>();
    backend = b.get();
    core->backend = std::move(b);
    app = os::shell::AppHandle(core);
  }
  TestWindow& window() { return *backend->main; }
};

const std::string kVisibilityEvent = "window-visibility-changed null";

}  // namespace

TEST(MainWindow, ShowingNeedsTheMainWindowAndEachStepRunsDespiteFailures) {
  {
    Fixture f(false);
    shell::show_main_window(f.app);
    EXPECT_TRUE(f.backend->emitted.empty()) << "no window \"main\": no event";
  }
  {
    Fixture f;
    f.window().failing = {"show", "unminimize"};
    shell::show_main_window(f.app);
    EXPECT_EQ(f.window().calls, (std::vector<std::string>{"show", "unminimize", "set_focus"}));
    EXPECT_EQ(f.backend->emitted, std::vector<std::string>{kVisibilityEvent});
  }
  {
    Fixture f;
    f.window().name = "other";
    shell::show_main_window(f.app);
    EXPECT_TRUE(f.backend->emitted.empty());
  }
}

TEST(MainWindow, CloseHidesToTheTrayOnlyWhileBothFlagsHold) {
  struct Case {
    bool close_to_tray, tray_built;
  };
  for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(fmt::format("close_to_tray {} tray_built {}", c.close_to_tray, c.tray_built));
    shell::close_to_tray = c.close_to_tray;
    shell::tray_built = c.tray_built;
    Fixture f;
    f.window().failing = {"hide"};  // a failing hide still keeps the window and tells the page
    test::LogCapture log;
    os::shell::WindowEvent event{os::shell::WindowEventKind::CloseRequested};
    shell::on_main_window_event(f.app, f.window(), event);
    const bool hides = c.close_to_tray && c.tray_built;
    EXPECT_EQ(event.prevent_close, hides);
    EXPECT_EQ(f.window().calls, hides ? std::vector<std::string>{"hide"} : std::vector<std::string>{});
    EXPECT_EQ(f.backend->emitted, hides ? std::vector<std::string>{kVisibilityEvent} : std::vector<std::string>{});
    EXPECT_EQ(log.messages("app_lib::shell::window"),
              hides ? std::vector<std::string>{} : std::vector<std::string>{"[Exit] window closed — quitting"});
  }
  shell::close_to_tray = true;
  shell::tray_built = false;
}

TEST(MainWindow, OtherEventsAreIgnored) {
  Fixture f;
  for (auto kind : {os::shell::WindowEventKind::Destroyed, os::shell::WindowEventKind::Focused,
                    os::shell::WindowEventKind::Unfocused, os::shell::WindowEventKind::Minimized,
                    os::shell::WindowEventKind::Restored}) {
    os::shell::WindowEvent event{kind};
    shell::on_main_window_event(f.app, f.window(), event);
    EXPECT_FALSE(event.prevent_close);
  }
  EXPECT_TRUE(f.window().calls.empty());
  EXPECT_TRUE(f.backend->emitted.empty());
}

TEST(MainWindow, ClosingToQuitStopsTheShareAndThePreview) {
  Fixture f;
  for (bool to_tray : {true, false}) {
    SCOPED_TRACE(to_tray ? "hides to the tray" : "quits");
    shell::close_to_tray = to_tray;
    shell::tray_built = true;
    capture::session::CaptureStartParams params;
    params.ip = "127.0.0.1";
    params.port = 5004;
    core::StopFlag share_stop;
    std::atomic<bool> started{false};
    ASSERT_TRUE(test::start_outcome([&](capture::platform::StartAnswer answer) {
      capture::session::spawn_capture_session(
          f.app, params,
          [&](capture::session::ShareStart s) {
            share_stop = s.stop;
            started = true;
            while (!core::stop_requested(s.stop)) std::this_thread::sleep_for(1ms);
          },
          std::move(answer));
    }));
    ASSERT_TRUE(test::eventually([&] { return started.load(); }));
    capture::session::preview_on = true;

    os::shell::WindowEvent event{os::shell::WindowEventKind::CloseRequested};
    shell::on_main_window_event(f.app, f.window(), event);
    EXPECT_EQ(event.prevent_close, to_tray);
    EXPECT_EQ(core::stop_requested(share_stop), !to_tray);
    EXPECT_EQ(capture::session::preview_on.load(), to_tray);
    capture::session::stop_capture_task();
  }
  shell::close_to_tray = true;
  shell::tray_built = false;
}

TEST(MainWindow, RoundingReachesOnlyTheMainWindow) {
  Fixture f;
  shell::apply_window_rounding(f.app, true);
  shell::apply_window_rounding(f.app, false);
  f.window().failing = {"rounded"};
  shell::apply_window_rounding(f.app, true);  // a refusal is dropped
  EXPECT_EQ(f.window().calls, (std::vector<std::string>{"rounded", "square", "rounded"}));
  Fixture none(false);
  shell::apply_window_rounding(none.app, true);  // before the window exists: nothing
}

TEST(Tray, OnlyReleasingTheLeftButtonShowsTheWindow) {
  using os::shell::TrayButton;
  using os::shell::TrayButtonState;
  using os::shell::TrayIconEvent;
  struct Case {
    const char* name;
    TrayIconEvent event;
    bool shows;
  };
  const Case cases[] = {
      {"left up", {TrayIconEvent::Kind::Click, TrayButton::Left, TrayButtonState::Up}, true},
      {"left down", {TrayIconEvent::Kind::Click, TrayButton::Left, TrayButtonState::Down}, false},
      {"right up", {TrayIconEvent::Kind::Click, TrayButton::Right, TrayButtonState::Up}, false},
      {"middle up", {TrayIconEvent::Kind::Click, TrayButton::Middle, TrayButtonState::Up}, false},
      {"double left", {TrayIconEvent::Kind::DoubleClick, TrayButton::Left, TrayButtonState::Up}, false},
      {"enter", {TrayIconEvent::Kind::Enter}, false},
      {"move", {TrayIconEvent::Kind::Move}, false},
      {"leave", {TrayIconEvent::Kind::Leave}, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    shell::on_tray_icon_event(f.app, c.event);
    EXPECT_EQ(f.backend->emitted.size(), c.shows ? 1u : 0u) << c.name;
    EXPECT_EQ(f.window().calls.size(), c.shows ? 3u : 0u) << c.name;
  }
  for (const char* id : {"SHOW", "Quit", "", "settings"}) {
    Fixture f;
    shell::on_tray_menu_event(f.app, id);  // ids are exact: nothing happens
    EXPECT_TRUE(f.backend->emitted.empty()) << id;
    EXPECT_TRUE(f.window().calls.empty()) << id;
  }
  Fixture f;
  shell::on_tray_menu_event(f.app, "show");
  EXPECT_EQ(f.window().calls, (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  EXPECT_EQ(f.backend->emitted, std::vector<std::string>{kVisibilityEvent});
}

TEST(Tray, RelabellingSetsBothItemsAndLogsTheFirstFailure) {
  auto& host = os::shell::headless::MemoryTrayHost::global();
  host.set_present(true);
  auto make_tray = [&](std::vector<os::shell::TrayMenuEntry> menu) {
    os::shell::TraySpec spec;
    spec.id = "relabel-test";
    spec.title = "Vedur";
    spec.menu = std::move(menu);
    auto tray = host.create(spec, {});
    EXPECT_TRUE(tray) << tray.error();
    return std::shared_ptr<os::shell::Tray>(std::move(*tray));
  };
  using os::shell::TrayMenuEntry;
  const shell::ShellLabels labels{"Öffnen ✓", "Beenden", "s", "e", "v", "w"};
  {
    Fixture f;
    auto items = std::make_shared<shell::TrayItems>();
    items->tray = make_tray({TrayMenuEntry::item("show", "Open Vedur"), TrayMenuEntry::separator(),
                             TrayMenuEntry::item("quit", "Quit")});
    f.core->states.emplace_back(std::type_index(typeid(shell::TrayItems)), items);
    test::LogCapture log;
    shell::relabel_tray(f.app, labels);
    EXPECT_EQ(items->tray->item_label("show"), "Öffnen ✓");
    EXPECT_EQ(items->tray->item_label("quit"), "Beenden");
    EXPECT_TRUE(log.lines().empty());
  }
  {
    // A tray that lacks the first item: the second is still relabelled, one warning names the
    // first failure.
    Fixture f;
    auto items = std::make_shared<shell::TrayItems>();
    items->tray = make_tray({TrayMenuEntry::item("quit", "Quit")});
    f.core->states.emplace_back(std::type_index(typeid(shell::TrayItems)), items);
    test::LogCapture log;
    shell::relabel_tray(f.app, labels);
    EXPECT_EQ(items->tray->item_label("quit"), "Beenden");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].target, "app_lib::shell::tray");
    EXPECT_EQ(log.lines()[0].level, core::log::Level::Warn);
    EXPECT_TRUE(log.lines()[0].message.starts_with("[Tray] relabel failed: ")) << log.lines()[0].message;
  }
  {
    // No tray (never built, or the state not there at all): nothing, no line.
    Fixture f;
    test::LogCapture log;
    shell::relabel_tray(f.app, labels);
    f.core->states.emplace_back(std::type_index(typeid(shell::TrayItems)), std::make_shared<shell::TrayItems>());
    shell::relabel_tray(f.app, labels);
    EXPECT_TRUE(log.lines().empty());
  }
}
