// Instant replay in the real program, headless, over its control socket: the clips folder, a
// refused save while replay is off, a ring filled from the built-in desktop, a clip saved from
// it into the running game's folder that ffprobe and ffmpeg read (one H.264 stream and the
// three Opus tracks), and the stop.

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "support/command_line.h"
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

  const json dir = client.call("get_clips_dir");
  ASSERT_EQ(dir.value("type", ""), "resolve") << dir.dump();
  const std::filesystem::path clips = dir["value"].get<std::string>();
  EXPECT_EQ(clips.filename(), "clips");
  EXPECT_EQ(clips.parent_path().parent_path(), home.root / "data");

  json off = client.call("save_instant_replay_clip");
  EXPECT_EQ(off.value("type", ""), "reject") << off.dump();
  EXPECT_EQ(off.value("error", json()), "instant replay is not running") << off.dump();

  const json started = client.call("start_instant_replay", {{"width", 640},
                                                            {"height", 360},
                                                            {"fps", 30},
                                                            {"bitrateKbps", 1500},
                                                            {"codec", "h264"},
                                                            {"gameOnly", false},
                                                            {"windowSeconds", 30}});
  ASSERT_EQ(started.value("type", ""), "resolve") << started.dump();

  // Until the ring holds a keyframe the cut refuses with one of its texts.
  std::this_thread::sleep_for(2s);
  json saved;
  auto until = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    saved = client.call("save_instant_replay_clip");
    if (saved.value("type", "") == "resolve" || std::chrono::steady_clock::now() > until) break;
    const std::string why = saved.value("error", json()).get<std::string>();
    ASSERT_TRUE(why == "nothing buffered yet" || why == "no keyframe in the buffer yet" ||
                why == "the ring is restarting — try again in a second")
        << why;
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
  auto [decode, decode_status] =
      vedur::test::run_command_line("ffmpeg -v error -xerror -i '" + path.string() + "' -f null - 2>&1");
  EXPECT_EQ(decode_status, 0) << decode;
  EXPECT_TRUE(decode.empty()) << decode;

  // The page's save emits nothing: it answered instead.
  EXPECT_TRUE(client.events_so_far("replay-clip-staged").empty());

  const json stopped = client.call("stop_instant_replay_sync");
  EXPECT_EQ(stopped.value("type", ""), "resolve") << stopped.dump();
  EXPECT_EQ(stopped.value("value", json(1)), json()) << stopped.dump();
  off = client.call("save_instant_replay_clip");
  EXPECT_EQ(off.value("error", json()), "instant replay is not running") << off.dump();
}

}  // namespace
