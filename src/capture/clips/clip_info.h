#pragma once
// What the clip list reads of a clip file: its duration and audio track names from the moov in
// the file's first bytes. Pure: the caller holds the bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vedur::capture::clips {

// How much of a clip file the list reads.
inline constexpr size_t kClipHeadBytes = 16384;

struct ClipInfo {
  uint64_t duration_ms = 0;
  std::vector<std::string> audio_tracks;
  bool operator==(const ClipInfo&) const = default;
};

// The duration (mvhd duration × 1000 / timescale, 0 for timescale 0, UINT64_MAX when the
// quotient passes 64 bits) and the audio track names (by track id) of the clip whose first
// bytes are `head`; none when the bytes hold no complete moov with an mvhd and tracks.
std::optional<ClipInfo> clip_info_from_head(std::span<const uint8_t> head);

// Milliseconds since 1970-01-01 for a count of 100-nanosecond units since 1601-01-01; 0 for a
// time before 1970.
uint64_t unix_ms_from_filetime(uint64_t filetime);

}  // namespace vedur::capture::clips
