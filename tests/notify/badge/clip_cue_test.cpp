// The clip cue: the embedded file as an outside reader sees it, the player's strict parse, and
// the cue heard by a loopback capture of our own process in the simulated audio engine.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "notify/sounds.h"
#include "os/audio/engine.h"
#include "os/audio/objects.h"
#include "os/audio/play_sound.h"
#include "os/kernel/kernel.h"
#include "os/sim/fault_plan.h"
#include "support/log_capture.h"
#include "support/tone_detect.h"

using namespace vedur;
using namespace std::chrono_literals;
namespace audio = vedur::os::audio;

namespace {

std::string cue_run_output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(("exec </dev/null; " + cmd).c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<uint8_t> cue_bytes() {
  auto s = notify::clip_cue_wav();
  return {s.begin(), s.end()};
}

void cue_put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

TEST(ClipCue, FfprobeReadsTheEmbeddedFile) {
  auto bytes = cue_bytes();
  ASSERT_EQ(bytes.size(), 64556u);
  char dir[] = "/tmp/vedur-cue-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string path = std::string(dir) + "/cue.wav";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  const std::string out = cue_run_output(
      "ffprobe -v error -count_packets -show_streams -show_format -of json '" + path + "' 2>&1");
  auto j = nlohmann::json::parse(out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << out;
  ASSERT_EQ(j["streams"].size(), 1u) << out;
  const auto& s = j["streams"][0];
  EXPECT_EQ(s["codec_name"], "pcm_s16le");
  EXPECT_EQ(s["channels"], 2);
  EXPECT_EQ(s["sample_rate"], "44100");
  EXPECT_EQ(s["bits_per_sample"], 16);
  EXPECT_EQ(s["duration_ts"], 16128);
  EXPECT_EQ(j["format"]["format_name"], "wav");
  EXPECT_EQ(j["format"]["size"], "64556");
  std::remove(path.c_str());
  rmdir(dir);
}

TEST(ClipCue, PlayerParsesStrictly) {
  const auto good = cue_bytes();
  ASSERT_TRUE(audio::parse_wave(good));
  EXPECT_EQ(audio::parse_wave(good)->frames(), 16128u);
  struct Case {
    const char* name;
    void (*spoil)(std::vector<uint8_t>&);
  };
  const Case cases[] = {
      {"not RIFF", [](std::vector<uint8_t>& b) { b[0] = 'X'; }},
      {"not WAVE", [](std::vector<uint8_t>& b) { b[8] = 'X'; }},
      {"RIFF size past the end", [](std::vector<uint8_t>& b) { cue_put32(b, 4, 64556); }},
      {"format chunk too short", [](std::vector<uint8_t>& b) { cue_put32(b, 16, 14); }},
      {"float format", [](std::vector<uint8_t>& b) { b[20] = 3; }},
      {"24-bit", [](std::vector<uint8_t>& b) { b[34] = 24; }},
      {"block alignment", [](std::vector<uint8_t>& b) { b[32] = 3; }},
      {"byte rate", [](std::vector<uint8_t>& b) { cue_put32(b, 28, 1000); }},
      {"no channels", [](std::vector<uint8_t>& b) { b[22] = 0; }},
      {"data chunk past the end", [](std::vector<uint8_t>& b) { cue_put32(b, 40, 64516); }},
      {"half a frame of data",
       [](std::vector<uint8_t>& b) {
         cue_put32(b, 40, 64510);
         cue_put32(b, 4, 64548 - 2);
         b.resize(b.size() - 2);
       }},
      {"data before format", [](std::vector<uint8_t>& b) { std::memcpy(b.data() + 12, "LIST", 4); }},
      {"truncated", [](std::vector<uint8_t>& b) { b.resize(30); }},
  };
  for (const auto& c : cases) {
    auto b = good;
    c.spoil(b);
    EXPECT_FALSE(audio::parse_wave(b)) << c.name;
    // The player takes the length from the header: only files whose header stays inside the
    // buffer are handed to it.
    const uint32_t riff = b.size() >= 8 ? b[4] | b[5] << 8 | b[6] << 16 | uint32_t{b[7]} << 24 : 0;
    if (b.size() >= 8 && std::memcmp(b.data(), "RIFF", 4) == 0 && uint64_t{riff} + 8 <= b.size()) {
      EXPECT_FALSE(audio::PlaySoundW(b.data(), nullptr, audio::kSndAsync | audio::kSndMemory))
          << c.name;
    }
  }
  // An odd-sized unknown chunk is padded; the data after it is found.
  std::vector<uint8_t> padded(good.begin(), good.begin() + 36);
  const uint8_t extra[] = {'x', 'y', 'z', ' ', 3, 0, 0, 0, 1, 2, 3, 0};
  padded.insert(padded.end(), std::begin(extra), std::end(extra));
  padded.insert(padded.end(), good.begin() + 36, good.end());
  cue_put32(padded, 4, static_cast<uint32_t>(padded.size() - 8));
  auto w = audio::parse_wave(padded);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->frames(), 16128u);
}

class ClipCuePlayback : public ::testing::Test {
 protected:
  static constexpr uint32_t kSelf = 4242;
  static constexpr uint32_t kOther = 5151;
  void SetUp() override {
    os::sim::FaultPlan::global().reset();
    audio::Engine::global().reset();
    os::kernel::set_clock(&clock_);
    os::kernel::set_current_process_id(kSelf);
    audio::Engine::global().add_endpoint({.id = "spk", .flow = audio::DataFlow::Render});
    audio::Engine::global().set_default_all_roles(audio::DataFlow::Render, "spk");
    auto& table = audio::Engine::global().use_tone_table();
    table.set({.pid = kSelf});
    table.set({.pid = kOther, .tone_hz = 300, .level = 0.3f});
  }
  void TearDown() override {
    os::sim::FaultPlan::global().reset();
    audio::Engine::global().reset();
    audio::Engine::global().install_default_devices();
    os::kernel::set_current_process_id(0);
    os::kernel::set_clock(nullptr);
  }

