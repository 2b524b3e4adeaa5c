// The real program with clients that send floods of lines: another client's line waits for at
// most one line of a flood, on the lane of short lines and on that of long ones, and its call
// for at most one call of the flood at the event loop, not behind the flood. Each line or call of
// the flood is made slow (VEDUR_FAULTS delays the control socket's handling of every line, or a
// web view's zoom on the loop), so a flood takes many times longer than any one line; whether the
// other client's went first is told by the order of the answers, never by a clock: the flood is
// still far from answered when the other client's answer comes. At the exit every line read,
// those the flood still has waiting among them, gets its one answer.

#include <gtest/gtest.h>

#include <string>

#include "raw_connection.h"
#include "vedur_process.h"

using namespace vedur::testing;
using nlohmann::json;

namespace {

// A client that floods the program with lines and counts the answers that have come for them.
class Flood {
 public:
  // `lines` of `message` (a call or an action), each under an id of its own.
  Flood(const fs::path& socket, int lines, json message) : connection_(socket), lines_(lines) {
    EXPECT_TRUE(connection_.greeted());
    std::string text;
    for (int id = 1; id <= lines; ++id) {
      message["id"] = id;
      text += message.dump() + "\n";
    }
    connection_.send_all(text);
  }
  // `lines` user inputs, each padded to more than `pad` bytes.
  Flood(const fs::path& socket, int lines, size_t pad)
      : Flood(socket, lines, json{{"op", "input"}, {"pad", std::string(pad, 'p')}}) {}
  // Whether the program has read every line sent.
  bool read_whole() const { return connection_.all_read_by_the_program(); }
  // The answers that have come by now.
  int answered() {
    seen_ += connection_.available();
    return count_answers();
  }
  // The answers that came by the time the program closed the connection.
  int answered_at_the_end() {
    seen_ += connection_.until_closed();
    return count_answers();
  }
  int lines() const { return lines_; }

 private:
  int count_answers() const {
    int n = 0;
    for (size_t at = 0; (at = seen_.find("{\"type\":\"re", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  RawConnection connection_;
  int lines_;
  std::string seen_;
};

}  // namespace

TEST(ControlSocketTurns, AnotherClientsLinesGoBeforeAFloodOfLinesIsThrough) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"},
                     {{"VEDUR_FAULTS", R"([{"call": "ControlServer::line", "kind": "delay", "delayMs": 1000}])"}});
  ControlClient other(home.control_socket());
  // A flood of short lines and one of long lines (1 MiB and more: the lane of large bodies), at
  // a second a line 50 s and 15 s of handling for a lane's two threads: far more than a busy
  // machine takes to read the floods and answer the other client, were it not kept waiting.
  Flood short_flood(home.control_socket(), 100, 16);
  Flood long_flood(home.control_socket(), 30, 1u << 20);
  ASSERT_TRUE(vedur.eventually([&] { return short_flood.read_whole() && long_flood.read_whole(); }))
      << "the program reads both floods whole";

  const json reply = other.op("memory");
  EXPECT_EQ(reply.value("type", ""), "resolve") << reply.dump();
  EXPECT_LT(short_flood.answered(), short_flood.lines())
      << "a short line of another client is answered before the flood of short lines is through";
  const json long_reply =
      other.send_text(json{{"id", "long"}, {"op", "memory"}, {"pad", std::string(1u << 20, 'p')}}.dump() + "\n", "long");
  EXPECT_EQ(long_reply.value("type", ""), "resolve") << long_reply.dump().substr(0, 300);
  EXPECT_LT(long_flood.answered(), long_flood.lines())
      << "a long line of another client is answered before the flood of long lines is through";

  // The exit answers what the floods still have waiting: every line read gets its one answer.
  other.send("quit_now");
  EXPECT_EQ(short_flood.answered_at_the_end(), short_flood.lines());
  EXPECT_EQ(long_flood.answered_at_the_end(), long_flood.lines());
  EXPECT_EQ(vedur.wait(), 0);
}

TEST(ControlSocketTurns, AnotherClientsCallGoesBeforeAFloodOfCallsAtTheEventLoop) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"},
                     {{"VEDUR_FAULTS", R"([{"call": "WebView::Zoom", "kind": "delay", "delayMs": 200}])"}});
  ControlClient other(home.control_socket());
  // Each zoom holds the event loop for 200 ms: the flood is 20 s of the loop's work.
  Flood zooms(home.control_socket(), 100, json{{"cmd", "plugin:webview|set_webview_zoom"}, {"args", {{"value", 1.5}}}});
  ASSERT_TRUE(vedur.eventually([&] { return zooms.read_whole(); })) << "the program reads the flood whole";

  const json reply = other.call("encoder_simulcast_enabled");
  EXPECT_EQ(reply.value("type", ""), "resolve") << reply.dump();
  EXPECT_LT(zooms.answered(), zooms.lines()) << "another client's call is answered before the flood of calls is through";

  // The exit goes ahead of the flood's calls still waiting: each is answered all the same.
  other.send("quit_now");
  EXPECT_EQ(zooms.answered_at_the_end(), zooms.lines());
  EXPECT_EQ(vedur.wait(), 0);
}
