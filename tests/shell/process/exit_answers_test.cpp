// An exit while a connection's calls are still running: clips being saved and read, listings,
// a share started and stopped. Every call gets exactly one answer before the connection closes:
// its result when it finished, else "the application is shutting down"; and every clip that
// was saved whole was answered as saved.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <signal.h>

#include "core/base64.h"
#include "exit_request.h"
#include "raw_connection.h"
#include "support/wait.h"
#include "vedur_process.h"

using namespace vedur::testing;
using nlohmann::json;

namespace {

constexpr const char* kShuttingDown = "the application is shutting down";
// A call that was making its change (a save naming its clip) and had not answered by the exit's
// last point for it: only a machine far slower than any the exit is made for answers this.
constexpr const char* kRanUnfinished =
    "the call ran; it had not finished when the exit stopped waiting for it, so its outcome is not known";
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
  size_t unsure = 0;  // saves that ran, their outcome not known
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
      if (cmd == "save_instant_replay_clip" && why == kRanUnfinished) {
        ++unsure;
        continue;
      }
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
  // Every clip on disk was answered as saved (the first one before the batch), but for those of
  // saves answered as run with their outcome not known, and every clip answered as saved is there.
  saved.insert(clip);
  std::vector<std::string> unanswered;
  for (const auto& path : whole_clips(clips)) {
    if (!saved.count(path)) unanswered.push_back(path);
  }
  EXPECT_LE(unanswered.size(), unsure) << "saved unanswered: " << ::testing::PrintToString(unanswered);
  for (const auto& path : saved) EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

// The save's or the move's answer by its id among what the connection read.
struct RanCall {
  const char* name;
  bool move;  // a clips folder move; else a save of the replay
  int move_ms;  // how long each move of a file into place takes
};
void PrintTo(const RanCall& call, std::ostream* out) { *out << call.name; }

class VedurProcessExitRanCalls : public ::testing::TestWithParam<RanCall> {};

// A call that finishes during the exit is answered with its result, whatever other clients have
// still to take: client B is reading a clip's answer (43 MiB) at twice the least pace when
// the exit comes, with far more of it left than that pace takes by the exit's end of answers, and
// client C's read of the same clip waits for the clip memory B's answer holds, with an id of
// 8 MiB, so the exit owes C an answer as long as its id. Client A's save of the replay (or its
// clips folder move) is under way when the exit comes, and each move of a file into place (the
// clip's to its name, the clip the folder move carries) takes a while:
// - 1.5 s: it finishes within the 3 s the exit lets calls run, and A gets its result. A used to
//   be answered "the application is shutting down" while the clip was saved (or the folder
//   moved): B's begun answer and the room kept for C's answer took the exit's one budget for all
//   clients.
// - 3.3 s (a save): the call has claimed its answer before its clip's move into place, which ends
//   past the exit's point for calls but before its point for calls making their change (4 s),
//   and A gets its result. A used to be answered "the application is shutting down" at the point
//   for calls, though the clip was named after it.
// A round in which the call did not finish in time (a busy machine: A is answered that it ran,
// its outcome not known) proves nothing and is run again.
TEST_P(VedurProcessExitRanCalls, ACallThatFinishesDuringTheExitIsAnsweredWithItsResultBesideOtherClients) {
  constexpr size_t kClipBytes = size_t{32} << 20;
  constexpr size_t kReaderPace = size_t{2} << 20;
  constexpr size_t kIdBytes = size_t{8} << 20;
  const bool move = GetParam().move;
  bool proved = false;
  for (int round = 0; round < 3 && !proved && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    VedurHome home;
    const std::string slow_moves =
        R"([{"call": "MoveFileExW", "kind": "delay", "delayMs": )" + std::to_string(GetParam().move_ms) + "}]";
    VedurProcess vedur(home, {"--headless"},
                       {{"VEDUR_FAULTS", slow_moves}, {"VEDUR_LARGEST_CLIP", std::to_string(kClipBytes)}});
    ControlClient a(home.control_socket());
    const std::filesystem::path clips = value(a.call("get_clips_dir")).get<std::string>();
    std::set<std::string> known;  // clips saved before the exit
    if (!move) {
      const json replay = a.call("start_instant_replay", {{"width", 320}, {"height", 180}, {"fps", 15},
                                                          {"bitrateKbps", 500}, {"codec", "h264"},
                                                          {"gameOnly", false}, {"windowSeconds", 30}});
      ASSERT_EQ(replay.value("type", ""), "resolve") << replay.dump();
      const json first = first_clip(a);
      ASSERT_EQ(first.value("type", ""), "resolve") << first.dump();
      known.insert(first["value"]["path"].get<std::string>());
    }
    // B's clip, in a folder of its own: the one clip a move carries.
    const std::filesystem::path clip = clips / "Reader" / "clip-1700000000000.mp4";
    std::filesystem::create_directories(clip.parent_path());
    std::ofstream(clip, std::ios::binary) << std::string(kClipBytes, 'c');
    known.insert(clip.string());

    RawConnection b(home.control_socket());
    ASSERT_TRUE(b.greeted()) << vedur.state_report();
    b.send_all(json{{"id", 1}, {"cmd", "read_local_clip"}, {"args", {{"path", clip.string()}}}}.dump() + "\n");
    ASSERT_TRUE(b.begun(R"({"type":"resolve","id":1,"bytes":")")) << "B's answer did not begin" << vedur.state_report();
    std::string b_read;
    std::thread b_reads([&] { b_read = b.until_closed(kReaderPace); });
    // C's read waits for the clip memory once it is handled: a line as long behind it, handled
    // after it on the same thread, tells when.
    RawConnection c(home.control_socket());
    const std::string c_id(kIdBytes, 'i');
    c.send_all(json{{"id", c_id}, {"cmd", "read_local_clip"}, {"args", {{"path", clip.string()}}}}.dump() + "\n" +
               json{{"id", 2}, {"op", "input"}, {"pad", std::string(size_t{1} << 20, 'p')}}.dump() + "\n");
    ASSERT_TRUE(c.begun(R"({"type":"resolve","id":2,"value":null})")) << vedur.state_report();
    std::string c_read;
    std::thread c_reads([&] { c_read = c.until_closed(); });
    struct Join {
      std::thread& b;
      std::thread& c;
      VedurProcess& vedur;
      ~Join() {
        // The readers end once the program has closed their connections.
        if (vedur.ended() == std::nullopt) ::kill(vedur.pid(), SIGKILL);
        if (b.joinable()) b.join();
        if (c.joinable()) c.join();
      }
    } join{b_reads, c_reads, vedur};

    const std::filesystem::path data = home.root / "data" / "com.vedur.desktop";
    // A name long enough that the move's answer is longer than the exit's own.
    const std::filesystem::path moved_to = home.root / ("moved-" + std::string(100, 'm'));
    const int id = move ? a.send("set_clips_dir", {{"path", moved_to.string()}}) : a.send("save_instant_replay_clip");
    // Under way: the move has written its record; the save writes its clip under a name of its own.
    ASSERT_TRUE(vedur.eventually([&] {
      if (move) return std::filesystem::exists(data / "clips_move.txt");
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(clips, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(".clip-", 0) == 0 && it->path().extension() == ".part") return true;
      }
      return false;
    })) << vedur.state_report();
    ASSERT_EQ(::kill(vedur.pid(), SIGTERM), 0);
    json answer;
    while (auto line = a.next_line(vedur::test::kPatience)) {
      if (line->value("id", json()) == json(id)) answer = *line;
    }
    EXPECT_EQ(vedur.wait(), 0);
    ASSERT_TRUE(answer.is_object()) << "A's call was not answered";

    const std::string type = answer.value("type", "");
    // Answered as run with its outcome not known: what is on the disk tells nothing of the answer.
    const bool unsure = answer.value("error", json()) == kRanUnfinished;
    if (unsure) {
      // This round proves nothing.
    } else if (move) {
      const std::string setting = vedur::test::slurp(data / "clips_dir.txt");
      if (type == "resolve") {
        EXPECT_EQ(answer["value"], setting) << "answered with the folder the setting names";
        EXPECT_TRUE(std::filesystem::exists(moved_to / "Reader" / clip.filename())) << "the clip went with the move";
        proved = true;
      } else {
        EXPECT_EQ(answer.value("error", json()), kShuttingDown) << answer.dump();
        EXPECT_NE(setting.find(clips.string()), std::string::npos)
            << "answered as not moved, and the setting names " << setting;
        EXPECT_TRUE(std::filesystem::exists(clip)) << "answered as not moved, and the clip is not where it was";
      }
    } else {
      if (type == "resolve") {
        const std::string saved = answer["value"]["path"].get<std::string>();
        EXPECT_TRUE(std::filesystem::exists(saved)) << "answered as saved: " << saved;
        known.insert(saved);
        proved = true;
      } else {
        EXPECT_EQ(answer.value("error", json()), kShuttingDown) << answer.dump();
      }
      for (const auto& path : whole_clips(clips)) EXPECT_TRUE(known.count(path)) << path << " was saved unanswered";
    }
    b_reads.join();
    c_reads.join();
    // B was still taking its answer when its connection closed: it held the clip memory all
    // along. (A machine so slow that B had it all before the exit proves nothing.)
    const bool b_cut = b_read.find('\n') == std::string::npos;
    proved = proved && b_cut;
    // C's read never ran then: its one answer is the exit's, under its whole id, where the 8 MiB
    // of it came whole by the exit's end of answers (more than the least pace takes in the time
    // left, so it is not owed to come).
    std::vector<json> c_answers;
    for (size_t start = 0, nl; (nl = c_read.find('\n', start)) != std::string::npos; start = nl + 1) {
      const json line = json::parse(c_read.substr(start, nl - start), nullptr, false);
      if (line.is_object() && (line.value("type", "") == "resolve" || line.value("type", "") == "reject")) {
        c_answers.push_back(line);
      }
    }
    ASSERT_LE(c_answers.size(), 1u) << "C's read is answered once";
    if (!c_answers.empty()) {
      EXPECT_TRUE(c_answers[0].value("id", json()) == c_id) << "C's answer is under its whole id";
      if (b_cut) {
        EXPECT_EQ(c_answers[0].value("error", json()), kShuttingDown) << c_answers[0].dump().substr(0, 200);
      }
    }
  }
  if (!HasFailure()) {
    EXPECT_TRUE(proved) << "in none of three rounds did the call finish during the exit beside B's begun answer";
  }
}

// A clips folder move whose setting names its new folder when the exit's point for calls comes,
// but which is still tidying up then (here the removal of the game folder it emptied in the old
// folder never ends), is answered with its new folder: the move is kept, and its answer says so.
// It used to be answered "the application is shutting down".
TEST(VedurProcessExitCommittedCalls, AMoveStillTidyingUpAtTheExitIsAnsweredWithItsNewFolder) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"},
                     {{"VEDUR_FAULTS", R"([{"call": "RemoveDirectoryW", "kind": "hang"}])"}});
  ControlClient client(home.control_socket());
  const std::filesystem::path clips = value(client.call("get_clips_dir")).get<std::string>();
  const std::filesystem::path clip = clips / "Game" / "clip-1700000000000.mp4";
  std::filesystem::create_directories(clip.parent_path());
  std::ofstream(clip, std::ios::binary) << "clip bytes";
  const std::filesystem::path data = home.root / "data" / "com.vedur.desktop";
  const std::filesystem::path moved_to = home.root / "moved";

  const int id = client.send("set_clips_dir", {{"path", moved_to.string()}});
  ASSERT_TRUE(vedur.eventually([&] {
    return vedur::test::slurp(data / "clips_dir.txt").find("moved") != std::string::npos;
  })) << vedur.state_report();
  ASSERT_EQ(::kill(vedur.pid(), SIGTERM), 0);
  std::vector<json> answers;
  while (auto line = client.next_line(vedur::test::kPatience)) {
    if (line->value("id", json()) == json(id)) answers.push_back(*line);
  }
  EXPECT_EQ(vedur.wait(), 0);
  const std::string setting = vedur::test::slurp(data / "clips_dir.txt");
  ASSERT_EQ(answers.size(), 1u) << "the move is answered once";
  EXPECT_EQ(answers[0], (json{{"type", "resolve"}, {"id", id}, {"value", setting}}));
  EXPECT_EQ(vedur::test::slurp(moved_to / "Game" / clip.filename()), "clip bytes") << "the clip went with the move";
}

INSTANTIATE_TEST_SUITE_P(Calls, VedurProcessExitRanCalls,
                         ::testing::Values(RanCall{"Save", false, 1500}, RanCall{"Move", true, 1500},
                                           RanCall{"SaveNamedPastTheCallsPoint", false, 3300}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Ways, VedurProcessExitAnswers,
                         ::testing::Values(ExitWay{"Signal", true}, ExitWay{"QuitNow", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
