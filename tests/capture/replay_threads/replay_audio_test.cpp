// The replay audio thread: the frame cutter on the clock and on game samples, silence for
// every failed encode, and the three tracks of a running thread decoded with libopus.

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <atomic>
#include <thread>

#include "capture/clips/replay_audio.h"
#include "capture/replay_threads/replay_world.h"
#include "support/joined_thread.h"
#include "support/log_capture.h"
#include "support/tone_detect.h"

using namespace vedur;
using namespace vedur::capture::clips;
using namespace std::chrono_literals;
namespace sim = vedur::os::sim;
using vedur::test::JoinedThread;

namespace {

std::vector<RingAudioFrame> audio_frames_of(const ReplayRing& ring) {
  return ring.read([](const RingState& s) { return std::vector<RingAudioFrame>(s.audio.begin(), s.audio.end()); });
}

// One track of the ring decoded, left channel.
std::vector<float> decode_track(const std::vector<RingAudioFrame>& frames, size_t track) {
  int error = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &error);
  std::vector<float> out, pcm(kReplayFrameFloats);
  for (const auto& f : frames) {
    const auto& p = *f.packets[track];
    const int n = opus_decode_float(dec, p.data(), opus_int32(p.size()), pcm.data(), kReplayFramePerChannel, 0);
    EXPECT_EQ(n, kReplayFramePerChannel);
    for (int i = 0; i < n; ++i) out.push_back(pcm[size_t(i) * 2]);
  }
  opus_decoder_destroy(dec);
  return out;
}

ReplayOpusEncoders replay_encoders() {
  auto e = create_replay_opus_encoders();
  EXPECT_TRUE(e.has_value());
  return std::move(*e);
}

TEST(ReplayFrameCutter, CutsOnTheClockWhileTheGameIsSilentOneFrameBehind) {
  auto ring = ReplayRing::create(core::system_clock(), 30'000'000, 30, true);
  ReplayFrameCutter cutter(ring, replay_encoders(), 1'000'000);
  capture::platform::SampleRing game;
  cutter.cut(1'045'000, game, nullptr, nullptr);
  EXPECT_EQ(cutter.frames_cut(), 1u);
  cutter.cut(1'060'000, game, nullptr, nullptr);
  EXPECT_EQ(cutter.frames_cut(), 2u);
  // Before the origin nothing is due.
  ReplayFrameCutter early(ring, replay_encoders(), 5'000'000);
  early.cut(1'000'000, game, nullptr, nullptr);
  EXPECT_EQ(early.frames_cut(), 0u);
  EXPECT_EQ(audio_frames_of(*ring).size(), 2u);
}

TEST(ReplayFrameCutter, GameSamplesDriveTheCutAndTheClockPadsTheRest) {
  auto ring = ReplayRing::create(core::system_clock(), 30'000'000, 30, true);
  ReplayFrameCutter cutter(ring, replay_encoders(), 0);
  capture::platform::SampleRing game(3000, 0.25f);
  capture::platform::SampleRing friends(500, 0.5f);
  cutter.cut(0, game, &friends, nullptr);
  EXPECT_EQ(cutter.frames_cut(), 1u);
  EXPECT_EQ(game.size(), 1080u);
  EXPECT_TRUE(friends.empty()) << "friends gives what it has";
  // The clock forces the next frame: 1080 game samples and 840 zeros.
  cutter.cut(60'000, game, &friends, nullptr);
  EXPECT_EQ(cutter.frames_cut(), 2u);
  EXPECT_TRUE(game.empty());
}

TEST(ReplayFrameCutter, AFailedEncodeStillFillsItsSlotWithSilence) {
  for (const bool silence_packet : {true, false}) {
    SCOPED_TRACE(silence_packet ? "with the silence packet" : "without it");
    test::LogCapture log;
    auto ring = ReplayRing::create(core::system_clock(), 30'000'000, 30, true);
    ReplayFrameCutter cutter(ring, replay_encoders(), 0);
    if (!silence_packet) cutter.drop_silence_packet_for_tests();
    // An encoder held to 40 ms frames refuses 20 ms ones: every friends encode fails.
    ASSERT_EQ(opus_encoder_ctl(cutter.encoders()[1].get(), OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_40_MS)),
              OPUS_OK);
    capture::platform::SampleRing game(3 * kReplayFrameFloats, 0.25f), friends(3 * kReplayFrameFloats, 0.5f);
    cutter.cut(0, game, &friends, nullptr);
    EXPECT_EQ(cutter.frames_cut(), 3u);
    const auto frames = audio_frames_of(*ring);
    ASSERT_EQ(frames.size(), 3u) << "no slot is dropped";
    for (const auto& f : frames) EXPECT_FALSE(f.packets[1]->empty());
    for (float v : decode_track(frames, 1)) ASSERT_LT(std::abs(v), 1e-4f);
    EXPECT_EQ(cutter.encode_failures(), 3u);
    EXPECT_EQ(log.matching("[Replay] opus encode failed (#").size(), 1u) << "the first failure only";
  }
}

