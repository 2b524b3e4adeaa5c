#include "capture/clips/clip_cut.h"

#include "core/log.h"

namespace vedur::capture::clips {

namespace {

constexpr std::string_view kReplayLogTarget = "app_lib::capture::clips::replay";
constexpr std::array<const char*, 3> kClipTrackNames = {"Game", "Friends", "Mic"};

}  // namespace

Result<ClipSelection> select_clip(const RingState& ring) {
  if (ring.video.empty()) return Err("nothing buffered yet");

  // Start: the newest keyframe at or before newest - window, else the oldest keyframe.
  const uint64_t newest = ring.video.back().timestamp_us;
  const uint64_t threshold = newest > ring.window_us ? newest - ring.window_us : 0;
  std::optional<uint64_t> start;
  for (auto it = ring.video.rbegin(); it != ring.video.rend(); ++it) {
    if (it->keyframe && it->timestamp_us <= threshold) {
      start = it->timestamp_us;
      break;
    }
  }
  if (!start) {
    for (const auto& sample : ring.video) {
      if (sample.keyframe) {
        start = sample.timestamp_us;
        break;
      }
    }
  }
  if (!start) return Err("no keyframe in the buffer yet");

  ClipSelection sel;
  ClipMuxInput& in = sel.input;
  // The queue's timestamps do not decrease: the copy starts at the first sample at or after start.
  size_t first = 0;
  while (first < ring.video.size() && ring.video[first].timestamp_us < *start) ++first;
  in.video.reserve(ring.video.size() - first);
  for (size_t i = first; i < ring.video.size(); ++i) {
    const auto& sample = ring.video[i];
    if (sample.timestamp_us < *start) continue;
    in.video.push_back({sample.data, sample.timestamp_us - *start, sample.keyframe});
  }

  in.audio_tracks.resize(kClipTrackNames.size());
  for (size_t t = 0; t < kClipTrackNames.size(); ++t) {
    in.audio_tracks[t].name = kClipTrackNames[t];
    in.audio_tracks[t].packets.reserve(ring.audio.size());
  }
  uint64_t t_us = ring.audio_origin_us;
  for (const auto& frame : ring.audio) {
    const uint64_t begins = t_us;
    t_us += kRingAudioFrameUs;
    if (begins > newest + kRingAudioFrameUs) break;  // later frames begin later still
    if (begins + kRingAudioFrameUs <= *start) continue;
    const uint64_t clip_ts = begins > *start ? begins - *start : 0;
    for (size_t t = 0; t < frame.packets.size(); ++t) {
      in.audio_tracks[t].packets.push_back({frame.packets[t], clip_ts});
    }
  }

  const uint32_t fps = ring.stream.fps == 0 ? 1 : ring.stream.fps;
  sel.duration_ms = (newest > *start ? (newest - *start) / 1000 : 0) + 1000 / fps;

  in.video_entry = VideoEntryFromKeyframe{ring.stream.h264, ring.stream.ten_bit};
  in.width = ring.stream.width;
  in.height = ring.stream.height;
  in.fps = ring.stream.fps;
  return sel;
}

Result<ClipCut> cut_replay_clip(const ReplayCutSources& sources) {
  if (auto reason = sources.stop_reason()) {
    return Errf("instant replay stopped: {}", *reason);
  }

  std::optional<Result<ClipSelection>> selected;
  sources.with_session_ring([&](ReplayRing* ring) {
    if (ring == nullptr) {
      if (!sources.supervisor_running()) {
        selected = Err("instant replay is not running");
      } else if (sources.game_only()) {
        selected = Err("no game running — the ring only records in-game");
      } else {
        selected = Err("the ring is restarting — try again in a second");
      }
      return;
    }
    selected = ring->read([](const RingState& state) { return select_clip(state); });
  });
  if (!selected) return Err("the ring is restarting — try again in a second");
  if (!*selected) return Err(selected->error());

  ClipSelection& sel = **selected;
  const size_t video_samples = sel.input.video.size();
  const size_t audio_samples = sel.input.audio_tracks.front().packets.size();
  const size_t tracks = sel.input.audio_tracks.size();
  auto bytes = write_clip_mp4(sel.input);
  if (!bytes) return Err(bytes.error());
  LOG_INFO(kReplayLogTarget,
           "[Replay] clipped {} ms → {} bytes ({} video samples, {} audio samples × {} tracks)",
           sel.duration_ms, bytes->size(), video_samples, audio_samples, tracks);
  return ClipCut{std::move(*bytes), sel.duration_ms};
}

}  // namespace vedur::capture::clips
