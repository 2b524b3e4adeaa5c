#pragma once
// Turning a clip with several audio tracks into one with at most one: the tracks switched on in
// "x-keep" are passed through (one) or decoded, summed, clamped and re-encoded with Opus (two or
// more); video samples and the video sample entry go through unchanged.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "os/shell/ipc.h"

namespace vedur::capture::clips {

inline constexpr std::string_view kClipMixLogTarget = "app_lib::capture::clips::clip_mix";
inline constexpr std::string_view kMixedTrackName = "Vedur Audio";

struct MixVideoSample {
  std::vector<uint8_t> data;
  uint64_t ts_us = 0;
  bool keyframe = false;
};

struct MixAudioPacket {
  std::vector<uint8_t> data;
  uint64_t ts_us = 0;
};

struct MixAudioTrack {
  std::string name;
  std::vector<MixAudioPacket> packets;
};

// Everything the new clip is written from.
struct MixedClip {
  std::vector<MixVideoSample> video;
  std::vector<uint8_t> video_entry;  // the source's video sample entry box, as it stands
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 30;
  std::optional<MixAudioTrack> audio;  // named kMixedTrackName when present
  std::vector<bool> keep;              // the flags as read from x-keep
};

// "x-keep" split at commas; a flag is set exactly when its trimmed piece is "1".
// "missing x-keep header" when absent or not printable.
Result<std::vector<bool>> parse_keep_header(const os::shell::Headers& headers);

// Parses the clip down to samples and builds its new content (everything but the writing).
Result<MixedClip> mix_clip_content(std::span<const uint8_t> body, const os::shell::Headers& headers);

}  // namespace vedur::capture::clips