class ReplayAudioThread : public test::ReplayWorld {
 protected:
  // The audio thread on `ring` until `stop`; `ended` turns true once it has returned. A test
  // that leaves early stops it and moves the clock until it has ended.
  JoinedThread start_audio(const std::shared_ptr<ReplayRing>& ring, const core::StopFlag& stop,
                           std::atomic<bool>& ended) {
    return JoinedThread(
        [this, ring, stop, &ended] {
          run_replay_audio(ring, stop, clock_);
          ended = true;
        },
        [this, stop, &ended] {
          core::request_stop(stop);
          (void)drive(std::chrono::seconds(5), 0, [&] { return ended.load(); });
        });
  }
};

TEST_F(ReplayAudioThread, EachTrackHearsItsOwnSource) {
  test::LogCapture log;
  auto ring = make_ring();
  const core::StopFlag stop = core::make_stop_flag();
  std::atomic<bool> ended{false};
  JoinedThread audio = start_audio(ring, stop, ended);
  ASSERT_TRUE(drive(600ms, 1));
  core::request_stop(stop);
  ASSERT_TRUE(drive(1s, 0, [&] { return ended.load(); }));
  audio.join();
  EXPECT_EQ(log.matching("[Replay] audio start (game 2ch @ 48000 Hz, friends=on, mic=on)").size(), 1u);
  EXPECT_TRUE(log.matching("[Replay] audio loop ended").empty());
  const auto frames = audio_frames_of(*ring);
  ASSERT_GE(frames.size(), 25u);
  // Past the codec's start-up, a stretch of each track.
  auto heard = [&](size_t track, double hz) {
    const auto pcm = decode_track(frames, track);
    return test::tone_amplitude(std::span(pcm).subspan(4800, 9600), 48000, hz);
  };
  EXPECT_GT(heard(0, kGameHz), 0.2) << "the game track hears the game";
  EXPECT_LT(heard(0, kCallHz), 0.02) << "the game track does not hear the call";
  EXPECT_GT(heard(1, kCallHz), 0.2) << "the friends track hears the browser's tree";
  EXPECT_LT(heard(1, kGameHz), 0.02);
  EXPECT_GT(heard(2, kMicHz), 0.2) << "the mic track hears the microphone";
  EXPECT_LT(heard(2, kGameHz), 0.02);
  EXPECT_LT(heard(2, kCallHz), 0.02);
}

