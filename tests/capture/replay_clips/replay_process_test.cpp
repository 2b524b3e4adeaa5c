// Instant replay in the real program, headless, over its control socket: the clips folder, a
// refused save while replay is off, a ring filled from the built-in desktop, a clip saved from
// it into the running game's folder that ffprobe and ffmpeg read (one H.264 stream and the
// three Opus tracks), and the stop.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <thread>

#include "capture/replay_clips/replay_socket.h"
#include "support/command_line.h"
#include "support/files.h"
#include "support/wait.h"
#include "vedur_process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vedur::testing::ControlClient;
using vedur::testing::VedurHome;
using vedur::testing::VedurProcess;

TEST(ReplayProcess, StartSaveProbeStop) {
  if (vedur::test::run_command_line("command -v ffprobe >/dev/null 2>&1").second != 0) {
    GTEST_SKIP() << "ffprobe is not installed";
  }
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient client(home.control_socket());
  std::string line_text;

  const json dir = client.call("get_clips_dir");
  ASSERT_EQ(dir.value("type", ""), "resolve") << dir.dump();
  const std::filesystem::path clips = dir["value"].get<std::string>();
  EXPECT_EQ(clips.filename(), "clips");
  EXPECT_EQ(clips.parent_path().parent_path(), home.root / "data");

  json off = client.call("save_instant_replay_clip");
  EXPECT_EQ(off.value("type", ""), "reject") << off.dump();
  EXPECT_EQ(off.value("error", json()), "instant replay is not running") << off.dump();

  const json started = vedur::replay_test::start_screen_replay(client);
  ASSERT_EQ(started.value("type", ""), "resolve") << started.dump();

  // The video packets of a saved clip, as ffprobe lists their decode times.
  const auto video_times = [](const std::string& clip) {
    return vedur::test::run_command_line("ffprobe -v error -select_streams v:0 -show_entries packet=dts -of csv=p=0 '" +
                                         clip + "'");
  };
  // Until the ring holds a keyframe the cut refuses with one of its texts. A clip cut just after
  // the first keyframe may hold that one picture alone: the save is repeated until one holds more.
  json saved;
  auto until = std::chrono::steady_clock::now() + vedur::test::kPatience;
  for (;;) {
    saved = client.call("save_instant_replay_clip");
    if (saved.value("type", "") == "resolve") {
      const auto [listed, listed_status] = video_times(saved["value"]["path"].get<std::string>());
      if (listed_status != 0 || std::count(listed.begin(), listed.end(), '\n') > 1) break;
    } else {
      const std::string why = saved.value("error", json()).get<std::string>();
      ASSERT_TRUE(why == "nothing buffered yet" || why == "no keyframe in the buffer yet" ||
                  why == "the ring is restarting — try again in a second")
          << why;
    }
    if (std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_EQ(saved.value("type", ""), "resolve") << saved.dump();
  const json record = saved["value"];
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  const std::filesystem::path path = record["path"].get<std::string>();
  // The built-in desktop runs a game: the clip lands in its executable's folder.
  EXPECT_EQ(record["game"], "league of legends.exe");
  EXPECT_EQ(path.parent_path(), clips / "league of legends.exe");
  EXPECT_EQ(path.filename().string(), "clip-" + std::to_string(record["createdMs"].get<uint64_t>()) + ".mp4");
  EXPECT_EQ(record["sizeBytes"].get<uint64_t>(), std::filesystem::file_size(path));
  EXPECT_EQ(record["audioTracks"], json({"Game", "Friends", "Mic"}));
  EXPECT_GT(record["durationMs"].get<uint64_t>(), 0u);

  auto [probe, probe_status] = vedur::test::run_command_line(
      "ffprobe -v error -show_entries stream=codec_type,codec_name -of json '" + path.string() + "'");
  ASSERT_EQ(probe_status, 0) << probe;
  const json streams = json::parse(probe)["streams"];
  ASSERT_EQ(streams.size(), 4u) << probe;
  EXPECT_EQ(streams[0]["codec_name"], "h264");
  for (int i = 1; i < 4; ++i) EXPECT_EQ(streams[i]["codec_name"], "opus") << probe;
  // The video's decode times only ever grow (their spacing follows the capture and may vary),
  // and every picture decodes: ffmpeg counts as many decoded frames as there are packets.
  auto [times, times_status] = video_times(path.string());
  ASSERT_EQ(times_status, 0) << times;
  std::vector<long long> dts;
  for (std::istringstream lines(times); std::getline(lines, line_text);) dts.push_back(std::stoll(line_text));
  ASSERT_GT(dts.size(), 1u) << times;
  for (size_t i = 1; i < dts.size(); ++i) ASSERT_LT(dts[i - 1], dts[i]) << "packet " << i << "\n" << times;
  // The encoder's time base is the clip's own, so ffmpeg rounds no two pictures onto one tick.
  auto [decode, decode_status] = vedur::test::run_command_line(
      "ffmpeg -nostdin -v error -xerror -i '" + path.string() + "' -map 0 -enc_time_base -1 -f null - -progress pipe:1 2>&1");
  EXPECT_EQ(decode_status, 0) << decode;
  const auto frames_at = decode.rfind("frame=");
  ASSERT_NE(frames_at, std::string::npos) << decode;
  EXPECT_EQ(std::stoul(decode.substr(frames_at + 6)), dts.size()) << decode;
  EXPECT_EQ(decode.find("rror"), std::string::npos) << decode;

  // The page's save emits nothing: it answered instead.
  EXPECT_TRUE(client.events_so_far("replay-clip-staged").empty());

  const json stopped = client.call("stop_instant_replay_sync");
  EXPECT_EQ(stopped.value("type", ""), "resolve") << stopped.dump();
  EXPECT_EQ(stopped.value("value", json(1)), json()) << stopped.dump();
  off = client.call("save_instant_replay_clip");
  EXPECT_EQ(off.value("error", json()), "instant replay is not running") << off.dump();
}

}  // namespace

namespace {

// A frame rate or bit rate no replay records with is refused over the socket with its reason and
// leaves replay off; the largest accepted ones record, with a window past the longest (taken as
// 90 s): a clip can be saved from them.
TEST(ReplayProcess, FrameRatesAndBitRatesBeyondAReplaysAreRefusedAndTheLargestRecord) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient client(home.control_socket());
  const auto start = [&](uint32_t fps, uint32_t kbps, uint32_t window) {
    return client.call("start_instant_replay", {{"width", 320},
                                                {"height", 180},
                                                {"fps", fps},
                                                {"bitrateKbps", kbps},
                                                {"codec", "h264"},
                                                {"gameOnly", false},
                                                {"windowSeconds", window}});
  };
  const struct {
    uint32_t fps, kbps, window;
    const char* refusal;
  } refused[] = {
      {4'294'967'295u, 6000, 30, "fps 4294967295 is above 240: a replay records at most 240 frames a second"},
      {30, 4'294'967'295u, 30, "bitrateKbps 4294967295 is above 100000: a replay records at most 100000 kbps"},
  };
  for (const auto& r : refused) {
    const json answer = start(r.fps, r.kbps, r.window);
    EXPECT_EQ(answer.value("type", ""), "reject") << answer.dump();
    EXPECT_EQ(answer.value("error", json()), r.refusal) << answer.dump();
    const json off = client.call("save_instant_replay_clip");
    EXPECT_EQ(off.value("error", json()), "instant replay is not running") << off.dump();
  }

  const json started = start(240, 100'000, 1000);
  ASSERT_EQ(started.value("type", ""), "resolve") << started.dump();
  json saved;
  const auto until = std::chrono::steady_clock::now() + vedur::test::kPatience;
  do {
    saved = client.call("save_instant_replay_clip");
  } while (saved.value("type", "") != "resolve" && std::chrono::steady_clock::now() < until);
  ASSERT_EQ(saved.value("type", ""), "resolve") << saved.dump();
  EXPECT_GT(saved["value"]["sizeBytes"].get<uint64_t>(), 0u);
  EXPECT_EQ(client.call("stop_instant_replay_sync").value("type", ""), "resolve");
}

}  // namespace

namespace {

// Game-only replay in the real program: the supervisor finds the built-in desktop's game with
// the program's game detection and points the ring at the game's window; a clip saved from it
// lands in the game's folder.
TEST(ReplayProcess, GameOnlyReplayRecordsTheRunningGamesWindow) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient client(home.control_socket());
  const json started = vedur::replay_test::start_replay(client, /*game_only=*/true);
  ASSERT_EQ(started.value("type", ""), "resolve") << started.dump();

  const std::string on_game = "[Replay] ring → League of Legends (hwnd:";
  std::string log;
  ASSERT_TRUE(vedur::test::eventually([&] {
    log = vedur::test::slurp(home.log_file());
    return log.find(on_game) != std::string::npos;
  })) << log;
  EXPECT_EQ(log.find("[Replay] ring → screen"), std::string::npos) << log;

  json saved;
  ASSERT_TRUE(vedur::test::eventually([&] {
    saved = client.call("save_instant_replay_clip");
    return saved.value("type", "") == "resolve";
  })) << saved.dump();
  EXPECT_EQ(saved["value"]["game"], "league of legends.exe") << saved.dump();
  EXPECT_EQ(client.call("stop_instant_replay_sync").value("type", ""), "resolve");
}

}  // namespace
