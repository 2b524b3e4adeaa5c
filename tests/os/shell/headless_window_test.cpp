// The headless window and its web view: operations change the state kept in memory, report
// what a desktop would report to the window-event handler, and each web-view step can be made
// to fail by the fault plan.
#include <gtest/gtest.h>

#include "headless_app.h"
#include "os/sim/fault_plan.h"
#include "os/sim/world.h"

using namespace vedur;
using namespace vedur::os::shell;

namespace {

struct Recorded {
  std::string label;
  WindowEventKind kind;
  bool operator==(const Recorded&) const = default;
};

// An application whose window-event handler records every event (on the loop thread).
struct RecordingApp {
  RecordingApp()
      : app([this](AppCore& core) {
          core.window_handler = [this](const AppHandle&, Window& w, WindowEvent& e) {
            events.push_back({w.label(), e.kind});
            if (e.kind == WindowEventKind::CloseRequested) e.prevent_close = keep_open;
          };
        }) {}
  std::shared_ptr<Window> make_window(context::MainWindowSpec spec = {}) {
    return app.on_loop([&] { return *app.backend->create_window(spec); });
  }
  // The events delivered so far; everything posted before this call has run.
  std::vector<Recorded> take() {
    return app.on_loop([&] { return std::exchange(events, {}); });
  }
  std::vector<Recorded> events;  // loop thread only
  bool keep_open = true;
  test::HeadlessApp app;
};

}  // namespace

TEST(HeadlessWindow, OperationsChangeTheStateAndReportWhatChanged) {
  RecordingApp r;
  ASSERT_TRUE(r.app.started) << r.app.started.error();
  context::MainWindowSpec spec;
  spec.title = "Vedur";
  spec.width = 1200;
  spec.height = 800;
  spec.decorations = false;
  auto w = r.make_window(spec);
  using K = WindowEventKind;
  struct Step {
    const char* what;
    std::function<Status(Window&)> run;
    std::vector<K> reported;
    std::function<bool(const WindowState&)> holds;
  } steps[] = {
      {"as made", [](Window&) { return Ok(); }, {},
       [](auto& s) {
         return s.title == "Vedur" && !s.decorated && s.width == 1200 && s.height == 800 && s.visible &&
                s.focused;
       }},
      {"resize", [](Window& w) { return w.set_size(1000, 700); }, {K::Resized},
       [](auto& s) { return s.width == 1000 && s.height == 700; }},
      {"same size again", [](Window& w) { return w.set_size(1000, 700); }, {}, [](auto&) { return true; }},
      {"move", [](Window& w) { return w.set_position(-50, 30); }, {K::Moved},
       [](auto& s) { return s.x == -50 && s.y == 30; }},
      {"maximize", [](Window& w) { return w.maximize(); }, {K::Resized}, [](auto& s) { return s.maximized; }},
      {"maximize twice", [](Window& w) { return w.maximize(); }, {}, [](auto& s) { return s.maximized; }},
      {"unmaximize", [](Window& w) { return w.unmaximize(); }, {K::Resized}, [](auto& s) { return !s.maximized; }},
      {"minimize", [](Window& w) { return w.minimize(); }, {K::Minimized, K::Unfocused},
       [](auto& s) { return s.minimized && !s.focused; }},
      {"restore", [](Window& w) { return w.unminimize(); }, {K::Restored}, [](auto& s) { return !s.minimized; }},
      {"focus", [](Window& w) { return w.set_focus(); }, {K::Focused}, [](auto& s) { return s.focused; }},
      {"focus again", [](Window& w) { return w.set_focus(); }, {}, [](auto& s) { return s.focused; }},
      {"round", [](Window& w) { return w.set_rounded_corners(true); }, {}, [](auto& s) { return s.rounded; }},
      {"square", [](Window& w) { return w.set_rounded_corners(false); }, {}, [](auto& s) { return !s.rounded; }},
      {"title", [](Window& w) { return w.set_title("Vedur \u00e9"); }, {},
       [](auto& s) { return s.title == "Vedur \u00e9"; }},
      {"close kept open", [](Window& w) { return w.close(); }, {K::CloseRequested}, [](auto& s) { return s.visible; }},
  };
  for (auto& step : steps) {
    SCOPED_TRACE(step.what);
    auto [done, state] = r.app.on_loop([&] {
      auto s = step.run(*w);
      return std::pair{s, w->state()};
    });
    EXPECT_TRUE(done) << (done ? "" : done.error());
    EXPECT_TRUE(step.holds(state));
    std::vector<Recorded> expected;
    for (auto k : step.reported) expected.push_back({"main", k});
    EXPECT_EQ(r.take(), expected);
  }
}

