// The permission tables with the real web engine: the engine tells which frame calls, so a page
// served over loopback HTTP, and a frame of such a page inside our own page, are refused every key
// of the table, the program's own commands and the channel fetch, while our page beside them is
// answered.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "context/permissions.h"
#include "os/shell/gtk/harness.h"
#include "shell/permission_gate.h"

namespace vedur::gtk_test {
namespace {

namespace shell = os::shell;

// A script body that calls every key of `keys` and answers {key: rejection or "ran"}, then the
// channel fetch's status and body under "__channel".
std::string call_every_key(const json& keys) {
  return "const keys = " + keys.dump() + ";"
         "const out = {};"
         "for (const k of keys) {"
         "  try { await window.__VEDUR_IPC__.invoke(k, {}); out[k] = 'ran'; }"
         "  catch (e) { out[k] = e; }"
         "}"
         "const res = await fetch('vedur-ipc://localhost/__channel', {method: 'POST',"
         "  headers: {'Vedur-Channel': '1', 'Vedur-Index': '0'}});"
         "out.__channel = [res.status, await res.json()];"
         "return out;";
}

json keys_to_try() {
  json keys = json::array();
  for (const auto& [key, grants] : context::build_allowed_commands()) keys.push_back(key);
  keys.push_back("echo");  // one of the program's own commands in this suite
  keys.push_back("plugin:window|set_title");
  return keys;
}

void expect_all_refused(const json& out, const json& keys) {
  ASSERT_TRUE(out.is_object()) << out.dump();
  for (const auto& key : keys) {
    std::string k = key.get<std::string>();
    EXPECT_EQ(out.value(k, json()), fmt::format("Command {} not allowed by ACL", k));
  }
  EXPECT_EQ(out.value("__channel", json()), (json{400, "Command __channel not allowed by ACL"}));
}

class GtkAcl : public ::testing::Test {
 protected:
  Suite& suite = Suite::get();
  void SetUp() override {
    std::string index = std::string(shell::gtk::kAppOrigin) + "/index.html";
    const char* uri = webkit_web_view_get_uri(suite.main->view());
    if (!uri || uri != index) {
      ASSERT_TRUE(suite.load(index));
    }
    suite.core->gate = vedur::shell::make_permission_gate(*suite.core);
    std::lock_guard lock(suite.mutex);
    suite.seen.clear();
  }
  void TearDown() override { suite.core->gate.reset(); }
  size_t calls_seen() {
    std::lock_guard lock(suite.mutex);
    return suite.seen.size();
  }
};

TEST_F(GtkAcl, ALoopbackHttpPageIsRefusedEveryKeyItsOwnCommandsAndChannelData) {
  LoopbackHttp http("<!doctype html><html><body>outside</body></html>");
  ASSERT_TRUE(suite.load(http.url("/")));
  json keys = keys_to_try();
  auto out = suite.run(call_every_key(keys));
  ASSERT_TRUE(out.ok) << out.error;
  expect_all_refused(out.value, keys);
  EXPECT_EQ(calls_seen(), 0u) << "a refused call reached a handler";
}

TEST_F(GtkAcl, AForeignFrameInsideOurPageIsRefusedWhileOurPageIsAnswered) {
  json keys = keys_to_try();
  LoopbackHttp http("<!doctype html><script>(async function () {" + call_every_key(keys) +
                    "})().then(function (out) { parent.postMessage({acl: out}, '*'); },"
                    "function (e) { parent.postMessage({acl: String(e)}, '*'); });</script>");
  suite.pages["/acl.html"] = Suite::Page{
      "text/html",
      "<!doctype html><html><head><script>"
      "window.addEventListener('message', function (e) { if (e.data && e.data.acl) window.__acl = e.data.acl; });"
      "</script></head><body><iframe src=\"" + http.url("/frame.html") + "\"></iframe></body></html>"};
  ASSERT_TRUE(suite.load(std::string(shell::gtk::kAppOrigin) + "/acl.html"));
  auto out = suite.wait_for("window.__acl");
  suite.pages.erase("/acl.html");
  ASSERT_TRUE(out.ok) << out.error;
  expect_all_refused(out.value, keys);
  EXPECT_EQ(calls_seen(), 0u) << "a refused call reached a handler";

  // Our page itself: its own commands run and the table's keys pass the gate.
  auto own = suite.run(
      "const echo = await window.__VEDUR_IPC__.invoke('echo', {n: 1});"
      "let listen = 'ran';"
      "try { await window.__VEDUR_IPC__.invoke('plugin:event|listen', {event: 'x', handler: 1}); }"
      "catch (e) { listen = e; }"
      "let title = 'ran';"
      "try { await window.__VEDUR_IPC__.invoke('plugin:window|set_title', {title: 'x'}); }"
      "catch (e) { title = e; }"
      "return {echo: echo.payload, listen: listen, title: title};");
  ASSERT_TRUE(own.ok) << own.error;
  EXPECT_EQ(own.value["echo"], (json{{"n", 1}}));
  EXPECT_EQ(own.value["listen"], "ran");
  EXPECT_EQ(own.value["title"], "Command plugin:window|set_title not allowed by ACL");
}

}  // namespace
}  // namespace vedur::gtk_test
