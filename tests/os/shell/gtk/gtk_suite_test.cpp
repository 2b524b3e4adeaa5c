// The GTK backend on a private X server, with the real web engine: the page's IPC object, calls
// with JSON and raw bodies, answers, rejections, channels and events; the app scheme through
// the registered handler; the web-view port (new windows, permissions with the engine's mock
// capture devices, inspector, disk cache, each step failing by the fault plan); the window.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <optional>

#include "os/shell/gtk/harness.h"
#include "os/shell/gtk/ipc_bridge.h"
#include "os/shell/gtk/x11_probe.h"
#include "os/shell/thread_contract.h"
#include "os/sim/fault_plan.h"
#include "shell/dispatch.h"

namespace vedur::gtk_test {
namespace {

namespace shell = os::shell;

class SuiteEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Suite::get().set_up(); }
  void TearDown() override { Suite::get().tear_down(); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SuiteEnvironment);

std::string current_url() {
  const char* uri = webkit_web_view_get_uri(Suite::get().main->view());
  return uri ? uri : "";
}

class GtkSuite : public ::testing::Test {
 protected:
  Suite& suite = Suite::get();
  void SetUp() override {
    // Every test starts on the suite's page.
    std::string url = current_url();
    if (url != std::string(shell::gtk::kAppOrigin) + "/index.html") {
      ASSERT_TRUE(suite.load(std::string(shell::gtk::kAppOrigin) + "/index.html"));
    }
    std::lock_guard lock(suite.mutex);
    suite.seen.clear();
  }
  void TearDown() override { os::sim::FaultPlan::global().reset(); }
};

// --- IPC ----------------------------------------------------------------------------------

TEST_F(GtkSuite, IpcObjectExistsInEveryFrameBeforeThePageScripts) {
  auto top = suite.run("return window.__shimSeenEarly;");
  ASSERT_TRUE(top.ok) << top.error;
  EXPECT_EQ(top.value, "object");
  // The frame of another origin reports through postMessage: its own IPC object was there
  // before its scripts, and its call carries its own URL, not the top page's.
  auto frame = suite.wait_for("window.__frameResult");
  ASSERT_TRUE(frame.ok) << frame.error;
  EXPECT_EQ(frame.value["early"], "object");
  EXPECT_EQ(frame.value["echo"]["url"], "vedur-other://elsewhere/frame.html");
  EXPECT_EQ(frame.value["echo"]["headers"]["origin"], "vedur-other://elsewhere");
  // The page cannot replace it.
  auto replaced = suite.run(
      "try { window.__VEDUR_IPC__ = 1; } catch (e) {} return typeof window.__VEDUR_IPC__.invoke;");
  EXPECT_EQ(replaced.value, "function");
}

TEST_F(GtkSuite, JsonCallCarriesArgumentsWindowLabelAndFrameUrl) {
  auto r = suite.run(
      "return await window.__VEDUR_IPC__.invoke('echo', {a: 1, text: 'ä\\u2028z', list: [true, null]});");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["payload"], (json{{"a", 1}, {"text", "ä\u2028z"}, {"list", {true, nullptr}}}));
  EXPECT_EQ(r.value["webview"], "main");
  EXPECT_EQ(r.value["url"], std::string(shell::gtk::kAppOrigin) + "/index.html");
  EXPECT_EQ(r.value["headers"]["origin"], shell::gtk::kAppOrigin);
  // The bridge's own marker of the body kind does not reach the command.
  EXPECT_FALSE(r.value["headers"].contains("vedur-body"));
}

TEST_F(GtkSuite, RawBodyKeepsEveryByteAndThePageHeaders) {
  auto r = suite.run(
      "const body = new Uint8Array(256); for (let i = 0; i < 256; i++) body[i] = i;"
      "const back = await window.__VEDUR_IPC__.invoke('reverse', body,"
      "  {headers: {'X-Token': 'abc def', 'Content-Type': 'application/x-thing'}});"
      "return {isBytes: back instanceof Uint8Array, bytes: Array.from(back)};");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["isBytes"], true);
  json expected = json::array();
  for (int i = 255; i >= 0; --i) expected.push_back(i);
  EXPECT_EQ(r.value["bytes"], expected);
  std::lock_guard lock(suite.mutex);
  ASSERT_EQ(suite.seen.size(), 1u);
  EXPECT_EQ(suite.seen[0].headers.at("x-token"), "abc def");
  EXPECT_EQ(suite.seen[0].headers.at("content-type"), "application/x-thing");
  EXPECT_EQ(std::get<shell::Bytes>(suite.seen[0].payload).size(), 256u);
}

TEST_F(GtkSuite, LargeBinaryAnswerArrivesIntact) {
  auto r = suite.run(
      "const b = await window.__VEDUR_IPC__.invoke('bytes');"
      "let bad = -1; for (let i = 0; i < b.length; i++) {"
      "  if (b[i] !== ((i * 7 + Math.floor(i / 256)) & 255)) { bad = i; break; } }"
      "return {length: b.length, firstBad: bad};");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["length"], 1 << 20);
  EXPECT_EQ(r.value["firstBad"], -1);
}