TEST(HeadlessWindow, InvalidRequestsAreRefusedAndChangeNothing) {
  RecordingApp r;
  ASSERT_TRUE(r.app.started) << r.app.started.error();
  auto w = r.make_window();
  struct Case {
    const char* what;
    std::function<Status(Window&)> run;
  } cases[] = {
      {"zero width", [](Window& w) { return w.set_size(0, 10); }},
      {"negative height", [](Window& w) { return w.set_size(10, -1); }},
      {"not a number", [](Window& w) { return w.set_size(std::nan(""), 10); }},
      {"infinite position", [](Window& w) { return w.set_position(INFINITY, 0); }},
      {"icon without pixels", [](Window& w) { return w.set_icon(Icon{2, 2, {}}); }},
      {"icon of no size", [](Window& w) { return w.set_icon(Icon{0, 0, {}}); }},
      {"drag while hidden", [](Window& w) { (void)w.hide(); return w.start_dragging(); }},
      {"focus while hidden", [](Window& w) { return w.set_focus(); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [done, before, after] = r.app.on_loop([&] {
      auto b = w->state();
      auto s = c.run(*w);
      return std::tuple{s, b, w->state()};
    });
    EXPECT_FALSE(done);
    EXPECT_EQ(before.width, after.width);
    EXPECT_EQ(before.x, after.x);
  }
  auto hw = std::static_pointer_cast<headless::HeadlessWindow>(w);
  auto [icon, drags] = r.app.on_loop([&] { return std::pair{hw->icon(), hw->drags_started()}; });
  EXPECT_FALSE(icon);
  EXPECT_EQ(drags, 0u);
  auto kept = r.app.on_loop([&] {
    (void)hw->show();
    EXPECT_TRUE(hw->start_dragging());
    EXPECT_TRUE(hw->set_icon(Icon{1, 2, {1, 2, 3, 4, 5, 6, 7, 8}}));
    return std::pair{hw->icon(), hw->drags_started()};
  });
  ASSERT_TRUE(kept.first);
  EXPECT_EQ(kept.first->rgba, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(kept.second, 1u);
}

TEST(HeadlessWindow, ACloseThatIsNotPreventedDestroysTheWindowAndEndsTheApplication) {
  RecordingApp r;
  r.keep_open = false;
  ASSERT_TRUE(r.app.started) << r.app.started.error();
  auto w = r.make_window();
  r.app.backend->post([&] { EXPECT_TRUE(w->close()); });
  // The loop ends with the last window; the application's exit was asked for.
  ASSERT_TRUE(r.app.wait_loop_ended());
  EXPECT_TRUE(r.app.core->exiting);
  EXPECT_EQ(r.events, (std::vector<Recorded>{{"main", WindowEventKind::CloseRequested},
                                            {"main", WindowEventKind::Destroyed}}));
  EXPECT_EQ(r.app.backend->window("main"), nullptr);
}

class HeadlessWebViewFaults : public testing::Test {
 protected:
  void TearDown() override { os::sim::FaultPlan::global().reset(); }
};

TEST_F(HeadlessWebViewFaults, EachStepFailsAloneByItsFaultName) {
  RecordingApp r;
  ASSERT_TRUE(r.app.started) << r.app.started.error();
  auto w = r.make_window();
  auto view = std::static_pointer_cast<headless::HeadlessWindow>(w)->headless_web_view();
  struct Step {
    WebViewStep step;
    std::function<Status(WebView&)> run;
  } steps[] = {
      {WebViewStep::BrowserProcessId,
       [](WebView& v) -> Status {
         auto pid = v.browser_process_id();
         if (!pid) return tl::unexpected(pid.error());
         return Ok();
       }},
      {WebViewStep::PermissionHandler,
       [](WebView& v) { return v.set_permission_handler([](auto&) { return PermissionDecision::Allow; }); }},
      {WebViewStep::AcceleratorKeys, [](WebView& v) { return v.set_browser_accelerator_keys(false); }},
      {WebViewStep::NewWindowHandler, [](WebView& v) { return v.set_new_window_handler([](auto&) {}); }},
      {WebViewStep::ClearDiskCache, [](WebView& v) { return v.clear_disk_cache(); }},
      {WebViewStep::Inspector, [](WebView& v) { return v.set_inspector_enabled(true); }},
      {WebViewStep::Zoom, [](WebView& v) { return v.set_zoom(1.5); }},
      {WebViewStep::UserAgent, [](WebView& v) { return v.set_user_agent("ua"); }},
  };
  auto before = r.app.on_loop([&] { return view->settings(); });
  for (auto& failing : steps) {
    SCOPED_TRACE(std::string(web_view_fault_name(failing.step)));
    os::sim::FaultPlan::global().reset();
    os::sim::FaultPlan::global().add(
        {std::string(web_view_fault_name(failing.step)), os::sim::FaultKind::Fail, 0x80070005, "refused here"});
    for (auto& s : steps) {
      auto done = r.app.on_loop([&] { return s.run(*view); });
      if (s.step == failing.step) {
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), "refused here (0x80070005)");
      } else {
        EXPECT_TRUE(done) << web_view_fault_name(s.step) << ": " << done.error();
      }
    }
  }
  // A failed step leaves its setting alone: the user agent still fails and keeps its value.
  EXPECT_FALSE(r.app.on_loop([&] { return view->set_user_agent("other"); }));
  auto after = r.app.on_loop([&] { return view->settings(); });
  EXPECT_EQ(before.user_agent, "");
  EXPECT_EQ(after.user_agent, "ua");
  EXPECT_FALSE(after.accelerator_keys);
  EXPECT_TRUE(after.inspector);
  EXPECT_EQ(after.zoom, 1.5);
  EXPECT_EQ(after.disk_cache_clears, 7u);  // every round but the one where it failed
}

TEST_F(HeadlessWebViewFaults, TheBrowserProcessIsTheDesktopsWebViewProcessAndAnEmptyAnswerIsZero) {
  RecordingApp r;
  ASSERT_TRUE(r.app.started) << r.app.started.error();
  auto w = r.make_window();
  uint32_t expected = os::sim::World::global().webview_browser_pid();
  ASSERT_NE(expected, 0u) << "the built-in desktop has a web-view process";
  auto pid = r.app.on_loop([&] {
    Result<uint32_t> got = Err("not reached");
    EXPECT_TRUE(w->with_web_view([&](WebView& v) { got = v.browser_process_id(); }));
    return got;
  });
  ASSERT_TRUE(pid);
  EXPECT_EQ(*pid, expected);
  os::sim::FaultPlan::global().add({"WebView::BrowserProcessId", os::sim::FaultKind::Empty});
  auto empty = r.app.on_loop([&] {
    Result<uint32_t> got = Err("not reached");
    EXPECT_TRUE(w->with_web_view([&](WebView& v) { got = v.browser_process_id(); }));
    return got;
  });
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);
  os::sim::FaultPlan::global().add({"WebView::WithWebView", os::sim::FaultKind::Fail, 0x80004005, "gone"});
  bool ran = false;
  auto reached = r.app.on_loop([&] { return w->with_web_view([&](WebView&) { ran = true; }); });
  EXPECT_FALSE(reached);
  EXPECT_FALSE(ran);
}