// The audio origin is the ring-clock instant the game loopback has started: the friends and mic
// streams and the encoders that open after it take time of their own, and the game's samples
// still land where they were played. Every stream's start here takes 300 ms of the clock.
TEST_F(ReplayAudioThread, TheAudioOriginIsWhenTheGameLoopbackStarted) {
  sim::FaultPlan::global().set_clock(&clock_);
  struct PlanClock {
    ~PlanClock() { sim::FaultPlan::global().set_clock(nullptr); }
  } plan_clock;
  sim::FaultPlan::global().add({.call = "IAudioClient::Start", .kind = sim::FaultKind::Delay, .delay = 300ms});
  test::LogCapture log;
  auto ring = make_ring();
  const core::StopFlag stop = core::make_stop_flag();
  std::atomic<bool> ended{false};
  JoinedThread audio = start_audio(ring, stop, ended);
  ASSERT_TRUE(drive(5s, 1, [&] { return !log.matching("[Replay] audio start").empty(); }));
  EXPECT_EQ(sim::FaultPlan::global().calls("IAudioClient::Start"), 3u) << "game, friends and mic";
  const uint64_t started_us = ring_clock_us(ring->start(), clock_.now());
  EXPECT_GE(started_us, 900'000u) << "all three starts took their time";
  const uint64_t origin = ring->read([](const RingState& s) { return s.audio_origin_us; });
  EXPECT_GE(origin, 300'000u) << "the game loopback had started";
  EXPECT_LT(origin, 600'000u) << "the origin is not when the other sources or the encoders were ready";
  // The frames cover the time since the origin, the opening of the others included.
  ASSERT_TRUE(drive(200ms, 1));
  core::request_stop(stop);
  ASSERT_TRUE(drive(1s, 0, [&] { return ended.load(); }));
  audio.join();
  const uint64_t now_us = ring_clock_us(ring->start(), clock_.now());
  const size_t slots = audio_frames_of(*ring).size();
  EXPECT_GE(slots + 2, (now_us - origin) / 20'000);
  EXPECT_LE(slots, (now_us - origin) / 20'000 + 1);
}

TEST_F(ReplayAudioThread, ADeadGameLoopbackPadsSilenceAndIsReopened) {
  test::LogCapture log;
  auto ring = make_ring();
  const core::StopFlag stop = core::make_stop_flag();
  std::atomic<bool> ended{false};
  JoinedThread audio = start_audio(ring, stop, ended);
  ASSERT_TRUE(drive(200ms, 1));
  // The next drain of the game fails once.
  sim::FaultPlan::global().add({.call = "IAudioCaptureClient::GetNextPacketSize", .times = 1});
  ASSERT_TRUE(drive(6s, 1, [&] { return !log.matching("[Replay] game loopback re-opened").empty(); }, 10ms));
  const auto died = log.matching("[Replay] game loopback died");
  EXPECT_EQ(died.size(), 1u);
  EXPECT_EQ(log.matching("[Replay] game loopback re-opened (2ch @ 48000 Hz)").size(), 1u);
  core::request_stop(stop);
  ASSERT_TRUE(drive(1s, 0, [&] { return ended.load(); }));
  audio.join();
  // The frames went on with the clock: one 20 ms slot for (about) every 20 ms of the run.
  const uint64_t origin = ring->read([](const RingState& s) { return s.audio_origin_us; });
  const uint64_t now_us = ring_clock_us(ring->start(), clock_.now());
  const size_t slots = audio_frames_of(*ring).size();
  EXPECT_GE(slots + 2, (now_us - origin) / 20'000);
  EXPECT_LE(slots, (now_us - origin) / 20'000 + 1);
}

TEST_F(ReplayAudioThread, AChangedClipMicIsFollowed) {
  os::audio::Engine::global().add_endpoint({.id = "usb", .friendly_name = u"USB Mic",
                                            .flow = os::audio::DataFlow::Capture,
                                            .mix_format = os::audio::make_format(true, 1, 48000, true),
                                            .tone_hz = 350, .level = 0.4f});
  test::LogCapture log;
  auto ring = make_ring();
  const core::StopFlag stop = core::make_stop_flag();
  std::atomic<bool> ended{false};
  JoinedThread audio = start_audio(ring, stop, ended);
  ASSERT_TRUE(drive(300ms, 1));
  const size_t before = audio_frames_of(*ring).size();
  capture::platform::set_clip_mic(std::string("USB Mic"));
  ASSERT_TRUE(drive(400ms, 1));
  core::request_stop(stop);
  ASSERT_TRUE(drive(1s, 0, [&] { return ended.load(); }));
  audio.join();
  capture::platform::set_clip_mic(std::nullopt);
  EXPECT_EQ(log.matching("[Replay] mic re-opened on the selected device").size(), 1u);
  const auto pcm = decode_track(audio_frames_of(*ring), 2);
  const size_t after = (before + 3) * 960;
  ASSERT_GT(pcm.size(), after + 9600);
  const auto tail = std::span(pcm).subspan(after, 9600);
  EXPECT_GT(test::tone_amplitude(tail, 48000, 350), 0.2) << "the new microphone";
  EXPECT_LT(test::tone_amplitude(tail, 48000, kMicHz), 0.02) << "not the old one";
}

}  // namespace
