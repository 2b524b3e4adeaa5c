// The facilities' page scripts, run by a real JavaScript engine (node) against a small stand-in
// of the page: the IPC object records its calls, clicks are dispatched to the script's
// listener.

#include "os/shell/plugins/page_scripts.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

using namespace vedur::os::shell::plugins;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kHarness = R"JS(
'use strict';
const calls = [];
const listeners = {};
globalThis.HTMLAnchorElement = class { constructor(href, target) { this.href = href; this.target = target || ''; } };
globalThis.window = {
  __VEDUR_IPC__: { invoke: function (cmd, args) { calls.push([cmd, args]); return Promise.resolve(true); } },
  addEventListener: function (type, fn) { listeners[type] = fn; },
  alert: function () { throw new Error('the page alert ran'); },
  confirm: function () { throw new Error('the page confirm ran'); },
};
globalThis.document = { baseURI: 'vedur://localhost/index.html' };
for (const script of SCRIPTS) (0, eval)(script);

function click(c) {
  const anchor = c.href === undefined ? null : new HTMLAnchorElement(c.href, c.target);
  const path = c.nested ? [{}, anchor, {}] : (anchor ? [anchor] : [{}]);
  if (c.outer) path.push(new HTMLAnchorElement(c.outer, '_blank'));
  const e = Object.assign({ button: 0, altKey: false, metaKey: false, ctrlKey: false, shiftKey: false,
                            defaultPrevented: false }, c.event || {});
  e.composedPath = function () { return path; };
  e.preventDefault = function () { e.defaultPrevented = true; e.taken = true; };
  const before = calls.length;
  listeners.click(e);
  return { taken: !!e.taken, call: calls.length > before ? calls[calls.length - 1] : null };
}

(async function () {
  const out = { clicks: CLICKS.map(click) };
  calls.length = 0;
  out.alert = window.alert('hello') === undefined;
  out.confirm = await window.confirm('sure?');
  out.dialogCalls = calls.slice();
  process.stdout.write(JSON.stringify(out));
})();
)JS";

std::string run_node(const std::string& program) {
  fs::path file = fs::temp_directory_path() / fmt::format("vedur-page-scripts-{}.js", ::getpid());
  std::ofstream(file) << program;
  std::string out;
  if (FILE* p = ::popen(("node '" + file.string() + "' 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  fs::remove(file);
  return out;
}

}  // namespace

TEST(FacilityPageScripts, LinkClicksAndDialogsGoToTheirCommands) {
  struct Click {
    json click;
    const char* opened;  // the URL handed to the opener, or null when the click stays the page's
  };
  const Click clicks[] = {
      {{{"href", "https://example.test/a"}, {"target", "_blank"}}, "https://example.test/a"},
      {{{"href", "https://example.test/a"}}, nullptr},
      {{{"href", "http://example.test/"}, {"event", {{"ctrlKey", true}}}}, "http://example.test/"},
      {{{"href", "mailto:a@example.test"}, {"event", {{"shiftKey", true}}}}, "mailto:a@example.test"},
      {{{"href", "tel:+3541234567"}, {"target", "_blank"}}, "tel:+3541234567"},
      {{{"href", "https://example.test/"}, {"target", "_blank"}, {"event", {{"altKey", true}}}}, nullptr},
      {{{"href", "https://example.test/"}, {"target", "_blank"}, {"event", {{"metaKey", true}}}}, nullptr},
      {{{"href", "https://example.test/"}, {"target", "_blank"}, {"event", {{"button", 1}}}}, nullptr},
      {{{"href", "https://example.test/"}, {"target", "_blank"}, {"event", {{"defaultPrevented", true}}}}, nullptr},
      {{{"href", "vedur://invite/1"}, {"target", "_blank"}}, nullptr},
      {{{"href", "file:///etc/passwd"}, {"target", "_blank"}}, nullptr},
      {{{"href", "javascript:alert(1)"}, {"target", "_blank"}}, nullptr},
      {{{"href", "https://example.test/in"}, {"target", "_blank"}, {"nested", true}}, "https://example.test/in"},
      {json::object(), nullptr},  // not on a link
      // The nearest anchor decides: one without an address inside a link leaves the click alone.
      {{{"href", ""}, {"target", "_blank"}, {"outer", "https://example.test/outer"}}, nullptr},
  };
  json list = json::array();
  for (const auto& c : clicks) list.push_back(c.click);
  json scripts = json::array();
  for (auto s : facility_page_scripts()) scripts.push_back(std::string(s));
  std::string program = "const SCRIPTS = " + scripts.dump() + ";\nconst CLICKS = " + list.dump() + ";\n" + kHarness;
  std::string out = run_node(program);
  json result = json::parse(out, nullptr, false);
  ASSERT_FALSE(result.is_discarded()) << out;

  ASSERT_EQ(result["clicks"].size(), std::size(clicks));
  for (size_t i = 0; i < std::size(clicks); ++i) {
    const json& got = result["clicks"][i];
    if (clicks[i].opened) {
      EXPECT_TRUE(got["taken"].get<bool>()) << clicks[i].click;
      EXPECT_EQ(got["call"], json::array({"plugin:opener|open_url", {{"url", clicks[i].opened}}})) << clicks[i].click;
    } else {
      EXPECT_FALSE(got["taken"].get<bool>()) << clicks[i].click;
      EXPECT_TRUE(got["call"].is_null()) << clicks[i].click;
    }
  }
  EXPECT_EQ(result["alert"], true);
  EXPECT_EQ(result["confirm"], true);
  EXPECT_EQ(result["dialogCalls"],
            json::parse(R"([["plugin:dialog|message",{"message":"hello","kind":"info","buttons":"ok"}],)"
                        R"(["plugin:dialog|message",{"message":"sure?","kind":"info","buttons":"okCancel"}]])"));
}