// A body as large as a clip the page sends to be trimmed (past the 64 MiB the window once took)
// reaches the command whole, and as large an answer reaches the page.
TEST_F(GtkSuite, AClipSizedBodyAndAnswerCrossTheBridge) {
  auto r = suite.run(
      "const n = 70 * 1000 * 1000; const body = new Uint8Array(n);"
      "for (let i = 0; i < n; i += 4093) body[i] = (i / 4093) & 255;"
      "const back = await window.__VEDUR_IPC__.invoke('reverse', body);"
      "let bad = -1; for (let i = 0; i < n; i += 4093) {"
      "  if (back[n - 1 - i] !== ((i / 4093) & 255)) { bad = i; break; } }"
      "return {length: back.length, firstBad: bad};",
      std::chrono::seconds(120));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["length"], 70 * 1000 * 1000);
  EXPECT_EQ(r.value["firstBad"], -1);
  std::lock_guard lock(suite.mutex);
  ASSERT_EQ(suite.seen.size(), 1u);
  EXPECT_EQ(std::get<shell::Bytes>(suite.seen[0].payload).size(), 70u * 1000 * 1000);
  suite.seen.clear();
}

TEST_F(GtkSuite, RejectionsReachThePageVerbatim) {
  struct Row {
    const char* call;
    json expected;
  };
  const Row rows[] = {
      {"invoke('fail')", json{{"code", 7}, {"text", "refused, ünïcode"}}},
      {"invoke('no_such_command', {})", json("Command no_such_command not found")},
      {"invoke('reverse', {notRaw: true})", json("expected a raw body")},
  };
  for (const auto& row : rows) {
    auto r = suite.run(std::string("try { await window.__VEDUR_IPC__.") + row.call +
                       "; return {resolved: true}; } catch (e) { return {rejected: e}; }");
    ASSERT_TRUE(r.ok) << row.call << ": " << r.error;
    EXPECT_EQ(r.value["rejected"], row.expected) << row.call;
  }
}

TEST_F(GtkSuite, AnswerFromAWorkerThreadFinishesOnTheLoop) {
  auto r = suite.run("return await window.__VEDUR_IPC__.invoke('later');");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "from a worker");
}

// The command of the next test: it counts its runs.
std::atomic<int> g_page_call_runs{0};
Result<vedur::shell::Reply> counts_page_call_runs(vedur::shell::Call&) {
  ++g_page_call_runs;
  return vedur::shell::Reply::null();
}

// A page's call that runs off the event loop is a call of the window's application: while the
// application's calls are held (from its exit's request until the exit goes ahead or is kept
// from it) it does not start, however free the threads are; let go, it runs and the page has its
// answer. (Held and let go here, as an exit kept from going ahead does: the suite's application
// stays.)
TEST_F(GtkSuite, APageCallOffTheLoopWaitsWhileTheApplicationsCallsAreHeld) {
  core::Runtime rt(1, 2);  // a lane runs one blocking job at a time
  g_page_call_runs = 0;
  std::atomic<int> arrived{0};
  static const vedur::shell::CommandSpec counted{"counted_call", {}, vedur::shell::Exec::Blocking,
                                                 counts_page_call_runs};
  suite.first_handler = [&rt, &arrived](shell::CommandRequest& r) {
    if (r.name != counted.name) return false;
    vedur::shell::start_command(counted, std::move(r), &rt);
    ++arrived;
    return true;
  };
  struct Unhook {
    ~Unhook() { Suite::get().first_handler = nullptr; }
  } unhook;
  const std::shared_ptr<core::CallGroup> calls = suite.core->handle().calls();
  calls->hold();
  struct LetGo {
    std::shared_ptr<core::CallGroup> calls;
    ~LetGo() { calls->release(); }
  } let_go{calls};
  auto sent = suite.run(
      "window.__heldCall = undefined;"
      "window.__VEDUR_IPC__.invoke('counted_call', {}).then(v => { window.__heldCall = {v}; },"
      "                                                     e => { window.__heldCall = {e}; });"
      "return true;");
  ASSERT_TRUE(sent.ok) << sent.error;
  ASSERT_TRUE(pump_until([&] { return arrived.load() == 1; })) << "the call did not reach the handler";
  // A job behind the call in its lane, which runs one job at a time: had the call not waited,
  // it would have run to its end first.
  std::atomic<int> runs_seen_behind{-1};
  ASSERT_TRUE(rt.run_blocking([&] { runs_seen_behind = g_page_call_runs.load(); }, {}, core::kProgramLane));
  ASSERT_TRUE(pump_until([&] { return runs_seen_behind.load() >= 0; }));
  EXPECT_EQ(runs_seen_behind.load(), 0) << "the call ran while the application's calls were held";
  EXPECT_EQ(rt.blocking_load().queued, 1u);
  calls->release();
  auto answer = suite.wait_for("window.__heldCall");
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value, json({{"v", nullptr}}));
  EXPECT_EQ(g_page_call_runs.load(), 1);
  EXPECT_TRUE(rt.shutdown(test::kPatience));
}

