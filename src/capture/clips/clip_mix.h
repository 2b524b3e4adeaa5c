#pragma once
// Turning a clip with several audio tracks into one with at most one: the tracks switched on in
// "x-keep" are passed through (one) or decoded, summed, clamped and re-encoded with Opus (two or
// more); video samples and the video sample entry go through unchanged. A kept track must be
// Opus in 20 ms packets (what the new clip declares); any other is refused with the reason.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/clips/clip_request.h"
#include "capture/clips/mp4_writer.h"
#include "core/result.h"
#include "os/shell/ipc.h"

namespace vedur::capture::clips {

inline constexpr std::string_view kClipMixLogTarget = "app_lib::capture::clips::clip_mix";
inline constexpr std::string_view kMixedTrackName = "Vedur Audio";

// The new clip's writer input and the keep flags as read from x-keep.
struct MixedClip {
  ClipMuxInput input;
  std::vector<bool> keep;
};

// "x-keep" split at commas; a flag is set exactly when its trimmed piece is "1".
// "missing x-keep header" when absent or not printable.
Result<std::vector<bool>> parse_keep_header(const os::shell::Headers& headers);

// Parses the clip down to samples and builds its new content (everything but the writing).
Result<MixedClip> mix_clip_content(std::span<const uint8_t> body, const os::shell::Headers& headers);

// The new clip for a raw body and the "x-keep" header.
Result<std::vector<uint8_t>> mix_kept_audio_tracks(const os::shell::Payload& body,
                                                   const os::shell::Headers& headers);
Result<std::vector<uint8_t>> mix_kept_audio_tracks_bytes(std::span<const uint8_t> body,
                                                         const os::shell::Headers& headers);

}  // namespace vedur::capture::clips
