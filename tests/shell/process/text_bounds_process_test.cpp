// Every text a call brings has its bound, checked before the call goes to the event loop: the
// real program, its event loop held by one call that never comes back, still answers each call
// whose text is past its bound (a command's, a facility key's, a control action's), in a few
// words that name the bound and repeat nothing of the text. And a page's long log line is cut
// to its record, which says how much of the page's text was left out.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vedur_process.h"

using namespace vedur::testing;
using nlohmann::json;

namespace {

// The loop answers the first idle-time call and then takes the second, whose platform query
// never comes back (the fault plan's `hang` for the second GetLastInputInfo call).
constexpr const char* kSecondIdleCallHangs = R"([{"call": "GetLastInputInfo", "nth": 2, "kind": "hang"}])";

// Sends the two idle-time calls and waits for the first one's answer: the loop is then at the
// second, or about to take it, and every call of the event loop waits behind it.
void hold_the_loop(ControlClient& client) {
  const int quick = client.send("get_system_idle_ms");
  (void)client.send("get_system_idle_ms");
  while (auto line = client.next_line(vedur::test::kPatience)) {
    if (line->value("id", -1) == quick) return;
  }
  ADD_FAILURE() << "the first idle-time call was not answered";
}

std::string bound_text(const std::string& command, const std::string& key, size_t bytes) {
  return fmt::format("invalid args `{}` for command `{}`: \"{}\" is longer than {} bytes", key, command, key, bytes);
}

}  // namespace

// On the code before the bounds, each of these calls went to the event loop with its text (or
// was answered with the whole text repeated): with the loop held, none was answered.
TEST(VedurProcessTextBounds, ACallPastItsBoundsIsAnsweredWhileTheEventLoopIsHeld) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"}, {{"VEDUR_FAULTS", kSecondIdleCallHangs}});
  ControlClient holder(home.control_socket());
  hold_the_loop(holder);

  // Each row's text stands in its message as `big`, and is put in as the line is sent: 4 MiB,
  // past every bound by far and a long line of the control socket's, which a held loop shows
  // refused before the loop as well as any longer one.
  const std::string big = "@BIG@";
  const std::string big_text(4u << 20, 'x');
  const std::string start(64, 'x');  // what an error repeats of it
  struct Row {
    json message;  // without its id
    std::string error;
  };
  const std::vector<Row> rows = {
      {{{"cmd", "set_keep_awake"}, {"args", {{"level", big}}}}, bound_text("set_keep_awake", "level", 64)},
      {{{"cmd", "sync_clip_hotkey"}, {"args", {{"bind", big}}}}, bound_text("sync_clip_hotkey", "bind", 256)},
      {{{"cmd", "sync_voice_hotkey"}, {"args", {{"action", "mute"}, {"bind", big}}}},
       bound_text("sync_voice_hotkey", "bind", 256)},
      {{{"cmd", "frontend_log"}, {"args", {{"level", big}, {"message", "m"}}}}, bound_text("frontend_log", "level", 64)},
      {{{"cmd", "show_notification"}, {"args", {{"title", big}}}}, bound_text("show_notification", "title", 1024)},
      {{{"cmd", "clear_notification"}, {"args", {{"tag", big}}}}, bound_text("clear_notification", "tag", 1024)},
      {{{"cmd", "set_shell_labels"}, {"args", {{"labels", {{"open", big}}}}}},
       "invalid args `labels` for command `set_shell_labels`: \"labels.open\" is longer than 256 bytes"},
      {{{"cmd", "switch_capture_target"}, {"args", {{"targetId", big}}}},
       bound_text("switch_capture_target", "targetId", 64)},
      {{{"cmd", "enable_native_capture_preview"}, {"args", {{"channel", big}}}},
       bound_text("enable_native_capture_preview", "channel", 64)},
      {{{"cmd", "set_clip_mic"}, {"args", {{"label", big}}}}, bound_text("set_clip_mic", "label", 1024)},
      {{{"cmd", "set_stream_watchers"}, {"args", {{"count", big}}}},
       "invalid args `count` for command `set_stream_watchers`: invalid type: string \"" + start +
           "\u2026\", expected an unsigned 32-bit integer"},
      {{{"cmd", big}}, "Command " + start + "\u2026 not found"},
      {{{"cmd", "plugin:event|emit"}, {"args", {{"event", "e"}, {"payload", big}}}},
       "\"payload\" is longer than 65536 bytes as JSON"},
      {{{"cmd", "plugin:event|listen"}, {"args", {{"event", big}, {"handler", 1}}}}, "\"event\" is longer than 1024 bytes"},
      {{{"cmd", "plugin:window|is_visible"}, {"args", {{"label", big}}}}, "\"label\" is longer than 1024 bytes"},
      {{{"cmd", "plugin:opener|open_url"}, {"args", {{"url", big}}}}, "\"url\" is longer than 262144 bytes"},
      {{{"cmd", "plugin:path|normalize"}, {"args", {{"path", big}}}}, "\"path\" is longer than 65536 bytes"},
      {{{"cmd", "plugin:" + big}}, "Command plugin:" + std::string(57, 'x') + "\u2026 not allowed by ACL"},
      {{{"op", "window"}, {"label", big}, {"action", "focus"}}, "\"label\" is longer than 1024 bytes"},
      {{{"op", "scheme"}, {"uri", "vedur-app://localhost/" + big}}, "\"uri\" is longer than 65536 bytes"},
      {{{"op", big}}, "unknown op \"" + start + "\u2026\""},
  };
  // Over a few connections, each taking its answers as they come: the long lines of different
  // connections are handled side by side.
  constexpr size_t kClients = 4;
  std::vector<std::optional<json>> answers(rows.size());
  {
    std::vector<std::thread> senders;
    for (size_t c = 0; c < kClients; ++c) {
      senders.emplace_back([&, c] {
        ControlClient client(home.control_socket());
        for (size_t i = c; i < rows.size(); i += kClients) {
          json message = rows[i].message;
          message["id"] = static_cast<int>(i);
          std::string line = message.dump();
          const size_t at = line.find(big);
          line.replace(at, big.size(), big_text);
          client.send_raw(line + "\n");
          while (auto line = client.next_line(vedur::test::kPatience)) {
            if (line->value("id", json()) == json(static_cast<int>(i))) {
              answers[i] = std::move(*line);
              break;
            }
          }
          if (!answers[i]) return;  // not answered: the loop held it
        }
      });
    }
    for (auto& t : senders) t.join();
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].error.substr(0, 80));
    ASSERT_TRUE(answers[i]) << "a call past its bounds was not answered while the loop was held"
                            << vedur.state_report();
    EXPECT_EQ(answers[i]->value("type", ""), "reject");
    EXPECT_EQ(answers[i]->value("error", ""), rows[i].error);
    EXPECT_LT(answers[i]->dump().size(), 300u) << "a refusal in a few words";
  }
  EXPECT_EQ(vedur.ended(), std::nullopt) << "the program runs on, its loop still held";
}