TEST_F(GtkSuite, ChannelMessagesFromAWorkerArriveInOrderWithTheirKinds) {
  auto r = suite.run(
      "const got = [];"
      "const done = new Promise(function (resolve) {"
      "  window.__ch = new window.__VEDUR_IPC__.Channel(function (m) {"
      "    got.push(m instanceof Uint8Array ? Array.from(m) : m); if (got.length === 40) resolve(); });"
      "});"
      "const answer = await window.__VEDUR_IPC__.invoke('stream', {channel: window.__ch, count: 40});"
      "await done; return {answer: answer, got: got};");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["answer"], "sent");
  const json& got = r.value["got"];
  ASSERT_EQ(got.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    if (i % 2 == 0) {
      EXPECT_EQ(got[i], (json{{"i", i}})) << i;
    } else {
      EXPECT_EQ(got[i], (json{i, 255 - i})) << i;
    }
  }
  // The page goes: its channels cannot send any more.
  ASSERT_TRUE(suite.load(std::string(shell::gtk::kAppOrigin) + "/index.html"));
  shell::IpcChannel channel;
  {
    std::lock_guard lock(suite.mutex);
    channel = suite.last_channel;
  }
  EXPECT_FALSE(channel.send(json(1)));
}

TEST_F(GtkSuite, ChannelFetchOfAnUnknownMessageIsRefused) {
  auto r = suite.run(
      "const res = await fetch('vedur-ipc://localhost/__channel', {method: 'POST',"
      "  headers: {'Vedur-Channel': '999', 'Vedur-Index': '0'}});"
      "return {status: res.status, body: await res.json()};");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["status"], 400);
  EXPECT_EQ(r.value["body"], "no such channel message");
}

TEST_F(GtkSuite, EventsReachListenersRegisteredThroughTheEventModule) {
  auto listen = suite.run(
      "window.__events = [];"
      "await window.__VEDUR_IPC__.listen('tick', function (e) { window.__events.push(e.payload); });"
      "return true;");
  ASSERT_TRUE(listen.ok) << listen.error;
  {
    std::lock_guard lock(suite.mutex);
    ASSERT_FALSE(suite.listened.empty());
    EXPECT_EQ(suite.listened.back()["event"], "tick");
  }
  // Emitted from another thread; an event nobody listens to goes nowhere.
  auto app = suite.core->handle();
  std::thread emitter([app] {
    (void)app.emit("tock", json{{"n", 0}});
    (void)app.emit("tick", json{{"n", 1}, {"text", "ü\u2029"}});
    (void)app.emit("tick", json{{"n", 2}});
  });
  emitter.join();
  auto events = suite.wait_for("window.__events.length === 2 ? window.__events : null");
  ASSERT_TRUE(events.ok) << events.error;
  EXPECT_EQ(events.value, (json{{{"n", 1}, {"text", "ü\u2029"}}, {{"n", 2}}}));
}

TEST_F(GtkSuite, ControlSocketBesideTheWindowCarriesCallsAndEvents) {
  std::string path = suite.temp_dir + "/control.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  std::string got;
  auto lines = [&](size_t n) {
    return pump_until([&] {
      char buf[4096];
      ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (r > 0) got.append(buf, static_cast<size_t>(r));
      return static_cast<size_t>(std::count(got.begin(), got.end(), '\n')) >= n;
    });
  };
  ASSERT_TRUE(lines(1));  // hello
  std::string call = "{\"id\":5,\"cmd\":\"echo\",\"args\":{\"k\":\"v\"}}\n";
  ASSERT_EQ(::write(fd, call.data(), call.size()), static_cast<ssize_t>(call.size()));
  ASSERT_TRUE(lines(2));
  (void)suite.core->handle().emit("beside", json{{"n", 1}});
  ASSERT_TRUE(lines(3));
  ::close(fd);
  std::vector<json> parsed;
  size_t start = 0;
  for (size_t end; (end = got.find('\n', start)) != std::string::npos; start = end + 1) {
    parsed.push_back(json::parse(got.substr(start, end - start)));
  }
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed[1]["id"], 5);
  EXPECT_EQ(parsed[1]["value"]["payload"], (json{{"k", "v"}}));
  EXPECT_EQ(parsed[2]["event"], "beside");
  EXPECT_EQ(parsed[2]["payload"], (json{{"n", 1}}));
}

// --- the app scheme ---------------------------------------------------------------------------

TEST_F(GtkSuite, AppSchemeServesThroughTheRegisteredHandler) {
  auto r = suite.run(
      "const out = {};"
      "let res = await fetch('/status'); out.status = [res.status, res.headers.get('X-Test'), await res.text()];"
      "res = await fetch('/late.txt?v=1'); out.late = [res.status, await res.text()];"
      "res = await fetch('/nothing-here'); out.missing = res.status;"
      "try { await fetch('/dropped'); out.dropped = 'answered'; } catch (e) { out.dropped = 'failed'; }"
      "return out;");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["status"], (json{418, "yes", "teapot"}));
  EXPECT_EQ(r.value["late"], (json{200, "late body"}));
  EXPECT_EQ(r.value["missing"], 404);
  // A handler that lets its responder go unanswered fails the request instead of hanging it.
  EXPECT_EQ(r.value["dropped"], "failed");
}

// --- web-view port --------------------------------------------------------------------------