  // Float stereo 48 kHz from a process-loopback capture of `pid`'s tree (or everything else).
  struct Capture {
    audio::AudioClient* client = nullptr;
    audio::AudioCaptureClient* cap = nullptr;
    ~Capture() {
      if (cap) cap->release();
      if (client) {
        client->stop();
        client->release();
      }
    }
  };
  void open(Capture& c, uint32_t pid, bool include) {
    c.client = audio::detail::create_client(
        {.process_loopback = true, .pid = pid, .include_tree = include});
    auto fmt = audio::make_format(true, 2, 48000, true);
    ASSERT_EQ(c.client->initialize(audio::ShareMode::Shared, audio::kStreamFlagLoopback,
                                   10'000'000, 0, &fmt.format, nullptr),
              os::com::kOk);
    ASSERT_EQ(c.client->get_service(audio::AudioCaptureClient::kIid, reinterpret_cast<void**>(&c.cap)),
              os::com::kOk);
    ASSERT_EQ(c.client->start(), os::com::kOk);
  }
  // Reads every whole packet now available; left channel only.
  std::vector<float> drain(Capture& c, uint32_t* silent_packets = nullptr) {
    std::vector<float> left;
    for (;;) {
      uint8_t* data = nullptr;
      uint32_t frames = 0, flags = 0;
      if (c.cap->get_buffer(&data, &frames, &flags, nullptr, nullptr) != os::com::kOk) break;
      if (flags & audio::kBufferFlagSilent) {
        if (silent_packets) ++*silent_packets;
        left.insert(left.end(), frames, 0.0f);
      } else {
        for (uint32_t i = 0; i < frames; ++i) {
          float v;
          std::memcpy(&v, data + i * 8, 4);
          left.push_back(v);
        }
      }
      c.cap->release_buffer(frames);
    }
    return left;
  }

  core::VirtualClock clock_{core::WallTime(std::chrono::seconds(1'700'000'000)), false};
};

TEST_F(ClipCuePlayback, OwnProcessLoopbackHearsTheCueAndNothingElse) {
  Capture own, others;
  open(own, kSelf, true);
  open(others, kSelf, false);
  clock_.advance(50ms);
  uint32_t silent = 0;
  auto before = drain(own, &silent);
  EXPECT_EQ(silent, 5u) << "our process plays nothing before the cue";
  drain(others);

  const uint64_t started = audio::Engine::global().voices_started();
  notify::play_clip_cue();
  notify::play_clip_cue();  // a second clip starts the cue again, on top of the first
  EXPECT_EQ(audio::Engine::global().voices_started(), started + 2);
  clock_.advance(400ms);
  auto heard = drain(own);
  auto rest = drain(others);
  ASSERT_GE(heard.size(), 48000u * 370 / 1000);
  // First note in the first 0.18 s, second note after it; the other process's 300 Hz never.
  std::span<const float> first(heard.data() + 480, 7200), second(heard.data() + 9600, 7200);
  EXPECT_GT(test::tone_amplitude(first, 48000, 880), 0.3);
  EXPECT_LT(test::tone_amplitude(first, 48000, 1320), 0.05);
  EXPECT_GT(test::tone_amplitude(second, 48000, 1320), 0.2);
  EXPECT_LT(test::tone_amplitude(heard, 48000, 300), 0.01);
  // Everything-but-us hears the other process and not the cue.
  EXPECT_GT(test::tone_amplitude(rest, 48000, 300), 0.25);
  EXPECT_LT(test::tone_amplitude(std::span<const float>(rest.data() + 480, 7200), 48000, 880), 0.01);

  // After the cue has ended our process is silent again.
  clock_.advance(100ms);
  silent = 0;
  drain(own, &silent);
  EXPECT_EQ(silent, 10u);
}

TEST_F(ClipCuePlayback, FailureWithoutRenderEndpointIsWarnedOnce) {
  test::LogCapture logs;
  audio::Engine::global().set_default_all_roles(audio::DataFlow::Render, "");
  const uint64_t started = audio::sounds_started();
  notify::play_clip_cue();
  notify::play_clip_cue();
  // A refused call from the plan is a failure too, and still not reported again.
  audio::Engine::global().set_default_all_roles(audio::DataFlow::Render, "spk");
  os::sim::FaultPlan::global().add({.call = "PlaySoundW"});
  notify::play_clip_cue();
  EXPECT_EQ(audio::sounds_started(), started);
  auto warned = logs.matching("clip cue failed to play");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, core::log::Level::Warn);
  EXPECT_EQ(warned[0].target, "app_lib::notify::sounds");
  EXPECT_EQ(warned[0].message,
            "[Sounds] clip cue failed to play \u2014 the hotkey press has no audible confirmation");
  // A later success logs nothing either.
  os::sim::FaultPlan::global().reset();
  notify::play_clip_cue();
  EXPECT_EQ(audio::sounds_started(), started + 1);
  EXPECT_EQ(logs.matching("clip cue").size(), 1u);
}
