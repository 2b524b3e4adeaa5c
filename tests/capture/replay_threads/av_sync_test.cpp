// Both replay threads on one clock: the game flashes white and plays a tone burst once a
// second; the ring's video is decoded (libavcodec) and its game track decoded (libopus), and
// every flash and every burst must come back at the ring time it happened, without drift,
// also when the encoder drops outputs now and then.

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>
#include <thread>

#include "capture/clips/replay_audio.h"
#include "capture/clips/replay_video.h"
#include "capture/replay_threads/replay_world.h"
#include "stream_decoder.h"

using namespace vedur;
using namespace vedur::capture::clips;
using namespace std::chrono_literals;
namespace sim = vedur::os::sim;

namespace {

constexpr int kSyncPulses = 5;
constexpr auto kSyncFirstPulse = 400ms;
constexpr auto kSyncPulseLength = 120ms;
constexpr uint32_t kSyncFps = 30;
constexpr double kBurstHz = 1000;

class AvSync : public test::ReplayWorld {
 protected:
  void adjust(sim::Desktop& d) override {
    for (auto& w : d.windows) {
      for (int k = 0; k < kSyncPulses; ++k) w.picture.flashes.push_back({kSyncFirstPulse + k * 1s, kSyncPulseLength});
    }
    for (auto& p : d.processes) {
      if (p.pid != kGamePid) continue;
      p.audio.reset();  // the game is silent between its bursts
      for (int k = 0; k < kSyncPulses; ++k) {
        p.bursts.push_back({.at = kSyncFirstPulse + k * 1s, .length = kSyncPulseLength, .frequency_hz = kBurstHz,
                            .level = 0.5});
      }
    }
  }

  struct Outcome {
    std::vector<double> flash_errors_ms;  // flash sample time - flash time, per pulse found
    std::vector<double> burst_errors_ms;  // burst onset - burst time, per pulse
    size_t video_samples = 0;
  };

  // Runs both threads over every pulse and measures what reached the ring.
  Outcome run_pulses(const std::vector<uint64_t>& dropped = {}) {
    auto ring = make_ring(30'000'000, kSyncFps, true);
    const core::StopFlag stop = core::make_stop_flag();
    std::atomic<int> ended{0};
    std::thread video([&] {
      run_replay_video({.target_id = "hwnd:" + std::to_string(kGameWindow), .ring = ring, .stop = stop,
                        .max_width = 1920, .max_height = 1080, .fps = kSyncFps, .bitrate_bps = 2'000'000,
                        .is_h264 = true},
                       clock_);
      ++ended;
    });
    std::thread audio([&] {
      run_replay_audio(ring, stop, clock_);
      ++ended;
    });
    const core::Duration span = kSyncFirstPulse + kSyncPulses * 1s;
    const bool driven = drive(span, 2);
    core::request_stop(stop);
    EXPECT_TRUE(drive(5s, 0, [&] { return ended.load() == 2; }));
    video.join();
    audio.join();
    EXPECT_TRUE(driven) << "the threads stopped waiting on the clock";
    EXPECT_FALSE(replay_stop_reason().get()) << *replay_stop_reason().get();

    // Picture time 0 on the ring clock.
    const core::Instant epoch = sim::World::global().picture_epoch();
    const int64_t epoch_ring_us = std::chrono::duration_cast<std::chrono::microseconds>(epoch - ring->start()).count();
    auto pulse_ring_us = [&](int k) {
      return epoch_ring_us + std::chrono::duration_cast<std::chrono::microseconds>(kSyncFirstPulse + k * 1s).count();
    };

    Outcome out;
    // Video: the first bright picture at or after each flash.
    const auto [samples, audio_frames, origin] = ring->read([](const RingState& s) {
      return std::tuple(std::vector<RingVideoSample>(s.video.begin(), s.video.end()),
                        std::vector<RingAudioFrame>(s.audio.begin(), s.audio.end()), s.audio_origin_us);
    });
    out.video_samples = samples.size();
    vedur_peers::StreamDecoder decoder(vedur_peers::StreamDecoder::Codec::H264);
    // (time, mean luma) of each picture decoded from a whole reference chain: from a keyframe up
    // to the first picture the encoder dropped (the n-th bitstream lock is the n-th picture out).
    std::vector<std::pair<int64_t, double>> luma;
    bool whole_chain = false;
    uint64_t lock = 1;
    for (const auto& s : samples) {
      for (; std::find(dropped.begin(), dropped.end(), lock) != dropped.end(); ++lock) whole_chain = false;
      ++lock;
      if (s.keyframe) whole_chain = true;
      auto got = decoder.decode(*s.data);
      EXPECT_TRUE(got.error.empty()) << got.error;
      if (!whole_chain) continue;
      for (const auto& pic : got.pictures) {
        luma.emplace_back(int64_t(s.timestamp_us), std::accumulate(pic.y.begin(), pic.y.end(), 0.0) / double(pic.y.size()));
      }
    }
    for (int k = 0; k < kSyncPulses; ++k) {
      const int64_t at = pulse_ring_us(k);
      for (const auto& [t, mean] : luma) {
        if (t < at - 100'000 || t > at + 100'000 || mean < 200) continue;
        out.flash_errors_ms.push_back(double(t - at) / 1000.0);
        break;
      }
    }
    // Audio: decode the game track; an onset is the first loud sample after a quiet stretch.
    int error = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 2, &error);
    std::vector<float> game;
    std::vector<float> pcm(kReplayFrameFloats);
    for (const auto& f : audio_frames) {
      const auto& p = *f.packets[0];
      const int n = opus_decode_float(dec, p.data(), opus_int32(p.size()), pcm.data(), kReplayFramePerChannel, 0);
      EXPECT_EQ(n, kReplayFramePerChannel);
      for (int i = 0; i < n; ++i) game.push_back(pcm[size_t(i) * 2]);
    }
    opus_decoder_destroy(dec);
    // The codec's look-ahead delays every decoded sample by the same amount.
    int lookahead = 0;
    {
      auto encoders = create_replay_opus_encoders();
      EXPECT_TRUE(encoders.has_value());
      if (encoders) opus_encoder_ctl((*encoders)[0].get(), OPUS_GET_LOOKAHEAD(&lookahead));
    }
    for (int k = 0; k < kSyncPulses; ++k) {
      const int64_t at = pulse_ring_us(k);
      const int64_t from_us = at - 300'000 - int64_t(origin);
      size_t i = size_t(std::max<int64_t>(0, from_us * 48 / 1000));
      for (; i < game.size() && std::abs(game[i]) < 0.1f; ++i) {
      }
      if (i >= game.size()) continue;
      const double onset_us = double(origin) + (double(i) - lookahead) * 1e6 / 48000.0;
      out.burst_errors_ms.push_back((onset_us - double(at)) / 1000.0);
    }
    return out;
  }