TEST_F(GtkSuite, EveryNewWindowRequestReachesTheHandlerAndNoSecondViewOpens) {
  std::vector<shell::NewWindowRequest> asked;
  auto set = [&](shell::WebView& view) {
    ASSERT_TRUE(view.set_new_window_handler([&](const shell::NewWindowRequest& r) { asked.push_back(r); }));
  };
  ASSERT_TRUE(suite.main->with_web_view(set));
  GList* before = gtk_window_list_toplevels();
  guint toplevels = g_list_length(before);
  g_list_free(before);

  struct Row {
    const char* opened;    // as the page writes it
    const char* received;  // as the engine hands it over
  };
  const Row rows[] = {
      {"https://example.com/a?b=1#c", "https://example.com/a?b=1#c"},
      {"http://example.com/", "http://example.com/"},
      {"https://example.com/x y\"z';$(touch /tmp/pwned)`id`", "https://example.com/x%20y%22z';$(touch%20/tmp/pwned)%60id%60"},
      {"HTTPS://EXAMPLE.COM/Up", "https://example.com/Up"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"vedur://join/42", "vedur://join/42"},
      {"about:blank", "about:blank"},
  };
  for (const auto& row : rows) {
    asked.clear();
    auto r = suite.run(std::string("window.open(") + json(row.opened).dump() + ", '_blank'); return 1;");
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(pump_until([&] { return !asked.empty(); })) << row.opened;
    EXPECT_EQ(asked[0].uri, row.received) << row.opened;
    EXPECT_EQ(asked[0].frame_url, std::string(shell::gtk::kAppOrigin) + "/index.html");
  }
  // A link with a target goes the same way.
  asked.clear();
  auto link = suite.run(
      "const a = document.createElement('a'); a.href = 'https://example.org/link'; a.target = '_blank';"
      "document.body.appendChild(a); a.click(); return 1;");
  ASSERT_TRUE(link.ok) << link.error;
  ASSERT_TRUE(pump_until([&] { return !asked.empty(); }));
  EXPECT_EQ(asked[0].uri, "https://example.org/link");

  pump_for(200ms);
  GList* after = gtk_window_list_toplevels();
  EXPECT_EQ(g_list_length(after), toplevels);
  g_list_free(after);
  EXPECT_EQ(suite.backend->windows().size(), 1u);
  EXPECT_EQ(current_url(), std::string(shell::gtk::kAppOrigin) + "/index.html");
  ASSERT_TRUE(suite.main->with_web_view([](shell::WebView& v) { (void)v.set_new_window_handler(nullptr); }));
}

// The capture rule the program configures: microphone and camera for the app's own top page,
// everything else left to the engine.
shell::PermissionDecision own_top_page_rule(const shell::PermissionRequest& r) {
  bool media = r.kind == shell::PermissionKind::Microphone || r.kind == shell::PermissionKind::Camera;
  if (media && r.top_level && r.origin == shell::gtk::kAppOrigin) return shell::PermissionDecision::Allow;
  return shell::PermissionDecision::Default;
}

TEST_F(GtkSuite, CaptureIsGrantedToTheAppPageAndRefusedToALoopbackHttpPage) {
  std::vector<shell::PermissionRequest> asked;
  ASSERT_TRUE(suite.main->with_web_view([&](shell::WebView& v) {
    ASSERT_TRUE(v.set_permission_handler([&](const shell::PermissionRequest& r) {
      asked.push_back(r);
      return own_top_page_rule(r);
    }));
  }));
  const std::string capture =
      "try { const s = await navigator.mediaDevices.getUserMedia({audio: true, video: true});"
      "  const labels = s.getTracks().map(function (t) { return t.kind + ':' + t.label; }).sort();"
      "  s.getTracks().forEach(function (t) { t.stop(); }); return {granted: labels};"
      "} catch (e) { return {refused: e.name}; }";
  auto own = suite.run(capture);
  ASSERT_TRUE(own.ok) << own.error;
  EXPECT_EQ(own.value["granted"], (json{"audio:Mock audio device 1", "video:Mock video device 1"}));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].kind, shell::PermissionKind::Microphone);
  EXPECT_EQ(asked[1].kind, shell::PermissionKind::Camera);
  EXPECT_EQ(asked[0].origin, shell::gtk::kAppOrigin);

  LoopbackHttp http("<!doctype html><html><body>outside</body></html>");
  ASSERT_TRUE(suite.load(http.url("/page.html")));
  asked.clear();
  auto outside = suite.run(capture);
  ASSERT_TRUE(outside.ok) << outside.error;
  EXPECT_EQ(outside.value["refused"], "NotAllowedError");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].origin, http.url(""));
  EXPECT_EQ(asked[0].frame_url, http.url("/page.html"));
  ASSERT_TRUE(suite.main->with_web_view([](shell::WebView& v) { (void)v.set_permission_handler(nullptr); }));
}

TEST_F(GtkSuite, InspectorAndZoomAndUserAgentReachTheEngine) {
  WebKitSettings* settings = webkit_web_view_get_settings(suite.main->view());
  ASSERT_TRUE(suite.main->with_web_view([&](shell::WebView& v) {
    ASSERT_TRUE(v.set_inspector_enabled(true));
    EXPECT_TRUE(webkit_settings_get_enable_developer_extras(settings));
    ASSERT_TRUE(v.set_inspector_enabled(false));
    EXPECT_FALSE(webkit_settings_get_enable_developer_extras(settings));
    ASSERT_TRUE(v.set_zoom(1.5));
    EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(suite.main->view()), 1.5);
    EXPECT_FALSE(v.set_zoom(0));
    ASSERT_TRUE(v.set_zoom(1));
    ASSERT_TRUE(v.set_user_agent("VedurSuite/1"));
  }));
  auto ua = suite.run("return navigator.userAgent;");
  EXPECT_EQ(ua.value, "VedurSuite/1");
  ASSERT_TRUE(suite.main->with_web_view([](shell::WebView& v) { ASSERT_TRUE(v.set_user_agent("")); }));
}

