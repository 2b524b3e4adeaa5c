// Slow asynchronous commands in the real program: while many of them wait on slow platform
// calls, other commands are answered and log records reach the page.

#include <gtest/gtest.h>

#include <set>

#include "vedur_process.h"

using namespace vedur::testing;
using nlohmann::json;

TEST(VedurProcessConcurrency, SlowCommandsStallNeitherOtherCommandsNorLogRecords) {
  // Each window snapshot waits 10 s first, so a window's thumbnail is a slow command. More of
  // them than the runtime has workers on any machine.
  constexpr int kSlow = 9;
  const json faults = json::array(
      {{{"call", "PrintWindow"}, {"kind", "delay"}, {"delayMs", 10000}, {"times", kSlow}}});
  VedurHome home;
  VedurProcess vedur(home, {"--headless"}, {{"VEDUR_FAULTS", faults.dump()}});
  {
    ControlClient client(home.control_socket());
    const json targets = client.call("list_capture_targets");
    std::string window;
    for (const auto& t : targets.value("value", json::array())) {
      if (t["kind"] == "Window") {
        window = t["id"].get<std::string>();
        break;
      }
    }
    ASSERT_FALSE(window.empty()) << targets.dump();

    std::set<int> slow;
    for (int i = 0; i < kSlow; ++i) slow.insert(client.send("get_capture_thumbnail", {{"targetId", window}}));
    // While those wait: an asynchronous command with quick blocking work, and a log record.
    const int quick = client.send("list_capture_targets");
    const int logged = client.send("frontend_log", {{"level", "error"}, {"message", "while thumbnails wait"}});

    bool quick_answered = false, record_seen = false;
    int slow_answered = 0;
    auto take = [&](const json& line) {
      if (line["type"] == "event") {
        if (line["event"] == "log://log" &&
            line["payload"]["message"].get<std::string>().find("while thumbnails wait") != std::string::npos) {
          record_seen = true;
        }
        return;
      }
      const int id = line.value("id", 0);
      if (slow.count(id)) {
        EXPECT_EQ(line["type"], "resolve") << line.dump();
        EXPECT_EQ(line.value("value", json()).get<std::string>().rfind("data:image/png;base64,", 0), 0u);
        ++slow_answered;
      } else if (id == quick) {
        EXPECT_EQ(line["type"], "resolve") << line.dump();
        EXPECT_EQ(line["value"], targets["value"]);
        quick_answered = true;
      } else if (id == logged) {
        EXPECT_EQ(line["type"], "resolve") << line.dump();
      }
    };
    while (!(quick_answered && record_seen)) {
      auto line = client.next_line(vedur::test::kPatience);
      ASSERT_TRUE(line) << "nothing arrived";
      take(*line);
      ASSERT_EQ(slow_answered, 0) << "a slow command was answered before the quick command ("
                                  << quick_answered << ") and the log record (" << record_seen << ")";
    }
    // The slow ones are all answered too, with their pictures.
    while (slow_answered < kSlow) {
      auto line = client.next_line(vedur::test::kPatience);
      ASSERT_TRUE(line) << slow_answered << " of " << kSlow << " slow commands answered";
      take(*line);
    }
    client.call("quit_now");
  }
  EXPECT_EQ(vedur.wait(), 0);
}
