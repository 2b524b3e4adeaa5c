// The real program's encoders are let go only once they are done with what they were given. The
// GPU here takes 200 ms over each picture, so a share at 60 frames a second keeps its encoder's
// ring of eight input slots full, and whatever ends the share or the instant replay (a stop, the
// program's quit) finds the encoder still busy for longer than the close waits for it. A share of
// the whole source (no size limit) stopped or ended by the quit, an AV1 share recording its
// bitstream, and an AV1 replay of a 1080p60 source that saves a clip: each ends cleanly, and what
// it sent, recorded or saved reads. In the sanitizer build an input read after its release ends
// the program with the sanitizer's report instead.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "media_server.h"
#include "support/command_line.h"
#include "vedur_process.h"

using namespace vedur::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Every picture's completion comes 200 ms late.
const std::map<std::string, std::string> kBusyEncoder = {
    {"VEDUR_FAULTS", R"([{"call": "NvEncEncodePicture:completion", "kind": "delay", "delayMs": 200}])"}};

// The game window of the built-in desktop.
std::string release_game_target(ControlClient& client) {
  const json targets = client.call("list_capture_targets");
  for (const auto& t : targets.value("value", json::array())) {
    if (t["name"].get<std::string>().rfind("League of Legends (TM) Client", 0) == 0) return t["id"];
  }
  ADD_FAILURE() << targets.dump();
  return "";
}

// What the program left on standard error that a sanitizer or a crash would have written.
void expect_no_sanitizer_report(const VedurProcess& vedur) {
  const std::string err = vedur.err();
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
}

}  // namespace

TEST(EncoderReleaseProcess, AShareEndingWhileItsEncoderIsBusyLeavesWhatItSentAndRecordedReadable) {
  const struct {
    const char* name;
    bool h264;
    bool record;
    bool stop_first;  // else the quit ends the share
  } cases[] = {
      {"H.264 of the whole source, stopped, then the quit", true, false, true},
      {"AV1 of the whole source recording its bitstream, ended by the quit", false, true, false},
  };
  uint32_t ssrc = 0x7100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ssrc += 16;
    vedur_peers::MediaServerConfig config;
    config.codec = c.h264 ? vedur_peers::StreamDecoder::Codec::H264 : vedur_peers::StreamDecoder::Codec::Av1;
    config.main = {ssrc, ssrc + 1};
    config.twcc_ext_id = 3;
    vedur_peers::MediaServer server(config);

    VedurHome home;
    VedurProcess vedur(home, {"--headless"}, kBusyEncoder);
    std::filesystem::path recording;
    {
      ControlClient client(home.control_socket());
      const std::string game = release_game_target(client);
      ASSERT_FALSE(game.empty());
      if (c.record) {
        const json armed = client.call("start_bitstream_recording");
        ASSERT_EQ(armed.value("type", ""), "resolve") << armed.dump();
        recording = armed["value"].get<std::string>();
      }
      const json started = client.call(
          "start_native_capture",
          {{"targetId", game},          {"ip", "127.0.0.1"},          {"port", server.port()},
           {"ssrc", ssrc},              {"payloadType", 96},          {"bitrateBps", 8'000'000},
           {"maxWidth", 4294967295u},   {"maxHeight", 4294967295u},   {"fps", 60},
           {"codec", c.h264 ? "h264" : "av1"}, {"h264Baseline", false}, {"svc", false},
           {"rtxSsrc", ssrc + 1},       {"rtxPt", 97}});
      ASSERT_EQ(started.value("type", ""), "resolve") << started.dump();
      ASSERT_TRUE(server.wait_until([](const auto&, const auto& f) { return f.size() >= 5; }, vedur::test::kPatience))
          << "frames decoded: " << server.counts().frames_decoded
          << ", error: " << client.call("get_native_capture_error").dump();
      // No limit: the share encodes the source at its own size, on the GPU's encoder. A machine
      // so loaded that the busy encoder answered nothing for seconds has the share retry it at
      // its 16-aligned size, or move down a backend, as the share's log says.
      // The share logs a retry before it rebuilds the encoder, and its statistics change once
      // the rebuilt one runs: a retry that comes while they are read is waited out, until the
      // statistics show the size the log tells of.
      json stats;
      bool aligned_retry = false, demoted = false;
      const auto source = [&](const char* key) {
        const uint32_t size = stats[key].get<uint32_t>();
        return aligned_retry ? size & ~15u : size;
      };
      (void)vedur.eventually([&] {
        stats = value(client.call("get_native_capture_stats"));
        const std::string log = slurp(home.log_file());
        aligned_retry = log.find("retrying with 16-aligned dimensions") != std::string::npos;
        demoted = log.find("NVENC backend failing at runtime; demoting one step") != std::string::npos;
        if (!stats.is_object() || !stats.contains("src_width") || !stats.contains("src_height")) return false;
        return stats["width"] == source("src_width") && stats["height"] == source("src_height");
      });
      ASSERT_TRUE(stats.is_object() && stats.contains("src_width") && stats.contains("src_height")) << stats.dump();
      EXPECT_EQ(stats["width"], source("src_width")) << stats.dump();
      EXPECT_EQ(stats["height"], source("src_height")) << stats.dump();
      if (!demoted) {
        EXPECT_EQ(stats["backend"], "NVENC") << stats.dump();
      }
      if (c.stop_first) {
        const json stopped = client.call("stop_native_capture_sync");
        EXPECT_EQ(stopped.value("type", ""), "resolve") << stopped.dump();
      }
      client.call("quit_now");
    }
    EXPECT_EQ(vedur.wait(), 0);
    expect_no_sanitizer_report(vedur);
    const auto n = server.counts();
    EXPECT_EQ(n.decode_errors + n.depacketise_errors, 0u);
    for (const auto& f : server.frames(ssrc)) {
      EXPECT_EQ(f.width, server.frames(ssrc).front().width);
      EXPECT_EQ(f.height, server.frames(ssrc).front().height);
    }
    if (c.record) {
      // The recording was closed with the share: a reader takes every frame it holds.
      auto [probe, status] = vedur::test::run_command_line(
          "ffprobe -v error -count_packets -show_entries stream=codec_name,nb_read_packets -of csv=p=0 '" +
          recording.string() + "' 2>&1");
      EXPECT_EQ(status, 0) << probe;
      EXPECT_EQ(probe.rfind("av1,", 0), 0u) << probe;
      auto [decode, decoded] =
          vedur::test::run_command_line("ffmpeg -nostdin -v error -xerror -i '" + recording.string() + "' -f null - 2>&1");
      EXPECT_EQ(decoded, 0) << decode;
    }
  }
}