TEST_F(GtkSuite, DiskCacheClearEmptiesTheEngineDiskCache) {
  // A page the engine keeps in its disk cache.
  LoopbackHttp http("<!doctype html><html><body>cached</body></html>", "Cache-Control: max-age=3600\r\n");
  ASSERT_TRUE(suite.load(http.url("/cached.html")));
  WebKitWebsiteDataManager* manager =
      webkit_web_context_get_website_data_manager(webkit_web_view_get_context(suite.main->view()));
  auto disk_cache_entries = [&] {
    struct Fetch {
      bool done = false;
      guint count = 0;
    } fetch;
    webkit_website_data_manager_fetch(
        manager, WEBKIT_WEBSITE_DATA_DISK_CACHE, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          auto* f = static_cast<Fetch*>(data);
          GList* list = webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), res, nullptr);
          f->count = g_list_length(list);
          g_list_free_full(list, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
          f->done = true;
        },
        &fetch);
    pump_until([&] { return fetch.done; });
    return fetch.count;
  };
  ASSERT_TRUE(pump_until([&] { return disk_cache_entries() > 0; }));
  // Off the page first, so that nothing it still asks for after the clear is stored again.
  ASSERT_TRUE(suite.load("about:blank"));
  ASSERT_TRUE(suite.main->with_web_view([](shell::WebView& v) { ASSERT_TRUE(v.clear_disk_cache()); }));
  bool cleared = pump_until([&] { return disk_cache_entries() == 0; });
  std::string asked;
  for (const auto& line : http.request_lines()) asked += "\n  " + line;
  EXPECT_TRUE(cleared) << "the server was asked for:" << asked;
}

TEST_F(GtkSuite, EachConfigurationStepFailsByTheFaultPlan) {
  struct Row {
    shell::WebViewStep step;
    std::function<Status(shell::WebView&)> call;
  };
  const Row rows[] = {
      {shell::WebViewStep::BrowserProcessId,
       [](shell::WebView& v) -> Status {
         auto pid = v.browser_process_id();
         return pid ? Ok() : Status(tl::unexpected(pid.error()));
       }},
      {shell::WebViewStep::PermissionHandler, [](shell::WebView& v) { return v.set_permission_handler(own_top_page_rule); }},
      {shell::WebViewStep::AcceleratorKeys, [](shell::WebView& v) { return v.set_browser_accelerator_keys(false); }},
      {shell::WebViewStep::NewWindowHandler,
       [](shell::WebView& v) { return v.set_new_window_handler([](const shell::NewWindowRequest&) {}); }},
      {shell::WebViewStep::ClearDiskCache, [](shell::WebView& v) { return v.clear_disk_cache(); }},
      {shell::WebViewStep::Inspector, [](shell::WebView& v) { return v.set_inspector_enabled(true); }},
      {shell::WebViewStep::Zoom, [](shell::WebView& v) { return v.set_zoom(2); }},
      {shell::WebViewStep::UserAgent, [](shell::WebView& v) { return v.set_user_agent("X/1"); }},
  };
  WebKitSettings* settings = webkit_web_view_get_settings(suite.main->view());
  for (const auto& row : rows) {
    std::string name(shell::web_view_fault_name(row.step));
    os::sim::FaultPlan::global().add(os::sim::Fault{name, os::sim::FaultKind::Fail, 0x80070005, "planned refusal"});
    uint64_t clears = suite.main->web_view_port()->disk_cache_clears_started();
    Status outcome = Ok();
    ASSERT_TRUE(suite.main->with_web_view([&](shell::WebView& v) { outcome = row.call(v); }));
    ASSERT_FALSE(outcome) << name;
    EXPECT_NE(outcome.error().find("planned refusal"), std::string::npos) << name << ": " << outcome.error();
    // A refused step changed nothing.
    EXPECT_EQ(suite.main->web_view_port()->disk_cache_clears_started(), clears) << name;
    EXPECT_FALSE(webkit_settings_get_enable_developer_extras(settings)) << name;
    EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(suite.main->view()), 1.0) << name;
    os::sim::FaultPlan::global().clear();
  }
  // Reaching the web view at all can fail too; the function then does not run.
  os::sim::FaultPlan::global().add(os::sim::Fault{"WebView::WithWebView", os::sim::FaultKind::Fail, 1, "no view"});
  bool ran = false;
  EXPECT_FALSE(suite.main->with_web_view([&](shell::WebView&) { ran = true; }));
  EXPECT_FALSE(ran);
  os::sim::FaultPlan::global().clear();
  // An empty answer for the browser process id is 0.
  os::sim::FaultPlan::global().add(os::sim::Fault{"WebView::BrowserProcessId", os::sim::FaultKind::Empty});
  ASSERT_TRUE(suite.main->with_web_view([](shell::WebView& v) {
    auto pid = v.browser_process_id();
    ASSERT_TRUE(pid);
    EXPECT_EQ(*pid, 0u);
  }));
}

// --- the window -------------------------------------------------------------------------------

// A window beside "main", made from the configured spec with another label, page and size.
std::shared_ptr<shell::gtk::GtkShellWindow> extra_window(const char* label, const char* page, int width,
                                                         int height) {
  auto spec = Suite::get().core->context->config.windows.at(0);
  spec.label = label;
  spec.page = page;
  spec.width = width;
  spec.height = height;
  spec.x = 20;
  spec.y = 30;
  auto made = Suite::get().backend->create_window(spec);
  EXPECT_TRUE(made) << made.error();
  if (!made) return nullptr;
  return std::static_pointer_cast<shell::gtk::GtkShellWindow>(*made);
}

