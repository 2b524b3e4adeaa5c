// A clip the real program saved from its replay ring, trimmed and mixed over the control socket:
// ffprobe, `ffmpeg -xerror` and GStreamer read every answer, and the tracks of each stay in step
// with the source's (the audio runs on its own 20 ms grid, so it starts a little after a
// keyframe, and must keep that distance).

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "capture/clip_edit/clip_peer_tools.h"
#include "core/base64.h"
#include "capture/replay_clips/replay_socket.h"
#include "vedur_process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vedur::testing::ControlClient;
using vedur::testing::VedurHome;
using vedur::testing::VedurProcess;

// The raw bytes a call answered.
std::vector<uint8_t> edit_bytes_of(const json& answer) {
  EXPECT_EQ(answer.value("type", ""), "resolve") << answer.dump().substr(0, 400);
  auto bytes = vedur::core::base64_decode(answer.value("bytes", ""), vedur::core::Base64Padding::Canonical);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : std::vector<uint8_t>{};
}

json edit_probe(const std::string& path) {
  auto r = clip_peers::run("ffprobe -v error -show_entries stream=codec_type,codec_name,start_time:stream_tags=handler_name "
                           "-of json '" + path + "' 2>/dev/null");
  return json::parse(r.out, nullptr, false);
}

// The times of the video's keyframes, in seconds.
std::vector<double> edit_keyframe_times(const std::string& path) {
  auto r = clip_peers::run("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,flags -of csv=p=0 '" +
                           path + "' 2>/dev/null");
  std::vector<double> times;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t comma = line.find(',');
    if (comma != std::string::npos && line.find('K', comma) != std::string::npos) times.push_back(std::stod(line));
  }
  return times;
}

// Every stream decodes: ffmpeg stops at the first error (-xerror), GStreamer decodes the video
// and the first audio track.
void edit_expect_decodes(const std::string& path) {
  auto ff = clip_peers::run("ffmpeg -nostdin -v error -xerror -i '" + path + "' -map 0 -f null - 2>&1");
  EXPECT_EQ(ff.rc, 0) << ff.out;
  if (!clip_peers::have("gst-launch-1.0")) return;
  auto gst = clip_peers::run("gst-launch-1.0 -q filesrc location='" + path +
                             "' ! qtdemux name=d d.video_0 ! queue ! h264parse ! avdec_h264 ! fakesink "
                             "d.audio_0 ! queue ! opusparse ! opusdec ! fakesink 2>&1");
  EXPECT_EQ(gst.rc, 0) << gst.out;
}

