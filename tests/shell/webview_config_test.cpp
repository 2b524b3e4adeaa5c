// The main web view's configuration: which permission requests the program's page gets, where
// links that want a new window go, and how each configuration step's failure is handled.
#include "shell/webview_config.h"

#include <gtest/gtest.h>

#include "capture/platform/wasapi_activate.h"
#include "os/shell/headless/backend.h"
#include "os/sim/fault_plan.h"
#include "os/sim/scenario.h"
#include "os/sim/world.h"
#include "support/log_capture.h"

using namespace vedur;
using os::shell::NewWindowRequest;
using os::shell::PermissionDecision;
using os::shell::PermissionKind;
using os::shell::PermissionRequest;

namespace {

constexpr const char* kOwn = "vedur-app://localhost";

// Records what would be opened, and answers with `outcome`.
struct RecordingOpener {
  std::vector<std::string> opened;
  Status outcome = Ok();
  shell::ExternalOpener opener() {
    return [this](std::string uri, std::function<void(Status)> done) {
      opened.push_back(uri);
      done(outcome);
    };
  }
};

// A headless web view whose loop thread is the test's own.
struct TestView {
  std::shared_ptr<os::shell::LoopThread> loop = std::make_shared<os::shell::LoopThread>();
  std::unique_ptr<os::shell::headless::HeadlessWebView> view;
  explicit TestView(std::string url) {
    loop->bind();
    view = std::make_unique<os::shell::headless::HeadlessWebView>("main", loop, std::move(url));
  }
};

}  // namespace

TEST(WebViewConfig, OriginsOfUrls) {
  const std::pair<const char*, const char*> cases[] = {
      {"vedur-app://localhost/index.html", "vedur-app://localhost"},
      {"VEDUR-APP://LocalHost/x?y#z", "vedur-app://localhost"},
      {"https://example.com:8443/path", "https://example.com:8443"},
      {"http://user:pw@example.com/", "http://example.com"},
      {"https://example.com?q", "https://example.com"},
      {"about:blank", ""},
      {"index.html", ""},
      {"https:///nohost", ""},
      {"://x", ""},
      {"", ""},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(shell::origin_of(url), origin) << url;
}

TEST(WebViewConfig, MicrophoneAndCameraOnlyForTheProgramsOwnTopLevelPage) {
  struct Case {
    PermissionKind kind;
    const char* origin;
    bool top_level;
    PermissionDecision decision;
  };
  const Case cases[] = {
      {PermissionKind::Microphone, kOwn, true, PermissionDecision::Allow},
      {PermissionKind::Camera, kOwn, true, PermissionDecision::Allow},
      {PermissionKind::Camera, "VEDUR-APP://localhost", true, PermissionDecision::Allow},
      {PermissionKind::Microphone, kOwn, false, PermissionDecision::Default},  // an embedded frame
      {PermissionKind::Microphone, "http://127.0.0.1:8080", true, PermissionDecision::Default},
      {PermissionKind::Camera, "https://localhost", true, PermissionDecision::Default},
      {PermissionKind::Microphone, "vedur-app://localhost.evil", true, PermissionDecision::Default},
      {PermissionKind::Microphone, "", true, PermissionDecision::Default},
      {PermissionKind::Other, kOwn, true, PermissionDecision::Default},  // geolocation and the rest
  };
  for (const auto& c : cases) {
    PermissionRequest r{c.kind, c.origin, std::string(c.origin) + "/index.html", c.top_level};
    EXPECT_EQ(shell::grant_media_permission(r, kOwn), c.decision) << c.origin << " " << c.top_level;
  }
  // Without a known origin of its own the program grants nothing.
  EXPECT_EQ(shell::grant_media_permission({PermissionKind::Microphone, "", "", true}, ""),
            PermissionDecision::Default);
}

TEST(WebViewConfig, OnlyExactWebAddressesGoToTheSystemBrowser) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/a b?c=$(id)&d='e'", true},
      {"http://example.com", true},
      {"https://", true},
      {"HTTPS://example.com", false},
      {"Http://example.com", false},
      {"mailto:someone@example.com", false},
      {"vedur://invite/1", false},
      {"about:blank", false},
      {"/relative/path", false},
      {"", false},
      {" https://leading-space.example", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& [uri, opens] : cases) {
    RecordingOpener rec;
    test::LogCapture log;
    shell::route_new_window_request(NewWindowRequest{uri, kOwn, true}, rec.opener());
    EXPECT_EQ(rec.opened, opens ? std::vector<std::string>{uri} : std::vector<std::string>{}) << uri;
    EXPECT_TRUE(log.lines().empty()) << uri;
  }
  RecordingOpener failing;
  failing.outcome = Err("xdg-open exited with status 4");
  test::LogCapture log;
  shell::route_new_window_request(NewWindowRequest{"https://x.example/", kOwn, true}, failing.opener());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, core::log::Level::Warn);
  EXPECT_EQ(log.lines()[0].message, "Failed to open external link https://x.example/: xdg-open exited with status 4");
}