  static double spread(const std::vector<double>& v) {
    if (v.empty()) return 0;
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return *hi - *lo;
  }

  // A sample's time is when its picture went to the encoder: a flash reaches the compositor
  // at one of the next two refreshes (the capture's minimum update interval may pass one over)
  // and the encoder at the next due slot after that, so it is never early and at most two
  // refresh periods plus one frame interval late.
  static void expect_in_sync(const Outcome& o, size_t flashes_needed) {
    const double interval_ms = 1000.0 / kSyncFps;
    const double refresh_ms = 2 * 1000.0 / 60;
    EXPECT_GE(o.flash_errors_ms.size(), flashes_needed);
    for (double e : o.flash_errors_ms) {
      EXPECT_GE(e, 0.0) << "a flash before it happened";
      EXPECT_LE(e, interval_ms + refresh_ms + 0.5) << "a flash later than its frame slot";
    }
    ASSERT_EQ(o.burst_errors_ms.size(), size_t(kSyncPulses));
    for (double e : o.burst_errors_ms) EXPECT_LE(std::abs(e), 10.0) << "a burst off by more than 10 ms";
    EXPECT_LE(spread(o.burst_errors_ms), 10.0) << "the audio drifts";
    EXPECT_LE(spread(o.flash_errors_ms), interval_ms + refresh_ms) << "the video drifts";
  }
};

TEST_F(AvSync, EveryFlashAndBurstComesBackAtItsTime) {
  // The microphone takes 50 ms to open, after the game loopback has started.
  sim::FaultPlan::global().add(
      {.call = "IAudioClient::Initialize", .kind = sim::FaultKind::Delay, .nth = 3, .delay = 50ms});
  const Outcome o = run_pulses();
  expect_in_sync(o, kSyncPulses);
}

TEST_F(AvSync, AnEncoderThatDropsOutputsShiftsNothingElse) {
  // Pictures at about 0.6, 0.8, 1.1, 1.3, 2.8, 3.1 and 3.3 s come out empty: their inputs are
  // never answered. Keyframes (about 0, 2 and 4 s) start whole reference chains again.
  const std::vector<uint64_t> dropped{19, 26, 33, 40, 86, 93, 100};
  for (uint64_t n : dropped) {
    sim::FaultPlan::global().add({.call = "NvEncLockBitstream", .kind = sim::FaultKind::Empty, .nth = n});
  }
  const Outcome o = run_pulses(dropped);
  EXPECT_GE(sim::FaultPlan::global().calls("NvEncLockBitstream"), 100u);
  // The flashes at 0.4, 2.4 and 4.4 s lie in whole chains; the later two come after four and
  // seven dropped pictures.
  expect_in_sync(o, 3);
}

}  // namespace
