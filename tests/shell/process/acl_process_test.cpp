// The permission tables in the real program, over its control socket: a connection is our own
// page of window "main" until it declares another page ("op":"page"); a remote page is refused
// every key of the table and every one of the program's own commands and hears no event, while
// a local connection beside it runs them and hears every event.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "context/permissions.h"
#include "vedur_process.h"

using namespace vedur::testing;
using nlohmann::json;

namespace {

std::string acl_text(const std::string& key) { return fmt::format("Command {} not allowed by ACL", key); }

json acl_rejection(const json& reply) {
  EXPECT_EQ(reply.value("type", ""), "reject") << reply.dump();
  return reply.value("error", json());
}

}  // namespace

TEST(VedurPermissions, ALocalConnectionRunsTheTableAndItsOwnCommandsAndNothingElse) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient client(home.control_socket());
  EXPECT_EQ(value(client.call("plugin:window|minimize")), nullptr);
  EXPECT_EQ(value(client.call("plugin:window|is_minimized")), true);
  EXPECT_EQ(value(client.call("plugin:app|version")), "8.18.3");
  EXPECT_EQ(value(client.call("take_launch_url")), nullptr);
  // Keys the table lacks, and keys that differ from one only in case.
  for (const char* key : {"plugin:window|set_title", "plugin:dialog|message", "plugin:deep-link|get_current",
                          "plugin:log|log", "plugin:window-state|filename", "plugin:Window|minimize",
                          "plugin:window"}) {
    EXPECT_EQ(acl_rejection(client.call(key, {{"title", "x"}, {"message", "x"}})), acl_text(key));
  }
  // Admitted modules this build does not have yet say so.
  for (const char* key : {"plugin:image|new", "plugin:menu|popup", "plugin:tray|set_tooltip", "plugin:resources|close"}) {
    EXPECT_EQ(acl_rejection(client.call(key)), fmt::format("{} is not available in this build yet", key));
  }
  // The path module over the shell's resolver.
  EXPECT_EQ(value(client.call("plugin:path|resolve_directory", {{"directory", "$DOWNLOAD"}, {"path", "a/../b.txt"}})),
            (home.root / "home" / "Downloads" / "b.txt").string());
  EXPECT_EQ(value(client.call("plugin:path|extname", {{"path", "/x/clip.mp4"}})), "mp4");
  // The window stayed as the refused calls found it.
  EXPECT_EQ(value(client.call("plugin:window|title")), "Vedur");
  EXPECT_EQ(value(client.call("quit_now")), nullptr);
  EXPECT_EQ(vedur.wait(), 0);
}

TEST(VedurPermissions, EveryAdmittedKeyAnswersAndThoseWithoutAValueHereSayWhy) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient client(home.control_socket());
  const auto replies = call_admitted_keys(client);
  ASSERT_EQ(replies.size(), 112u);
  expect_admitted_keys_answer(replies);
  // What this desktop tells: this build's package kind, a window that takes input, no theme and
  // no pointer in the headless desktop.
  EXPECT_EQ(value(replies.at("plugin:app|bundle_type")), "exe");
  EXPECT_EQ(value(replies.at("plugin:window|is_enabled")), true);
  EXPECT_EQ(value(replies.at("plugin:window|theme")), nullptr);
  EXPECT_EQ(acl_rejection(replies.at("plugin:window|cursor_position")), "this desktop has no pointer");
  EXPECT_EQ(value(client.call("quit_now")), nullptr);
  EXPECT_EQ(vedur.wait(), 0);
}

