// Calls of the real program still waiting for a thread when its exit is requested (SIGTERM)
// never run: each is answered "the application is shutting down", and what it would have
// changed on disk stays as it was, even where threads come free while the exit is under way.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vedur_process.h"

using namespace vedur::testing;
using nlohmann::json;

// One connection's share of the blocking threads (16) is taken by clip lists, each of whose two
// folder reads waits a while (a planned delay), and a few deletes of clips wait their turn behind
// them. The exit is requested while the lists run; they end during the exit, well before the
// calls' point 3 s into it, and free their threads: the deletes that waited must not take them.
// A clip written into the listed folder once the program has logged the request tells which
// lists were still running then: a list that shows it read the folder after the request (a list
// the exit answered instead was still running 3 s into it). Only when every list was still
// running then had no delete started, and each must have been answered so and left its clip.
// A round in which a list had ended before proves nothing, and is run again with longer reads.
TEST(VedurProcessExitQueuedCalls, ACallWaitingForAThreadWhenTheExitBeginsNeverRuns) {
  constexpr int kLists = 16;
  constexpr int kDeletes = 4;
  const std::string kShuttingDown = "the application is shutting down";
  bool proved = false;
  for (int round = 0; round < 4 && !proved; ++round) {
    const int read_ms = 1000 << round;  // each folder read of a list waits this long first
    SCOPED_TRACE(fmt::format("folder reads of {} ms", read_ms));
    VedurHome home;
    const std::string slow_reads =
        fmt::format(R"([{{"call": "FindFirstFileW", "kind": "delay", "delayMs": {}}}])", read_ms);
    VedurProcess vedur(home, {"--headless"}, {{"VEDUR_FAULTS", slow_reads}});
    ControlClient client(home.control_socket());
    const fs::path game = fs::path(value(client.call("get_clips_dir")).get<std::string>()) / "G";
    fs::create_directories(game);
    std::map<int, fs::path> deletes;  // call id -> the clip it deletes
    std::vector<int> lists;
    for (int i = 0; i < kLists; ++i) lists.push_back(client.send("list_local_clips"));
    for (int i = 0; i < kDeletes; ++i) {
      const fs::path clip = game / fmt::format("clip-{}.mp4", 1000 + i);
      std::ofstream(clip, std::ios::binary) << "clip " << i;
      deletes[client.send("delete_local_clip", {{"path", clip.string()}})] = clip;
    }
    // The event loop takes the lines in order: once this is answered, every call is queued.
    const int marker = client.send("get_clips_dir");
    std::map<int, json> answers;
    while (!answers.count(marker)) {
      auto line = client.next_line(vedur::test::kPatience);
      ASSERT_TRUE(line) << "the calls were not all read" << vedur.state_report();
      if (line->contains("id")) answers[line->value("id", -1)] = *line;
    }
    ASSERT_EQ(::kill(vedur.pid(), SIGTERM), 0);
    ASSERT_TRUE(vedur.eventually([&] { return slurp(home.log_file()).find("[Exit] exit requested") != std::string::npos; }));
    const std::string late_name = "clip-9999.mp4";
    std::ofstream(game / late_name, std::ios::binary) << "late";
    while (auto line = client.next_line(vedur::test::kPatience)) {
      if (line->contains("id")) answers[line->value("id", -1)] = *line;
    }
    EXPECT_EQ(vedur.wait(), 0);

    bool lists_ran_on = true;
    for (const int id : lists) {
      ASSERT_TRUE(answers.count(id)) << "a list was not answered";
      const json& answer = answers[id];
      const bool still_running = answer.value("type", "") == "reject"
                                     ? answer.value("error", "") == kShuttingDown
                                     : answer.dump().find(late_name) != std::string::npos;
      lists_ran_on = lists_ran_on && still_running;
    }
    for (const auto& [id, clip] : deletes) {
      SCOPED_TRACE(clip.string());
      ASSERT_TRUE(answers.count(id)) << "a delete was not answered";
      const json& answer = answers[id];
      std::error_code ec;
      if (answer.value("type", "") == "resolve") {
        EXPECT_FALSE(lists_ran_on) << "a delete that waited for a thread when the exit began ran";
        EXPECT_FALSE(fs::exists(clip, ec)) << "answered as deleted";
        continue;
      }
      EXPECT_EQ(answer.value("error", ""), kShuttingDown) << answer.dump();
      EXPECT_TRUE(fs::exists(clip, ec)) << "a delete answered as not done deleted its clip";
    }
    proved = lists_ran_on;
  }
  EXPECT_TRUE(proved) << "in every round a list had ended before the exit was requested";
}
