// What a client of the real program leaves behind once it is done: the memory its work took is
// given back, as the program's allocator counts it (the "memory" op), not only as the system
// sees the process.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/wait.h"
#include "vedur_process.h"

using namespace vedur::testing;
using nlohmann::json;

namespace {

// Bytes the program's allocator has handed out and not taken back.
uint64_t bytes_in_use(ControlClient& client) { return value(client.op("memory"))["inUse"].get<uint64_t>(); }

// Sends every call and waits for all their answers; answers how many were refused.
size_t call_all(ControlClient& client, const std::string& cmd, const std::vector<json>& args, std::string* refusal) {
  std::vector<int> ids;
  for (const auto& a : args) ids.push_back(client.send(cmd, a));
  size_t answered = 0, refused = 0;
  while (answered < ids.size()) {
    auto line = client.next_line(vedur::test::kPatience);
    if (!line) {
      ADD_FAILURE() << "calls unanswered: " << ids.size() - answered;
      break;
    }
    const std::string type = line->value("type", "");
    if (type != "resolve" && type != "reject") continue;
    ++answered;
    if (type == "reject") {
      ++refused;
      if (refusal) *refusal = (*line)["error"].get<std::string>();
    }
  }
  return refused;
}

}  // namespace

TEST(VedurProcessLeftBehind, AClosedConnectionsListenersAreFreedAndEachConnectionHoldsBoundedlyMany) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient watcher(home.control_socket());
  {
    // Warm-up: one connection that listens once and goes.
    ControlClient warm(home.control_socket());
    EXPECT_EQ(value(warm.call("plugin:event|listen", {{"event", "warm"}, {"handler", 1}})), 1);
  }
  const uint64_t before = bytes_in_use(watcher);

  constexpr int kConnections = 8;
  constexpr int kListensEach = 1100;  // past the 1024 one connection may hold
  const std::string padding(1000, 'x');
  {
    std::vector<std::unique_ptr<ControlClient>> clients;
    for (int c = 0; c < kConnections; ++c) {
      clients.push_back(std::make_unique<ControlClient>(home.control_socket()));
      std::vector<json> listens;
      for (int i = 0; i < kListensEach; ++i) {
        listens.push_back({{"event", "c" + std::to_string(c) + "-e" + std::to_string(i) + "-" + padding}, {"handler", i}});
      }
      std::string refusal;
      EXPECT_EQ(call_all(*clients.back(), "plugin:event|listen", listens, &refusal), size_t{kListensEach - 1024}) << c;
      EXPECT_EQ(refusal, "this page listens to 1024 events already (at most 1024)");
    }
    // About 8 MiB of event names are held while the connections are open.
    EXPECT_GE(bytes_in_use(watcher), before + (6u << 20));
  }
  // Closed: every listener they held is let go.
  uint64_t after = 0;
  EXPECT_TRUE(vedur::test::eventually([&] {
    after = bytes_in_use(watcher);
    return after <= before + (1u << 20);
  })) << "in use before " << before << ", after " << after;
  EXPECT_EQ(value(watcher.call("quit_now")), nullptr);
  EXPECT_EQ(vedur.wait(), 0);
}
