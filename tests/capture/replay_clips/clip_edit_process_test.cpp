// A clip the real program saved from its replay ring, trimmed and mixed over the control socket:
// ffprobe, `ffmpeg -xerror` and GStreamer read every answer, and the tracks of each stay in step
// with the source's (the audio runs on its own 20 ms grid, so it starts a little after a
// keyframe, and must keep that distance).

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "capture/clip_edit/clip_peer_tools.h"
#include "core/base64.h"
#include "os/sim/scenario.h"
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

// What ffprobe reads of a file, in one run: its streams (codec, start time, width, handler
// name), every stream's packets, and the times of the video's keyframes in seconds.
struct EditProbed {
  json streams;
  std::vector<std::vector<clip_peers::ProbedPacket>> packets;
  std::vector<double> keyframes;
};

EditProbed edit_probe(const std::string& path) {
  auto r = clip_peers::run("ffprobe -v error -show_entries stream=codec_type,codec_name,start_time,width:stream_tags=handler_name:"
                           "packet=stream_index,pts_time,flags,data_hash -show_data_hash md5 -of json '" + path +
                           "' 2>/dev/null");
  EditProbed probed;
  const json all = json::parse(r.out, nullptr, false);
  EXPECT_TRUE(all.is_object()) << "ffprobe read nothing of " << path;
  if (!all.is_object()) return probed;
  probed.streams = all.value("streams", json::array());
  for (const auto& p : all.value("packets", json::array())) {
    const auto stream = p.value("stream_index", size_t{0});
    const std::string pts = p.value("pts_time", "");
    const double t = pts.empty() || pts == "N/A" ? 0.0 : std::stod(pts);
    if (probed.packets.size() <= stream) probed.packets.resize(stream + 1);
    probed.packets[stream].push_back({t, p.value("data_hash", "")});
    if (stream == 0 && p.value("flags", "").find('K') != std::string::npos) probed.keyframes.push_back(t);
  }
  return probed;
}

// The built-in desktop on one small monitor (320 x 180 at 60 Hz), filled by the game's moving
// picture: the screen replay has the same tracks and fragments as on a full-size desktop, for a
// fraction of the pixels.
std::string small_desktop_scenario() {
  json scenario = json::parse(vedur::os::sim::default_scenario_text());
  scenario["monitors"] = json::array({{{"handle", 65537},
                                       {"device", "\\\\.\\DISPLAY1"},
                                       {"rect", {0, 0, 320, 180}},
                                       {"refreshHz", 60},
                                       {"primary", true}}});
  scenario["windows"] = json::array({{{"key", "game"},
                                      {"pid", 9100},
                                      {"class", "RiotWindowClass"},
                                      {"title", "Game"},
                                      {"rect", {0, 0, 320, 180}},
                                      {"picture", {{"kind", "moving"}, {"color", "#0AC8B9"}, {"seed", 5}}}}});
  return scenario.dump();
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
  const auto scenario = home.root / "small-desktop.json";
  std::ofstream(scenario) << small_desktop_scenario();
  VedurProcess vedur(home, {"--headless", "--scenario", scenario.string()});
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
  const EditProbed source = edit_probe(src);
  const auto& source_packets = source.packets;
  ASSERT_FALSE(source_packets.empty());
  ASSERT_FALSE(source.streams.empty());
  EXPECT_EQ(source.streams[0].value("width", 0), 320) << "the small desktop";
  const EditProbed cut = edit_probe(trimmed);
  ASSERT_EQ(cut.streams.size(), 4u) << cut.streams.dump();
  EXPECT_EQ(cut.streams[0].value("start_time", ""), "0.000000") << cut.streams.dump();
  ASSERT_FALSE(cut.packets.empty());
  EXPECT_LT(cut.packets[0].size(), source_packets[0].size()) << "shorter";
  edit_expect_decodes(trimmed);
  clip_peers::expect_tracks_in_step(source_packets, src, cut.packets, trimmed);

  // Friends alone passes through; all three are mixed into one track. Either way the pictures
  // are the source's, at their times, and the audio packets keep their places (within the
  // rounding of a 48 kHz tick). One case moves: the source's first fragment is stamped from clip
  // time 0 although its first packet began up to a packet's length before the keyframe, so its
  // grid lies `first_shift` after the rest (its last packet and the next are closer than 20 ms).
  // A fragment of the mix holds the packets from its keyframe to the next one, stamped 20 ms
  // apart from its first: when the mix's second fragment begins with the source's last
  // first-fragment packet, the rest of that fragment lies `first_shift` after its source times.
  constexpr double kTick = 1.5 / 48000;
  const auto& keyframes = source.keyframes;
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
    const EditProbed mixed = edit_probe(out);
    const json& streams = mixed.streams;
    ASSERT_EQ(streams.size(), 2u) << streams.dump();
    EXPECT_EQ(streams[1]["tags"].value("handler_name", ""), "Vedur Audio");
    EXPECT_EQ(streams[1].value("codec_name", ""), "opus");
    edit_expect_decodes(out);
    const auto& packets = mixed.packets;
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