TEST(VedurPermissions, ARemotePageIsRefusedEverythingAndHearsNothingWhileALocalOneBesideItDoes) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient local(home.control_socket());
  ControlClient remote(home.control_socket());
  EXPECT_EQ(value(remote.op("page", {{"url", "https://evil.example/page"}})),
            (json{{"url", "https://evil.example/page"}, {"label", "main"}}));
  // Until its answer the connection was a local page and heard the start-up's log lines.
  const size_t log_heard_while_local = remote.events_so_far("log://log").size();

  auto table = vedur::context::build_allowed_commands();
  ASSERT_EQ(table.size(), 115u);
  for (const auto& [key, grants] : table) {
    EXPECT_EQ(acl_rejection(remote.call(key)), acl_text(key)) << key;
  }
  for (const char* own : {"take_launch_url", "frontend_log", "quit_now", "list_capture_targets"}) {
    EXPECT_EQ(acl_rejection(remote.call(own, {{"level", "info"}, {"message", "from afar"}})), acl_text(own));
  }
  // The remote page's "plugin:process|exit" did not end the program, nor "quit_now".
  EXPECT_EQ(value(local.call("plugin:window|is_visible")), true);

  // An event the local page makes reaches the local connection; the remote one gets none, even
  // after it asked to listen (refused too).
  EXPECT_EQ(acl_rejection(remote.call("plugin:event|listen", {{"event", "page-said"}, {"handler", 1}})),
            acl_text("plugin:event|listen"));
  EXPECT_EQ(value(local.call("plugin:event|emit", {{"event", "page-said"}, {"payload", 7}})), nullptr);
  ASSERT_TRUE(local.event("page-said"));
  // Anything queued for the remote connection by then comes before this answer.
  EXPECT_EQ(acl_rejection(remote.call("plugin:app|name")), acl_text("plugin:app|name"));
  EXPECT_TRUE(remote.events_so_far("page-said").empty());
  EXPECT_EQ(remote.events_so_far("log://log").size(), log_heard_while_local);

  // Declaring our own page again gives the connection back what a local page has.
  EXPECT_EQ(value(remote.op("page", {{"url", "vedur-app://localhost/index.html"}})),
            (json{{"url", "vedur-app://localhost/index.html"}, {"label", "main"}}));
  EXPECT_EQ(value(remote.call("plugin:app|name")), "Vedur");
  EXPECT_EQ(value(local.call("plugin:event|emit", {{"event", "page-said"}, {"payload", 8}})), nullptr);
  auto heard = remote.event("page-said");
  ASSERT_TRUE(heard);
  EXPECT_EQ((*heard)["payload"], 8);

  EXPECT_EQ(value(local.call("quit_now")), nullptr);
  EXPECT_EQ(vedur.wait(), 0);
}

TEST(VedurPermissions, PagesThatAreNotOursOrNotOfWindowMainAreTold) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient client(home.control_socket());
  struct Row {
    json page;
    std::string key;
    json outcome;  // the answer's value, or {"error": text}
  };
  const Row rows[] = {
      {{{"url", "null"}}, "plugin:app|name", {{"error", acl_text("plugin:app|name")}}},
      {{{"url", "data:text/html,x"}}, "take_launch_url", {{"error", acl_text("take_launch_url")}}},
      {{{"url", "file:///tmp/index.html"}}, "plugin:app|name", {{"error", acl_text("plugin:app|name")}}},
      {{{"url", "http://127.0.0.1:8600/"}}, "plugin:app|name", {{"error", acl_text("plugin:app|name")}}},
      {{{"url", "vedur-app://localhost.evil.example/"}}, "plugin:app|name", {{"error", acl_text("plugin:app|name")}}},
      {{{"url", "vedur-app://evil-vedur-app.localhost/"}}, "plugin:app|name", {{"error", acl_text("plugin:app|name")}}},
      // An empty URL names no page of ours: it is a page like any whose URL does not parse.
      {{{"url", ""}}, "plugin:app|name", {{"error", acl_text("plugin:app|name")}}},
      {{{"url", ""}}, "take_launch_url", {{"error", acl_text("take_launch_url")}}},
      // Our page in a window of another label: the tables refuse, its own commands run.
      {{{"label", "other"}}, "plugin:app|name", {{"error", acl_text("plugin:app|name")}}},
      {{{"label", "other"}}, "take_launch_url", nullptr},
      {{{"label", "main"}}, "plugin:app|name", "Vedur"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.page.dump() + " " + row.key);
    json declared = value(client.op("page", row.page));
    EXPECT_EQ(declared["url"], row.page.value("url", "vedur-app://localhost/"));
    json reply = client.call(row.key);
    if (row.outcome.is_object()) {
      EXPECT_EQ(acl_rejection(reply), row.outcome["error"]);
    } else {
      EXPECT_EQ(value(reply), row.outcome);
    }
  }
  EXPECT_EQ(acl_rejection(client.op("page", {{"url", 7}})), "\"url\" must be a text");
  EXPECT_EQ(acl_rejection(client.op("page", {{"label", false}})), "\"label\" must be a text");
  ASSERT_EQ(client.op("page").value("type", ""), "resolve");
  EXPECT_EQ(value(client.call("quit_now")), nullptr);
  EXPECT_EQ(vedur.wait(), 0);
}