TEST_F(GtkSuite, MainWindowIsUndecoratedAtItsConfiguredSizeAndShowsItsBackgroundBeforeThePage) {
  // X11, as the environment did not choose a GDK backend.
  EXPECT_STREQ(std::getenv("GDK_BACKEND"), "x11");
  EXPECT_TRUE(on_x11(suite.main->widget()));
  const auto& spec = suite.core->context->config.windows.at(0);
  auto s = suite.main->state();
  EXPECT_FALSE(s.decorated);
  EXPECT_EQ(s.width, spec.width);
  EXPECT_EQ(s.height, spec.height);
  EXPECT_EQ(spec.width, 1200);
  EXPECT_EQ(spec.height, 800);

  // A second window whose page is held back shows the configured background meanwhile.
  auto win = extra_window("slow", "slow.html", 300, 200);
  ASSERT_TRUE(win);
  std::array<int, 3> seen{-1, -1, -1};
  EXPECT_TRUE(pump_until([&] {
    GdkWindow* gdk = gtk_widget_get_window(win->widget());
    GdkPixbuf* shot = gdk && gdk_window_is_viewable(gdk) ? gdk_pixbuf_get_from_window(gdk, 150, 100, 1, 1) : nullptr;
    if (!shot) return false;
    const guchar* px = gdk_pixbuf_get_pixels(shot);
    seen = {px[0], px[1], px[2]};
    g_object_unref(shot);
    return seen == std::array<int, 3>{0x14, 0x0D, 0x19};
  })) << "the last pixel seen: " << seen[0] << "," << seen[1] << "," << seen[2];
  suite.answer_held();
  suite.backend->destroy_window("slow");
  EXPECT_EQ(suite.backend->windows().size(), 1u);
}

TEST_F(GtkSuite, RoundedCornersAreTheWindowShape) {
  GtkWidget* w = suite.main->widget();
  int width = gtk_widget_get_allocated_width(w), height = gtk_widget_get_allocated_height(w);
  ASSERT_TRUE(suite.main->set_rounded_corners(true));
  gdk_display_sync(gtk_widget_get_display(w));
  for (auto [x, y] : {std::pair{0, 0}, {width - 1, 0}, {0, height - 1}, {width - 1, height - 1}, {1, 1}}) {
    EXPECT_FALSE(shape_holds(w, x, y)) << x << "," << y;
  }
  for (auto [x, y] : {std::pair{width / 2, 0}, {0, height / 2}, {width / 2, height / 2}, {shell::gtk::kCornerRadius, 1}}) {
    EXPECT_TRUE(shape_holds(w, x, y)) << x << "," << y;
  }
  EXPECT_TRUE(suite.main->state().rounded);
  ASSERT_TRUE(suite.main->set_rounded_corners(false));
  gdk_display_sync(gtk_widget_get_display(w));
  EXPECT_TRUE(shape_holds(w, 0, 0));
  EXPECT_TRUE(shape_holds(w, width - 1, height - 1));
}

TEST_F(GtkSuite, WindowIconIsTheNetWmIcon) {
  shell::Icon icon{2, 2, {}};
  // Four pixels, RGBA: red, green, blue, half-transparent white.
  icon.rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
  ASSERT_TRUE(suite.main->set_icon(icon));
  // The property may hold several sizes; the 2x2 one is ours, ARGB per pixel.
  std::vector<uint32_t> ours;
  EXPECT_TRUE(pump_until([&] {
    std::vector<uint32_t> longs = net_wm_icon(suite.main->widget());
    for (size_t i = 0; i + 2 <= longs.size();) {
      const uint32_t iw = longs[i], ih = longs[i + 1];
      if (iw == 2 && ih == 2 && i + 6 <= longs.size()) ours.assign(longs.begin() + long(i) + 2, longs.begin() + long(i) + 6);
      i += 2 + size_t{iw} * ih;
    }
    return !ours.empty();
  })) << "no 2x2 icon in _NET_WM_ICON";
  if (ours.size() == 4) {
    EXPECT_EQ(ours[0], 0xffff0000u);
    EXPECT_EQ(ours[1], 0xff00ff00u);
    EXPECT_EQ(ours[2], 0xff0000ffu);
    EXPECT_EQ((ours[3] >> 24) & 0xff, 128u);
  }
  EXPECT_FALSE(suite.main->set_icon(shell::Icon{3, 3, {1, 2, 3}}));
}