TEST(WebViewConfig, EachStepsFailureSkipsOnlyThatStep) {
  struct Case {
    const char* fault;  // none: no fault
    bool empty = false;
    bool clear = true;
    std::vector<std::string> lines;
  };
  const std::string pid_line = "WebView2 browser PID = 6240 (used for screen-share audio exclusion)";
  const std::string keys_line = "WebView2: browser accelerator keys disabled";
  const Case cases[] = {
      {nullptr, false, true, {pid_line, keys_line}},
      {nullptr, false, false, {pid_line, keys_line}},
      {"WebView::BrowserProcessId", false, true,
       {"Failed to read WebView2 BrowserProcessId — screen-share audio may echo", keys_line}},
      {"WebView::BrowserProcessId", true, true,
       {"Failed to read WebView2 BrowserProcessId — screen-share audio may echo", keys_line}},
      {"WebView::PermissionHandler", false, true,
       {pid_line, "WebView2: PermissionRequested handler registration failed: boom (0x80004005)", keys_line}},
      {"WebView::AcceleratorKeys", false, true,
       {pid_line, "WebView2: disabling browser accelerator keys failed: boom (0x80004005)"}},
      {"WebView::Inspector", false, true,
       {pid_line, keys_line, "WebView2: disabling the inspector failed: boom (0x80004005)"}},
      {"WebView::NewWindowHandler", false, true,
       {pid_line, keys_line,
        "WebView2: NewWindowRequested handler registration failed: boom (0x80004005) — embed links "
        "won't open externally"}},
      {"WebView::ClearDiskCache", false, true,
       {pid_line, keys_line,
        "WebView2: disk cache clear failed: boom (0x80004005) — stale bundles may be served after an "
        "update"}},
      {"WebView::ClearDiskCache", false, false, {pid_line, keys_line}},  // not asked: never tried
  };
  os::sim::World::global().load(os::sim::default_desktop());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fault ? c.fault : "no fault") + (c.clear ? ", clear" : ""));
    capture::platform::webview2_browser_pid().store(0);
    os::sim::FaultPlan::global().clear();
    if (c.fault) {
      os::sim::FaultPlan::global().add({.call = c.fault,
                                        .kind = c.empty ? os::sim::FaultKind::Empty : os::sim::FaultKind::Fail,
                                        .message = "boom"});
    }
    TestView t("vedur-app://localhost/index.html");
    RecordingOpener rec;
    test::LogCapture log;
    shell::configure_webview(*t.view, c.clear, rec.opener());
    EXPECT_EQ(log.messages("app_lib::shell::webview2"), c.lines);

    const auto s = t.view->settings();
    const std::string fault = c.fault ? c.fault : "";
    EXPECT_EQ(capture::platform::webview2_browser_pid().load(), fault == "WebView::BrowserProcessId" ? 0u : 6240u);
    EXPECT_EQ(s.permission_handler, fault != "WebView::PermissionHandler");
    EXPECT_EQ(s.accelerator_keys, fault == "WebView::AcceleratorKeys");
    EXPECT_FALSE(s.inspector);
    EXPECT_EQ(s.new_window_handler, fault != "WebView::NewWindowHandler");
    EXPECT_EQ(s.disk_cache_clears, c.clear && fault != "WebView::ClearDiskCache" ? 1u : 0u);

    // What the page then meets.
    if (s.new_window_handler) {
      EXPECT_TRUE(t.view->request_new_window({"https://a.example/", "", true}));
      EXPECT_TRUE(t.view->request_new_window({"mailto:x@example.com", "", true}));
      EXPECT_EQ(rec.opened, std::vector<std::string>{"https://a.example/"});
    } else {
      EXPECT_FALSE(t.view->request_new_window({"https://a.example/", "", true}));
    }
    const PermissionRequest mic{PermissionKind::Microphone, kOwn, "vedur-app://localhost/index.html", true};
    EXPECT_EQ(t.view->request_permission(mic),
              s.permission_handler ? PermissionDecision::Allow : PermissionDecision::Default);
    EXPECT_EQ(t.view->request_permission({PermissionKind::Microphone, "https://x.example", "https://x.example/", true}),
              PermissionDecision::Default);
  }
  os::sim::FaultPlan::global().clear();
  capture::platform::webview2_browser_pid().store(0);
}

TEST(WebViewConfig, AViewWithoutAnOriginOfItsOwnGrantsNothing) {
  TestView t("index.html");
  RecordingOpener rec;
  shell::configure_webview(*t.view, false, rec.opener());
  EXPECT_EQ(t.view->request_permission({PermissionKind::Camera, "", "index.html", true}),
            PermissionDecision::Default);
  capture::platform::webview2_browser_pid().store(0);
}