TEST(ClipEditProcess, ASavedClipIsTrimmedAndMixedWithItsTracksInStep) {
  if (!clip_peers::have("ffmpeg") || !clip_peers::have("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient client(home.control_socket());
  const json started = vedur::replay_test::start_screen_replay(client);
  ASSERT_EQ(started.value("type", ""), "resolve") << started.dump();
  // A clip of three fragments (a keyframe every two seconds): a trim inside it, and a mix whose
  // second fragment may keep the first one's grid while the third is at its times again.
  json record;
  const auto until = std::chrono::steady_clock::now() + vedur::test::kPatience;
  for (;;) {
    const json saved = client.call("save_instant_replay_clip");
    if (saved.value("type", "") == "resolve" && saved["value"].value("durationMs", 0) >= 5000) {
      record = saved["value"];
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until) << saved.dump();
    std::this_thread::sleep_for(500ms);
  }
  (void)client.call("stop_instant_replay_sync");
  const std::string src = record["path"].get<std::string>();
  const auto body = clip_peers::read_file(src);
  const std::string body64 = vedur::core::base64_encode(std::span<const uint8_t>(body));
  clip_peers::TempDir dir;

  const std::string trimmed = dir.file("trimmed.mp4");
  clip_peers::write_file(trimmed, edit_bytes_of(client.call_raw("trim_clip", body64,
                                                                 {{"x-start-ms", "2500"}, {"x-end-ms", "4000"}})));
  auto streams = edit_probe(trimmed)["streams"];
  ASSERT_EQ(streams.size(), 4u) << streams.dump();
  EXPECT_EQ(streams[0].value("start_time", ""), "0.000000") << streams.dump();
  const auto source_packets = clip_peers::probe_packets(src);
  ASSERT_FALSE(source_packets.empty());
  EXPECT_LT(clip_peers::probe_packets(trimmed)[0].size(), source_packets[0].size()) << "shorter";
  edit_expect_decodes(trimmed);
  clip_peers::expect_tracks_in_step(src, trimmed);

  // Friends alone passes through; all three are mixed into one track. Either way the pictures
  // are the source's, at their times, and the audio packets keep their places (within the
  // rounding of a 48 kHz tick). One case moves: the source's first fragment is stamped from clip
  // time 0 although its first packet began up to a packet's length before the keyframe, so its
  // grid lies `first_shift` after the rest (its last packet and the next are closer than 20 ms).
  // A fragment of the mix holds the packets from its keyframe to the next one, stamped 20 ms
  // apart from its first: when the mix's second fragment begins with the source's last
  // first-fragment packet, the rest of that fragment lies `first_shift` after its source times.
  constexpr double kTick = 1.5 / 48000;
  const auto keyframes = edit_keyframe_times(src);
  ASSERT_GE(keyframes.size(), 3u) << "three fragments";
  struct Mix {
    const char* keep;
    size_t track;       // the source stream whose times the audio carries
    bool passed_bytes;  // the audio packets are the source's own
  };
  for (const Mix& m : {Mix{"0,1,0", 2, true}, Mix{"1,1,1", 1, false}}) {
    SCOPED_TRACE(std::string("x-keep=") + m.keep);
    const std::string out = dir.file("mixed.mp4");
    clip_peers::write_file(out, edit_bytes_of(client.call_raw("mix_clip_audio", body64, {{"x-keep", m.keep}})));
    streams = edit_probe(out)["streams"];
    ASSERT_EQ(streams.size(), 2u) << streams.dump();
    EXPECT_EQ(streams[1]["tags"].value("handler_name", ""), "Vedur Audio");
    EXPECT_EQ(streams[1].value("codec_name", ""), "opus");
    edit_expect_decodes(out);
    const auto packets = clip_peers::probe_packets(out);
    ASSERT_EQ(packets.size(), 2u);
    ASSERT_EQ(packets[0].size(), source_packets[0].size()) << "every picture";
    for (size_t k = 0; k < packets[0].size(); ++k) {
      EXPECT_EQ(packets[0][k].hash, source_packets[0][k].hash) << k;
      EXPECT_NEAR(packets[0][k].pts, source_packets[0][k].pts, 1e-4) << k;
    }
    const auto& audio = source_packets[m.track];
    ASSERT_EQ(packets[1].size(), audio.size()) << "every packet";
    size_t first_end = audio.size();  // one past the source's first fragment
    double first_shift = 0;
    for (size_t k = 1; k < audio.size(); ++k) {
      const double step = audio[k].pts - audio[k - 1].pts;
      if (std::abs(step - 0.020) > kTick) {
        first_end = k;
        first_shift = 0.020 - step;
        break;
      }
    }
    ASSERT_GT(first_shift, -kTick) << "the source's first fragment begins late";
    ASSERT_LT(first_shift, 0.020) << "the source's first fragment begins a packet or more early";
    const bool second_on_first_grid = first_end < audio.size() && audio[first_end - 1].pts >= keyframes[1] - 1e-6;
    size_t misplaced = 0;
    std::string first_misplaced;
    for (size_t k = 0; k < audio.size(); ++k) {
      if (m.passed_bytes) {
        EXPECT_EQ(packets[1][k].hash, audio[k].hash) << k;
      }
      const bool on_first_grid = second_on_first_grid && k >= first_end && audio[k].pts < keyframes[2] - 1e-6;
      const double moved = packets[1][k].pts - audio[k].pts;
      if (std::abs(moved - (on_first_grid ? first_shift : 0.0)) <= kTick) continue;
      if (misplaced++ == 0) {
        first_misplaced = fmt::format("packet {} moved {:.3f} ms ({:.6f} s in the source)", k, moved * 1000, audio[k].pts);
      }
    }
    EXPECT_EQ(misplaced, 0u) << first_misplaced << "; the source's first fragment, to packet " << first_end
                             << ", lies " << first_shift * 1000 << " ms late, the keyframes are at " << keyframes[1]
                             << " and " << keyframes[2] << " s";
  }
}

}  // namespace