TEST_F(GtkSuite, MovesResizesAndTheCloseButtonReachTheWindowEventHandler) {
  std::vector<std::pair<std::string, shell::WindowEventKind>> events;
  bool keep_open = true;
  suite.core->window_handler = [&](const shell::AppHandle&, shell::Window& w, shell::WindowEvent& e) {
    events.emplace_back(w.label(), e.kind);
    if (e.kind == shell::WindowEventKind::CloseRequested) e.prevent_close = keep_open;
  };
  auto w = extra_window("events", "index.html", 200, 100);
  ASSERT_TRUE(w);
  auto* widget = w->widget();
  pump_for(300ms);
  auto saw = [&](shell::WindowEventKind kind) {
    for (auto& [label, k] : events) {
      if (label == "events" && k == kind) return true;
    }
    return false;
  };
  events.clear();
  ASSERT_TRUE(w->set_position(120, 140));
  EXPECT_TRUE(pump_until([&] { return saw(shell::WindowEventKind::Moved); }));
  EXPECT_EQ(w->state().x, 120);
  EXPECT_EQ(w->state().y, 140);
  ASSERT_TRUE(w->set_size(320, 180));
  EXPECT_TRUE(pump_until([&] { return saw(shell::WindowEventKind::Resized); }));
  EXPECT_EQ(w->state().width, 320);
  EXPECT_FALSE(w->set_size(0, 10));

  // The close button as the window manager presses it: the handler keeps the window.
  events.clear();
  gtk_window_close(GTK_WINDOW(widget));
  ASSERT_TRUE(pump_until([&] { return saw(shell::WindowEventKind::CloseRequested); }));
  pump_for(100ms);
  EXPECT_NE(suite.backend->window("events"), nullptr);
  EXPECT_TRUE(w->state().visible);
  // Now it lets the window go: closed, destroyed, and its calls fail from then on.
  keep_open = false;
  events.clear();
  ASSERT_TRUE(w->close());
  ASSERT_TRUE(pump_until([&] { return saw(shell::WindowEventKind::Destroyed); }));
  EXPECT_EQ(events.front().second, shell::WindowEventKind::CloseRequested);
  EXPECT_EQ(suite.backend->window("events"), nullptr);
  EXPECT_FALSE(w->show());
  EXPECT_FALSE(w->with_web_view([](shell::WebView&) {}));
  suite.core->window_handler = nullptr;
  EXPECT_EQ(suite.backend->windows().size(), 1u);
}

// A window action over the control socket is answered with the window's state once the X server
// has applied it (a resize, a move), and a close the handler lets go is answered closed.
TEST_F(GtkSuite, ControlSocketWindowActionsAnswerTheStateOnceApplied) {
  bool keep_open = true;
  suite.core->window_handler = [&](const shell::AppHandle&, shell::Window&, shell::WindowEvent& e) {
    if (e.kind == shell::WindowEventKind::CloseRequested) e.prevent_close = keep_open;
  };
  auto w = extra_window("acted", "index.html", 200, 100);
  ASSERT_TRUE(w);
  ASSERT_TRUE(pump_until([&] { return w->state().width == 200 && w->state().visible; }));
  const std::string path = suite.temp_dir + "/control.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  std::string got;
  // The answer to the line with `id`, the loop running meanwhile.
  auto answer = [&](int id) -> json {
    json found;
    EXPECT_TRUE(pump_until([&] {
      char buf[4096];
      ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (r > 0) got.append(buf, static_cast<size_t>(r));
      for (size_t nl; (nl = got.find('\n')) != std::string::npos;) {
        json line = json::parse(got.substr(0, nl), nullptr, false);
        got.erase(0, nl + 1);
        if (line.is_object() && line.value("id", json()) == id) found = line;
      }
      return !found.is_null();
    })) << id;
    return found;
  };
  auto act = [&](json message) {
    message["op"] = "window";
    message["label"] = "acted";
    const std::string text = message.dump() + "\n";
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return answer(message["id"].get<int>());
  };
  json resized = act({{"id", 1}, {"action", "resize"}, {"width", 320}, {"height", 180}});
  EXPECT_EQ(resized["value"]["width"], 320) << resized.dump();
  EXPECT_EQ(resized["value"]["height"], 180) << resized.dump();
  json moved = act({{"id", 2}, {"action", "move"}, {"x", 130}, {"y", 150}});
  EXPECT_EQ(moved["value"]["x"], 130) << moved.dump();
  EXPECT_EQ(moved["value"]["y"], 150) << moved.dump();
  keep_open = false;
  json closed = act({{"id", 3}, {"action", "close"}});
  EXPECT_EQ(closed["value"], (json{{"label", "acted"}, {"closed", true}})) << closed.dump();
  EXPECT_EQ(suite.backend->window("acted"), nullptr);
  ::close(fd);
  suite.core->window_handler = nullptr;
}

// The toolkit dialog now open with this title.
GtkWidget* open_dialog(const std::string& title) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    const char* t = gtk_window_get_title(GTK_WINDOW(w));
    if (GTK_IS_DIALOG(w) && gtk_widget_get_visible(w) && t && title == t) found = w;
  }
  g_list_free(all);
  return found;
}

TEST_F(GtkSuite, MessageDialogAnswersOnceWithTheChosenButton) {
  struct Row {
    shell::DialogButtons buttons;
    int response;
    bool accepted;
  };
  const Row rows[] = {
      {shell::DialogButtons::OkCancel, GTK_RESPONSE_OK, true},
      {shell::DialogButtons::OkCancel, GTK_RESPONSE_CANCEL, false},
      {shell::DialogButtons::YesNo, GTK_RESPONSE_YES, true},
      {shell::DialogButtons::YesNo, GTK_RESPONSE_NO, false},
      {shell::DialogButtons::Ok, GTK_RESPONSE_DELETE_EVENT, false},
  };
  for (const auto& row : rows) {
    int calls = 0;
    bool accepted = !row.accepted;
    suite.backend->show_message_dialog(
        shell::MessageDialogSpec{"Suite question", "Go on?", shell::DialogLevel::Warning, row.buttons, "main"},
        [&](bool a) {
          ++calls;
          accepted = a;
        });
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(pump_until([&] { return (dialog = open_dialog("Suite question")) != nullptr; }));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(suite.main->widget()));
    gtk_dialog_response(GTK_DIALOG(dialog), row.response);
    EXPECT_TRUE(pump_until([&] { return calls > 0; })) << row.response;
    pump_for(50ms);  // and only once
    EXPECT_EQ(calls, 1) << row.response;
    EXPECT_EQ(accepted, row.accepted) << row.response;
    EXPECT_EQ(open_dialog("Suite question"), nullptr);
  }
}

