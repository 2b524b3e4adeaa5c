#pragma once
// The replay ring: the last seconds of encoded video and of three Opus tracks, in memory, for one
// replay session. Times are microseconds on the ring clock (time since the ring's start instant).
// The video queue is trimmed from its front by whole keyframe groups once the keyframe after the
// front group is older than the retention (window + 6 s); audio follows in the same lock hold.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/clips/shared_bytes.h"
#include "core/clock.h"

namespace vedur::capture::clips {

inline constexpr uint64_t kRingAudioFrameUs = 20'000;
inline constexpr uint64_t kRingExtraRetentionUs = 6'000'000;

// One encoded access unit exactly as the encoder returned it (Annex B or AV1 OBUs).
struct RingVideoSample {
  SharedBytes data;
  uint64_t timestamp_us = 0;  // when the captured frame went to the encoder, ring clock
  bool keyframe = false;
};

// One 20 ms slot: Opus packets of the game, friends and mic tracks, in that order, none empty.
// Frame i of the queue begins at audio_origin_us + i * 20 ms.
struct RingAudioFrame {
  std::array<SharedBytes, 3> packets;
};

// What the video thread tells the ring once its encoder exists.
struct RingStreamDescription {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  bool h264 = false;
  bool ten_bit = false;
};

// Every field of the ring; guarded by the ring lock inside ReplayRing. Plain data, so the trim
// and the clip cut's selection can be driven directly by tests.
struct RingState {
  std::deque<RingVideoSample> video;
  std::deque<RingAudioFrame> audio;
  core::Instant start{};
  uint64_t window_us = 0;
  uint64_t retention_us = 0;  // window + 6 s
  uint64_t audio_origin_us = 0;
  RingStreamDescription stream;
  // Payload bytes held by the two queues (kept by push and trim).
  uint64_t video_bytes = 0;
  uint64_t audio_bytes = 0;
};

// Drops whole keyframe groups from the front while the keyframe that follows the front group is
// more than the retention older than the newest sample; then drops audio frames older than the
// retention. Runs with the ring lock held (inside a video push).
void trim_replay_ring(RingState& ring);

// Ring clock of an instant: whole seconds * 1e6 + nanoseconds / 1000 since start (0 before it).
uint64_t ring_clock_us(core::Instant start, core::Instant now);

class ReplayRing {
 public:
  // An empty ring: start = now, retention = window + 6 s, audio origin 0, size 0x0, 10-bit off.
  ReplayRing(core::Instant start, uint64_t window_us, uint32_t fps, bool h264);
  static std::shared_ptr<ReplayRing> create(const core::Clock& clock, uint64_t window_us,
                                            uint32_t fps, bool h264);

  ReplayRing(const ReplayRing&) = delete;
  ReplayRing& operator=(const ReplayRing&) = delete;

  // Stream description, once the video thread has its encoder.
  void describe_stream(const RingStreamDescription& description);
  core::Instant start() const;
  uint64_t window_us() const;
  // Ring clock of `now`.
  uint64_t clock_us(core::Instant now) const;

  // Audio thread, once at its start.
  void set_audio_origin(uint64_t origin_us);

  // Video thread, once per successful encode: appends the samples in order, then trims.
  void push_video(std::vector<RingVideoSample> samples);
  void push_video(RingVideoSample sample);
  // Audio thread, per 20 ms frame. A frame with an empty or missing packet is not queued
  // (answers false). Never trims.
  bool push_audio(RingAudioFrame frame);

  // Runs f(const RingState&) under the ring lock; keep f to copying.
  template <class F>
  auto read(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(static_cast<const RingState&>(state_));
  }
  // Runs f(RingState&) under the ring lock (tests and the threads' own steps).
  template <class F>
  auto modify(F&& f) {
    std::lock_guard lock(mutex_);
    return f(state_);
  }

 private:
  mutable std::mutex mutex_;
  RingState state_;
};

}  // namespace vedur::capture::clips