// A page's log line of megabytes is cut to what its record carries: the log and the pages get the
// start of the page's text and how many of its bytes were left out.
TEST(VedurProcessTextBounds, APagesLongLogLineIsCutToItsRecord) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient client(home.control_socket());
  const size_t size = 4u << 20;
  EXPECT_EQ(value(client.call("frontend_log", {{"level", "warn"}, {"message", std::string(size, 'p')}})), nullptr);
  // The event of that record, among the other records' events.
  std::optional<std::string> seen;
  while (!seen) {
    auto event = client.event("log://log");
    ASSERT_TRUE(event) << "no log event of the page's line";
    const std::string line = (*event)["payload"].value("message", "");
    if (line.find("[Frontend] ") != std::string::npos) seen = line;
  }
  // "[Frontend] ppp… … (N bytes more)"
  const std::string message = seen->substr(seen->find("[Frontend] "));
  const size_t kept = message.find_first_not_of('p', 11);
  ASSERT_NE(kept, std::string::npos);
  const std::string note = message.substr(kept);
  const std::string prefix = " \u2026 (";
  ASSERT_TRUE(note.starts_with(prefix) && note.ends_with(" bytes more)")) << note;
  const size_t left_out = std::stoull(note.substr(prefix.size()));
  EXPECT_EQ(note, fmt::format(" \u2026 ({} bytes more)", left_out));
  EXPECT_EQ((kept - 11) + left_out, size) << "the bytes kept and left out are the page's";
  EXPECT_LE(kept, 16u << 10) << "the record carries at most 16 KiB of its message";
  EXPECT_EQ(value(client.call("quit_now")), nullptr);
  ASSERT_EQ(vedur.wait(), 0);
  const std::string log = slurp(home.log_file());
  EXPECT_NE(log.find(message), std::string::npos) << "the log file has the same line";
}
