// An exit request (SIGTERM) to the real program while much work waits on its event loop: the
// request goes ahead of the queued calls, each of which is answered that the program is
// shutting down, and the program ends without running them.

#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <string>

#include "vedur_process.h"

using namespace vedur::testing;
using nlohmann::json;

namespace {

// Every call of the idle-time command waits this long on the event loop.
constexpr int kQueuedCallMs = 1000;
// Far more queued work than any exit may wait for.
constexpr int kQueuedCalls = 90;

}  // namespace

TEST(VedurProcessExitUnderLoad, AnExitRequestOvertakesQueuedCallsAndAnswersThem) {
  VedurHome home;
  const std::string slow_idle =
      R"([{"call": "GetLastInputInfo", "kind": "delay", "delayMs": )" + std::to_string(kQueuedCallMs) + "}]";
  VedurProcess vedur(home, {"--headless"}, {{"VEDUR_FAULTS", slow_idle}});
  ControlClient client(home.control_socket());
  std::map<int, bool> owed;  // call id -> answered
  for (int i = 0; i < kQueuedCalls; ++i) owed[client.send("get_system_idle_ms")] = false;
  // The loop is busy with the first call once its answer arrives; the rest wait behind it.
  size_t resolved = 0, refused = 0;
  auto take = [&](const json& line) {
    if (line.value("type", "") != "resolve" && line.value("type", "") != "reject") return;
    auto it = owed.find(line.value("id", -1));
    ASSERT_NE(it, owed.end()) << line.dump();
    EXPECT_FALSE(it->second) << "answered twice: " << line.dump();
    it->second = true;
    if (line["type"] == "resolve") {
      ++resolved;
    } else {
      EXPECT_EQ(line["error"], "the application is shutting down") << line.dump();
      ++refused;
    }
  };
  for (std::optional<json> line; resolved + refused == 0;) {
    line = client.next_line(vedur::test::kPatience);
    ASSERT_TRUE(line) << "no answer at all";
    take(*line);
  }
  ASSERT_EQ(::kill(vedur.pid(), SIGTERM), 0);
  // Every queued call is answered before the connection closes.
  while (resolved + refused < owed.size()) {
    auto line = client.next_line(vedur::test::kPatience);
    if (!line) break;
    take(*line);
  }
  EXPECT_EQ(resolved + refused, owed.size()) << "calls left unanswered";
  EXPECT_EQ(vedur.wait(), 0);
  // Most of the queued work never ran: the request did not wait behind it.
  EXPECT_GT(refused, owed.size() / 2) << resolved << " ran";
}
