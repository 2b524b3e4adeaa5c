// The IPC bridge's wire without the engine: which frame called, the command of a path, the
// payload of a body and the responses that carry answers.

#include "os/shell/gtk/ipc_bridge.h"

#include <gio/gio.h>

#include <memory>

#include "os/shell/gtk/backend.h"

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

  // A byte answer's bytes and what keeps their memory counted move into the response.
  auto held = std::make_shared<int>(0);
  auto carried = response_of(Answer{Answer::Kind::Bytes, {}, Bytes(3, 7), held}, "");
  EXPECT_EQ(carried.body, Bytes(3, 7));
  EXPECT_EQ(carried.hold, held);
  EXPECT_EQ(held.use_count(), 2);
}

// The request body as the engine's stream gives it: whole up to the limit, refused past it, at
// once when its announced length passes it.
TEST(IpcBridge, RequestBodiesAreReadWholeUpToTheLimit) {
  struct Row {
    const char* name;
    std::vector<size_t> chunks;
    size_t limit;
    size_t announced;
    bool whole;
  };
  const Row rows[] = {
      {"no body", {}, 10, 0, true},
      {"one chunk at the limit", {10}, 10, 0, true},
      {"chunks adding up to the limit", {3, 3, 4}, 10, 10, true},
      {"many chunks past an announced length", {300'000, 300'000, 300'000}, 1'000'000, 100, true},
      {"one byte past the limit", {6, 5}, 10, 0, false},
      {"announced past the limit", {1}, 10, 11, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    GInputStream* in = g_memory_input_stream_new();
    Bytes sent;
    for (size_t size : r.chunks) {
      Bytes chunk(size);
      for (size_t i = 0; i < size; ++i) chunk[i] = static_cast<uint8_t>(sent.size() + i);
      sent.insert(sent.end(), chunk.begin(), chunk.end());
      g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(in), g_bytes_new(chunk.data(), chunk.size()));
    }
    auto body = read_request_body(in, r.limit, r.announced);
    g_object_unref(in);
    if (r.whole) {
      ASSERT_TRUE(body) << body.error();
      EXPECT_EQ(*body, sent);
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error(), "the body is larger than " + std::to_string(r.limit) + " bytes");
    }
  }
}

TEST(IpcBridge, EventScriptCarriesNameAndPayloadAsJson) {
  EXPECT_EQ(event_script("a\"b", "{\"x\":1}"),
            "window.__VEDUR_IPC__&&window.__VEDUR_IPC__.__event(\"a\\\"b\",{\"x\":1});");
  EXPECT_EQ(channel_notice_script(3, 7), "window.__VEDUR_IPC__&&window.__VEDUR_IPC__.__channel(3,7);");
}

}  // namespace
}  // namespace vedur::os::shell::gtk