TEST(EncoderReleaseProcess, AnAv1ReplayOf1080p60SavesAndStopsWhileItsEncoderIsBusy) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"}, kBusyEncoder);
  {
    ControlClient client(home.control_socket());
    const json started = client.call("start_instant_replay", {{"width", 1920},
                                                              {"height", 1080},
                                                              {"fps", 60},
                                                              {"bitrateKbps", 12000},
                                                              {"codec", "av1"},
                                                              {"gameOnly", false},
                                                              {"windowSeconds", 30}});
    ASSERT_EQ(started.value("type", ""), "resolve") << started.dump();
    // Until the ring holds a keyframe the cut refuses with one of its texts.
    json saved;
    (void)vedur.eventually([&] {
      saved = client.call("save_instant_replay_clip");
      if (saved.value("type", "") == "resolve") return true;
      std::this_thread::sleep_for(250ms);  // between cuts: each asks the program for work
      return false;
    });
    ASSERT_EQ(saved.value("type", ""), "resolve") << saved.dump();
    const std::filesystem::path clip = saved["value"]["path"].get<std::string>();
    auto [decode, decoded] =
        vedur::test::run_command_line("ffmpeg -nostdin -v error -xerror -i '" + clip.string() + "' -f null - 2>&1");
    EXPECT_EQ(decoded, 0) << decode;
    const json stopped = client.call("stop_instant_replay_sync");
    EXPECT_EQ(stopped.value("type", ""), "resolve") << stopped.dump();
    client.call("quit_now");
  }
  EXPECT_EQ(vedur.wait(), 0);
  expect_no_sanitizer_report(vedur);
}