TEST_F(GtkSuite, FileDialogCancelledAnswersNone) {
  int calls = 0;
  std::optional<std::vector<std::string>> paths = std::vector<std::string>{"x"};
  suite.backend->show_file_dialog(shell::FileDialogSpec{"Suite files", false, true, suite.temp_dir, {{"Text", {"txt"}}}, ""},
                                  [&](std::optional<std::vector<std::string>> p) {
                                    ++calls;
                                    paths = std::move(p);
                                  });
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(pump_until([&] { return (dialog = open_dialog("Suite files")) != nullptr; }));
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog)));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  EXPECT_TRUE(pump_until([&] { return calls > 0; }));
  pump_for(50ms);  // and only once
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(paths);
}

TEST_F(GtkSuite, TheDesktopsThemeComesFromTheGtkSettingsAndGtkTheme) {
  GtkSettings* settings = gtk_settings_get_default();
  ASSERT_NE(settings, nullptr);
  gchar* saved_name = nullptr;
  gboolean saved_dark = FALSE;
  g_object_get(settings, "gtk-theme-name", &saved_name, "gtk-application-prefer-dark-theme", &saved_dark, nullptr);
  const char* env = std::getenv("GTK_THEME");
  const std::optional<std::string> saved_env = env ? std::optional<std::string>(env) : std::nullopt;
  struct Row {
    const char* theme_name;
    gboolean prefer_dark;
    const char* gtk_theme;  // the environment's GTK_THEME, or none
    const char* want;
  };
  const Row rows[] = {
      {"Adwaita", FALSE, nullptr, "light"},
      {"Adwaita", TRUE, nullptr, "dark"},
      {"HighContrast", FALSE, nullptr, "light"},
      {"Adwaita-dark", FALSE, nullptr, "dark"},
      {"Adwaita-Dark", FALSE, nullptr, "dark"},
      {"Darkness", FALSE, nullptr, "light"},
      {"Adwaita", FALSE, "Adwaita:dark", "dark"},
      {"Adwaita", FALSE, "Adwaita-dark", "dark"},
      {"Adwaita", TRUE, "Adwaita", "light"},  // the environment's choice wins over the settings
  };
  for (const auto& row : rows) {
    if (row.gtk_theme) {
      ::setenv("GTK_THEME", row.gtk_theme, 1);
    } else {
      ::unsetenv("GTK_THEME");
    }
    g_object_set(settings, "gtk-theme-name", row.theme_name, "gtk-application-prefer-dark-theme", row.prefer_dark,
                 nullptr);
    EXPECT_EQ(suite.backend->theme(), std::optional<std::string>(row.want))
        << row.theme_name << " " << row.prefer_dark << " " << (row.gtk_theme ? row.gtk_theme : "-");
  }
  if (saved_env) {
    ::setenv("GTK_THEME", saved_env->c_str(), 1);
  } else {
    ::unsetenv("GTK_THEME");
  }
  g_object_set(settings, "gtk-theme-name", saved_name, "gtk-application-prefer-dark-theme", saved_dark, nullptr);
  g_free(saved_name);
}

TEST_F(GtkSuite, ThePointerAndAWindowsInputStateAreReadFromTheDesktop) {
  GdkDisplay* display = gtk_widget_get_display(suite.main->widget());
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  ASSERT_NE(pointer, nullptr);
  GdkScreen* screen = gdk_display_get_default_screen(display);
  for (auto [x, y] : {std::pair{123, 45}, std::pair{1000, 700}}) {
    gdk_device_warp(pointer, screen, x, y);
    gdk_display_sync(display);
    auto at = suite.backend->pointer_position();
    ASSERT_TRUE(at) << at.error();
    EXPECT_EQ(at->x, x);
    EXPECT_EQ(at->y, y);
  }
  EXPECT_TRUE(suite.main->state().enabled);
  gtk_widget_set_sensitive(suite.main->widget(), FALSE);
  EXPECT_FALSE(suite.main->state().enabled);
  gtk_widget_set_sensitive(suite.main->widget(), TRUE);
  EXPECT_TRUE(suite.main->state().enabled);
}

TEST_F(GtkSuite, WindowCallsOffTheLoopThreadBreakTheContract) {
  std::vector<std::string> broken;
  shell::set_thread_contract_handler([&](std::string_view call) { broken.emplace_back(call); });
  std::thread off([&] {
    (void)suite.main->state();
    (void)suite.main->show();
    (void)suite.main->with_web_view([](shell::WebView&) {});
  });
  off.join();
  shell::set_thread_contract_handler(nullptr);
  EXPECT_EQ(broken, (std::vector<std::string>{"Window::state", "Window::show", "Window::with_web_view"}));
}

}  // namespace
}  // namespace vedur::gtk_test