namespace {

// A UDP socket on loopback that takes a share's packets and never reads them.
struct UdpSink {
  UdpSink() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~UdpSink() { ::close(fd); }
  int fd = -1;
  uint16_t port = 0;
};

// Reads lines until the answer to `id`; counts the messages of `channel` among them.
size_t channel_lines_until_answer(ControlClient& client, int id, int channel) {
  size_t seen = 0;
  for (;;) {
    auto line = client.next_line(vedur::test::kPatience);
    if (!line) {
      ADD_FAILURE() << "no answer to " << id;
      return seen;
    }
    if ((*line)["type"] == "channel" && (*line)["channel"] == channel) ++seen;
    if (line->value("id", json()) == id) return seen;
  }
}

// Waits until a message of `channel` arrives.
bool channel_message_arrives(ControlClient& client, int channel) {
  const auto deadline = std::chrono::steady_clock::now() + vedur::test::kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = client.next_line(vedur::test::kPatience);
    if (!line) return false;
    if ((*line)["type"] == "channel" && (*line)["channel"] == channel) return true;
  }
  return false;
}

uint64_t frames_encoded(ControlClient& client) {
  json stats = value(client.call("get_native_capture_stats"));
  return stats.is_object() ? stats.value("frames_encoded", uint64_t{0}) : 0;
}

}  // namespace

TEST(VedurPermissions, AChannelOpenedBeforeAConnectionBecameAnotherPageCarriesNothingToIt) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient page(home.control_socket());
  ControlClient watcher(home.control_socket());
  UdpSink sink;
  json targets = value(page.call("list_capture_targets"));
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(value(page.call("start_native_capture",
                            {{"targetId", targets[0]["id"]}, {"ip", "127.0.0.1"}, {"port", sink.port},
                             {"ssrc", 4242}, {"payloadType", 96}, {"bitrateBps", 1'000'000},
                             {"maxWidth", 640}, {"maxHeight", 360}, {"fps", 30}, {"codec", "h264"},
                             {"h264Baseline", false}, {"svc", false}})),
            nullptr);
  EXPECT_EQ(value(page.call("enable_native_capture_preview", {{"channel", "__CHANNEL__:7"}})), nullptr);
  // While the connection is our page, the preview's frames reach it.
  ASSERT_TRUE(channel_message_arrives(page, 7));

  // It becomes another site's page: from the answer on, nothing of the channel follows, while
  // the share goes on encoding.
  EXPECT_EQ(value(page.op("page", {{"url", "https://evil.example/"}}))["url"], "https://evil.example/");
  const uint64_t at_switch = frames_encoded(watcher);
  ASSERT_TRUE(vedur.eventually([&] { return frames_encoded(watcher) >= at_switch + 30; }))
      << "the share stopped encoding";
  EXPECT_EQ(channel_lines_until_answer(page, page.send("plugin:app|name"), 7), 0u);

  // Our page again: the old channel stays closed, a channel it opens now carries.
  EXPECT_EQ(value(page.op("page"))["url"], "vedur-app://localhost/");
  EXPECT_EQ(value(page.call("enable_native_capture_preview", {{"channel", "__CHANNEL__:8"}})), nullptr);
  EXPECT_TRUE(channel_message_arrives(page, 8));
  EXPECT_EQ(value(watcher.call("stop_native_capture_sync")), nullptr);
  EXPECT_EQ(channel_lines_until_answer(page, page.send("plugin:app|name"), 7), 0u);
  EXPECT_EQ(value(watcher.call("quit_now")), nullptr);
  EXPECT_EQ(vedur.wait(), 0);
}
