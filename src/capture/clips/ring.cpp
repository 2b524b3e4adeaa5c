#include "capture/clips/ring.h"

#include <chrono>

namespace vedur::capture::clips {

namespace {

uint64_t ring_payload_bytes(const RingAudioFrame& frame) {
  uint64_t total = 0;
  for (const auto& packet : frame.packets) total += bytes_of(packet).size();
  return total;
}

}  // namespace

uint64_t ring_clock_us(core::Instant start, core::Instant now) {
  if (now <= start) return 0;
  const auto elapsed = now - start;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return static_cast<uint64_t>(whole.count()) * 1'000'000u +
         static_cast<uint64_t>(nanos.count()) / 1000u;
}

void trim_replay_ring(RingState& ring) {
  if (ring.video.empty()) return;
  const uint64_t newest = ring.video.back().timestamp_us;

  // Video: drop the front group while the keyframe after it is more than the retention old.
  // The search resumes where the last one stopped, so a trim is linear in what it drops.
  size_t next = 1;
  for (;;) {
    while (next < ring.video.size() && !ring.video[next].keyframe) ++next;
    if (next >= ring.video.size()) break;
    const uint64_t keyframe_ts = ring.video[next].timestamp_us;
    const uint64_t age = newest > keyframe_ts ? newest - keyframe_ts : 0;
    if (age <= ring.retention_us) break;
    for (size_t i = 0; i < next; ++i) {
      ring.video_bytes -= bytes_of(ring.video.front().data).size();
      ring.video.pop_front();
    }
    next = 1;
  }

  // Audio: frames older than the retention leave, the origin moving with them.
  if (ring.audio.empty()) return;
  const uint64_t audio_end =
      ring.audio_origin_us + static_cast<uint64_t>(ring.audio.size()) * kRingAudioFrameUs;
  while (!ring.audio.empty()) {
    const uint64_t ahead = newest > ring.audio_origin_us ? newest - ring.audio_origin_us : 0;
    if (ahead <= ring.retention_us || audio_end <= ring.retention_us + kRingAudioFrameUs) break;
    ring.audio_bytes -= ring_payload_bytes(ring.audio.front());
    ring.audio.pop_front();
    ring.audio_origin_us += kRingAudioFrameUs;
  }
}

ReplayRing::ReplayRing(core::Instant start, uint64_t window_us, uint32_t fps, bool h264) {
  state_.start = start;
  state_.window_us = window_us;
  state_.retention_us = window_us + kRingExtraRetentionUs;
  state_.stream.fps = fps;
  state_.stream.h264 = h264;
}

std::shared_ptr<ReplayRing> ReplayRing::create(const core::Clock& clock, uint64_t window_us,
                                               uint32_t fps, bool h264) {
  return std::make_shared<ReplayRing>(clock.now(), window_us, fps, h264);
}

void ReplayRing::describe_stream(const RingStreamDescription& description) {
  std::lock_guard lock(mutex_);
  state_.stream = description;
}

core::Instant ReplayRing::start() const {
  std::lock_guard lock(mutex_);
  return state_.start;
}

uint64_t ReplayRing::window_us() const {
  std::lock_guard lock(mutex_);
  return state_.window_us;
}

uint64_t ReplayRing::clock_us(core::Instant now) const { return ring_clock_us(start(), now); }

void ReplayRing::set_audio_origin(uint64_t origin_us) {
  std::lock_guard lock(mutex_);
  state_.audio_origin_us = origin_us;
}

void ReplayRing::push_video(std::vector<RingVideoSample> samples) {
  std::lock_guard lock(mutex_);
  for (auto& sample : samples) {
    state_.video_bytes += bytes_of(sample.data).size();
    state_.video.push_back(std::move(sample));
  }
  trim_replay_ring(state_);
}

void ReplayRing::push_video(RingVideoSample sample) {
  std::vector<RingVideoSample> one;
  one.push_back(std::move(sample));
  push_video(std::move(one));
}

bool ReplayRing::push_audio(RingAudioFrame frame) {
  for (const auto& packet : frame.packets) {
    if (bytes_of(packet).empty()) return false;
  }
  std::lock_guard lock(mutex_);
  state_.audio_bytes += ring_payload_bytes(frame);
  state_.audio.push_back(std::move(frame));
  return true;
}

}  // namespace vedur::capture::clips
