// The IPC bridge's wire without the engine: which frame called, the command of a path, the
// payload of a body and the responses that carry answers.

#include "os/shell/gtk/ipc_bridge.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vedur::os::shell::gtk {
namespace {

using nlohmann::json;

TEST(IpcBridge, CallingFrameUrlTrustsTheRefererOnlyWithinTheOrigin) {
  struct Row {
    const char* origin;
    const char* referer;
    const char* expected;
  };
  const Row rows[] = {
      {"vedur-app://localhost", "vedur-app://localhost/index.html?x=1", "vedur-app://localhost/index.html?x=1"},
      // A referer of another origin (or one that only starts like it) is not the caller's URL.
      {"https://evil.example", "vedur-app://localhost/index.html", "https://evil.example/"},
      {"vedur-app://localhost", "vedur-app://localhost.evil.example/page", "vedur-app://localhost/"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/a/b", "http://127.0.0.1:8080/a/b"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8081/a", "http://127.0.0.1:8080/"},
      {"vedur-app://localhost", "", "vedur-app://localhost/"},
      {"null", "vedur-app://localhost/index.html", ""},
      {"", "", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(calling_frame_url(row.origin, row.referer), row.expected) << row.origin << " " << row.referer;
  }
  EXPECT_EQ(origin_of("https://a.example:8443/x?y#z"), "https://a.example:8443");
  EXPECT_EQ(origin_of("vedur-app://localhost"), "vedur-app://localhost");
  EXPECT_EQ(origin_of("about:blank"), "");
}

TEST(IpcBridge, CommandNamesArePercentDecodedAndBrokenOnesRefused) {
  EXPECT_EQ(command_of_path("/plugin%3Aevent%7Clisten").value(), "plugin:event|listen");
  EXPECT_EQ(command_of_path("/get_targets").value(), "get_targets");
  EXPECT_EQ(command_of_path("/%C3%BC").value(), "\xC3\xBC");
  for (const char* bad : {"/", "", "/%", "/%4", "/%zz", "/a%00b"}) {
    EXPECT_FALSE(command_of_path(bad)) << bad;
  }
}

TEST(IpcBridge, BodyKindDecidesBetweenJsonAndRawBytes) {
  Bytes json_body{'{', '"', 'a', '"', ':', '1', '}'};
  auto parsed = payload_of(Headers{{"vedur-body", "json"}}, json_body);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<json>(*parsed), (json{{"a", 1}}));
  // The same bytes without the marker stay bytes, whatever the content type says.
  auto raw = payload_of(Headers{{"content-type", "application/json"}}, json_body);
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::get<Bytes>(*raw), json_body);
  EXPECT_FALSE(payload_of(Headers{{"vedur-body", "json"}}, Bytes{'{'}));
  EXPECT_FALSE(payload_of(Headers{{"vedur-body", "json"}}, Bytes{'1', ' ', '2'}));
}

TEST(IpcBridge, AnswersBecomeResponsesTheCallingOriginMayRead) {
  auto ok = response_of(Answer{Answer::Kind::Json, "{\"a\":1}", {}}, "vedur-app://localhost");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(std::string(ok.body.begin(), ok.body.end()), "{\"a\":1}");
  auto rejected = response_of(Answer{Answer::Kind::Reject, "\"no\"", {}}, "vedur-app://localhost");
  EXPECT_EQ(rejected.status, 400);
  auto bytes = response_of(ChannelMessage{Bytes{0, 255}}, "");
  EXPECT_EQ(bytes.body, (Bytes{0, 255}));
  auto header = [](const SchemeResponse& r, const std::string& name) {
    for (auto& [n, v] : r.headers) {
      if (n == name) return v;
    }
    return std::string("(none)");
  };
  EXPECT_EQ(header(ok, "Access-Control-Allow-Origin"), "vedur-app://localhost");
  EXPECT_EQ(header(rejected, "Content-Type"), "application/json");
  EXPECT_EQ(header(bytes, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(header(bytes, "Access-Control-Allow-Origin"), "*");
}

TEST(IpcBridge, EventScriptCarriesNameAndPayloadAsJson) {
  EXPECT_EQ(event_script("a\"b", "{\"x\":1}"),
            "window.__VEDUR_IPC__&&window.__VEDUR_IPC__.__event(\"a\\\"b\",{\"x\":1});");
  EXPECT_EQ(channel_notice_script(3, 7), "window.__VEDUR_IPC__&&window.__VEDUR_IPC__.__channel(3,7);");
}

}  // namespace
}  // namespace vedur::os::shell::gtk
