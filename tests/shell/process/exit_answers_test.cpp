// An exit while a connection's calls are still running: clips being saved and read, listings,
// a share started and stopped. Every call gets exactly one answer before the connection closes:
// its result when it finished, else "the application is shutting down"; and every clip that
// was saved whole was answered as saved.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "core/base64.h"
#include "exit_request.h"
#include "support/wait.h"
#include "vedur_process.h"

using namespace vedur::testing;
using nlohmann::json;

namespace {

constexpr const char* kShuttingDown = "the application is shutting down";
constexpr const char* kRingRestarting = "the ring is restarting — try again in a second";

// Every clip's move to its name waits this long: saves are still under way when the exit comes.
constexpr int kClipMoveDelayMs = 400;

// Saves the replay until one is answered with a clip (the ring needs a keyframe first).
json first_clip(ControlClient& client) {
  json saved;
  EXPECT_TRUE(vedur::test::eventually([&] {
    saved = client.call("save_instant_replay_clip");
    if (saved.value("type", "") == "resolve") return true;
    const std::string why = saved.value("error", json("")).get<std::string>();
    EXPECT_TRUE(why == "nothing buffered yet" || why == "no keyframe in the buffer yet" || why == kRingRestarting)
        << why;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return false;
  })) << saved.dump();
  return saved;
}

// The whole clips under the clips folder (files named "clip-*.mp4"; a clip being written has
// another name until it is whole).
std::set<std::string> whole_clips(const std::filesystem::path& clips) {
  std::set<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(clips, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_regular_file() && name.rfind("clip-", 0) == 0 && it->path().extension() == ".mp4") {
      found.insert(it->path().string());
    }
  }
  return found;
}

struct ExitWay {
  const char* name;
  bool by_signal;
};
void PrintTo(const ExitWay& way, std::ostream* out) { *out << way.name; }

class VedurProcessExitAnswers : public ::testing::TestWithParam<ExitWay> {};