TEST(HeadlessWebView, RequestsReachTheHandlersOnlyOnceTheyAreSet) {
  RecordingApp r;
  ASSERT_TRUE(r.app.started) << r.app.started.error();
  auto view = std::static_pointer_cast<headless::HeadlessWindow>(r.make_window())->headless_web_view();
  std::vector<std::string> opened;
  r.app.on_loop([&] {
    PermissionRequest mic{PermissionKind::Microphone, "vedur://localhost", "vedur://localhost/", true};
    EXPECT_EQ(view->request_permission(mic), PermissionDecision::Default);
    EXPECT_FALSE(view->request_new_window({"https://example.org/", "", true}));
    EXPECT_TRUE(view->set_permission_handler([](const PermissionRequest& p) {
      return p.kind == PermissionKind::Other ? PermissionDecision::Default : PermissionDecision::Allow;
    }));
    EXPECT_TRUE(view->set_new_window_handler([&](const NewWindowRequest& n) { opened.push_back(n.uri); }));
    EXPECT_EQ(view->request_permission(mic), PermissionDecision::Allow);
    EXPECT_EQ(view->request_permission({PermissionKind::Other, "", "", true}), PermissionDecision::Default);
    EXPECT_TRUE(view->request_new_window({"mailto:a@b", "", true}));
  });
  EXPECT_EQ(opened, std::vector<std::string>{"mailto:a@b"});
}

TEST(HeadlessWindow, TheControlSocketMovesAndResizesThroughTheWindowsOperations) {
  RecordingApp r;
  ASSERT_TRUE(r.app.started) << r.app.started.error();
  r.make_window();
  using nlohmann::json;
  json moved = r.app.exchange({{"id", 1}, {"op", "window"}, {"action", "move"}, {"x", 40}, {"y", -20.5}});
  EXPECT_EQ(moved["value"]["x"], 40);
  EXPECT_EQ(moved["value"]["y"], -20.5);
  json resized = r.app.exchange({{"id", 2}, {"op", "window"}, {"action", "resize"}, {"width", 900}, {"height", 600}});
  EXPECT_EQ(resized["value"]["width"], 900);
  json maximized = r.app.exchange({{"id", 3}, {"op", "window"}, {"action", "maximize"}});
  EXPECT_EQ(maximized["value"]["maximized"], true);
  EXPECT_EQ(r.take(), (std::vector<Recorded>{{"main", WindowEventKind::Moved},
                                            {"main", WindowEventKind::Resized},
                                            {"main", WindowEventKind::Resized}}));
  struct Case {
    json message;
    std::string error;
  } refused[] = {
      {{{"action", "move"}, {"x", 1}}, R"("move" needs "x" and "y")"},
      {{{"action", "resize"}, {"width", 1}}, R"("resize" needs "width" and "height")"},
      {{{"action", "move"}, {"x", "1"}, {"y", 2}}, R"("x" must be a number)"},
      {{{"action", "resize"}, {"width", 0}, {"height", 2}}, "window size 0x2 is not a positive size"},
  };
  for (auto& c : refused) {
    SCOPED_TRACE(c.message.dump());
    c.message["id"] = 9;
    c.message["op"] = "window";
    json reply = r.app.exchange(c.message);
    EXPECT_EQ(reply["type"], "reject");
    EXPECT_EQ(reply["error"], c.error);
  }
  EXPECT_EQ(r.take(), std::vector<Recorded>{});
}

// A window action is answered with the window's state once the desktop's reports of it have been
// handled: a close the handler turns into hiding answers the window hidden, and one that lets the
// window go (the loop ends with the last window) answers it closed, never that it did not run.
TEST(HeadlessWindow, TheControlSocketsCloseAnswersTheStateAfterTheHandlerRan) {
  using nlohmann::json;
  {
    test::HeadlessApp app([](AppCore& core) {
      core.window_handler = [](const AppHandle&, Window& w, WindowEvent& e) {
        if (e.kind != WindowEventKind::CloseRequested) return;
        (void)w.hide();  // to the tray
        e.prevent_close = true;
      };
    });
    ASSERT_TRUE(app.started) << app.started.error();
    app.on_loop([&] { return *app.backend->create_window({}); });
    json closed = app.exchange({{"id", 1}, {"op", "window"}, {"action", "close"}});
    EXPECT_EQ(closed["type"], "resolve") << closed.dump();
    EXPECT_EQ(closed["value"]["visible"], false) << closed.dump();
    EXPECT_EQ(closed["value"]["label"], "main");
  }
  {
    RecordingApp r;
    r.keep_open = false;
    ASSERT_TRUE(r.app.started) << r.app.started.error();
    r.make_window();
    json closed = r.app.exchange({{"id", 2}, {"op", "window"}, {"action", "close"}});
    EXPECT_EQ(closed, (json{{"type", "resolve"}, {"id", 2}, {"value", {{"label", "main"}, {"closed", true}}}}));
    ASSERT_TRUE(r.app.wait_loop_ended());
    EXPECT_TRUE(r.app.core->exiting);
  }
}