TEST_P(VedurProcessExitAnswers, EveryCallIsAnsweredOnceAndEverySavedClipAsSaved) {
  VedurHome home;
  const std::string slow_moves = R"([{"call": "MoveFileExW", "kind": "delay", "delayMs": )" +
                                 std::to_string(kClipMoveDelayMs) + "}]";
  VedurProcess vedur(home, {"--headless"}, {{"VEDUR_FAULTS", slow_moves}});
  ControlClient client(home.control_socket());

  const std::filesystem::path clips = value(client.call("get_clips_dir")).get<std::string>();
  const json replay = client.call("start_instant_replay", {{"width", 320}, {"height", 180}, {"fps", 15},
                                                         {"bitrateKbps", 500}, {"codec", "h264"},
                                                         {"gameOnly", false}, {"windowSeconds", 30}});
  ASSERT_EQ(replay.value("type", ""), "resolve") << replay.dump();
  const json first = first_clip(client);
  ASSERT_EQ(first.value("type", ""), "resolve") << first.dump();
  const std::string clip = first["value"]["path"];
  const size_t clip_size = std::filesystem::file_size(clip);
  std::string monitor;
  for (const auto& target : value(client.call("list_capture_targets"))) {
    const std::string id = target["id"];
    if (monitor.empty() && id.rfind("monitor:", 0) == 0) monitor = id;
  }
  ASSERT_FALSE(monitor.empty());
  const json share = {{"targetId", monitor}, {"ip", "127.0.0.1"}, {"port", 9}, {"ssrc", 1111},
                      {"payloadType", 96},   {"bitrateBps", 500'000}, {"maxWidth", 320},
                      {"maxHeight", 180},    {"fps", 15},            {"codec", "h264"},
                      {"h264Baseline", false}, {"svc", false},       {"rtxSsrc", 1112},
                      {"rtxPt", 97}};

  // The calls of the batch by id, with their command.
  std::map<int, std::string> calls;
  auto send = [&](const std::string& cmd, const json& args = json::object()) {
    int id = client.send(cmd, args);
    calls[id] = cmd;
    return id;
  };
  for (int round = 0; round < 6; ++round) {
    send("save_instant_replay_clip");
    send("read_local_clip", {{"path", clip}});
    send("list_local_clips");
    send("get_clips_dir");
    if (round == 1) send("start_native_capture", share);
    if (round == 3) send("stop_native_capture");
  }
  // The event loop runs the calls in order: once this one is answered, every call above has
  // been started.
  const int marker = send("get_clips_dir");
  std::set<int> started_saves;
  for (const auto& [id, cmd] : calls) {
    if (cmd == "save_instant_replay_clip") started_saves.insert(id);
  }
  for (int round = 0; round < 3; ++round) {
    send("save_instant_replay_clip");
    send("read_local_clip", {{"path", clip}});
    send("list_local_clips");
  }

  std::map<int, json> answers;
  std::map<int, int> times_answered;
  auto take = [&](const json& line) {
    const std::string type = line.value("type", "");
    if (type != "resolve" && type != "reject") return;
    ASSERT_TRUE(line.contains("id")) << line.dump().substr(0, 300);
    const int id = line["id"];
    ++times_answered[id];
    answers[id] = line;
  };
  while (!answers.count(marker)) {
    auto line = client.next_line(vedur::test::kPatience);
    ASSERT_TRUE(line) << "the batch was not answered up to its marker" << vedur.state_report();
    take(*line);
  }
  if (GetParam().by_signal) {
    request_exit(vedur, client, true);
  } else {
    calls[client.send("quit_now")] = "quit_now";
  }
  // Everything up to the connection's close.
  while (auto line = client.next_line(vedur::test::kPatience)) take(*line);
  EXPECT_EQ(vedur.wait(), 0);

  std::set<std::string> saved;
  size_t finished = 0;
  for (const auto& [id, cmd] : calls) {
    SCOPED_TRACE(cmd + " #" + std::to_string(id));
    auto it = answers.find(id);
    if (it == answers.end()) {
      ADD_FAILURE() << "never answered";
      continue;
    }
    EXPECT_EQ(times_answered[id], 1) << "answered more than once";
    const json& a = it->second;
    if (a["type"] == "reject") {
      // A share's start may refuse on its own, and a save while the replay's ring restarts;
      // every other refusal here says that the program is ending.
      const std::string why = a.value("error", json("")).get<std::string>();
      if (cmd == "start_native_capture") continue;
      if (cmd == "save_instant_replay_clip" && why == kRingRestarting) continue;
      EXPECT_EQ(why, kShuttingDown) << a.dump();
      continue;
    }
    ++finished;
    if (cmd == "save_instant_replay_clip") {
      saved.insert(a["value"]["path"].get<std::string>());
    } else if (cmd == "read_local_clip") {
      EXPECT_TRUE(a.contains("bytes")) << a.dump().substr(0, 300);
      auto bytes = vedur::core::base64_decode(a.value("bytes", std::string()), vedur::core::Base64Padding::Canonical);
      EXPECT_TRUE(bytes && bytes->size() == clip_size) << "a read answered whole";
    } else if (cmd == "list_local_clips") {
      EXPECT_TRUE(a["value"].is_array()) << a.dump();
    } else if (cmd == "get_clips_dir") {
      EXPECT_EQ(a["value"], clips.string());
    } else if (cmd == "quit_now") {
      EXPECT_EQ(a["value"], json()) << a.dump();
    }
  }
  EXPECT_GT(finished, 0u);
  // The saves were running when the exit came (each waits a while to move its clip to its
  // name): the exit let them finish.
  size_t started_saved = 0;
  for (int id : started_saves) {
    if (answers.count(id) && answers[id].value("type", "") == "resolve") ++started_saved;
  }
  EXPECT_GT(started_saved, 0u) << "no save running at the exit was let finish";
  // Every clip on disk was answered as saved (the first one before the batch), and every clip
  // answered as saved is there.
  saved.insert(clip);
  for (const auto& path : whole_clips(clips)) EXPECT_TRUE(saved.count(path)) << path << " was saved unanswered";
  for (const auto& path : saved) EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

INSTANTIATE_TEST_SUITE_P(Ways, VedurProcessExitAnswers,
                         ::testing::Values(ExitWay{"Signal", true}, ExitWay{"QuitNow", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
