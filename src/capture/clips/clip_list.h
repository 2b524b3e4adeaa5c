#pragma once
// The clip list: one ClipRecord per staged clip in the game folders of the clips folder, newest
// first, with the duration and audio track names read from the first 16 KiB of each file.
//
// The list stays inside the clips folder: the folder is opened once and every game folder and
// clip is opened beneath it without following links; a game folder or clip that is a link is
// taken only when it resolves inside the folder, and a clip that is a link, a folder, a FIFO or
// a device is listed without information and never opened.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/clips/clip_record.h"
#include "command/call.h"
#include "core/result.h"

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

// The same from the first 16 KiB of the file at `path`, read with one read call; none when the
// file cannot be opened or read, or is not a regular file (never waiting on a FIFO).
std::optional<ClipInfo> read_clip_info(const std::filesystem::path& path);

// Milliseconds since 1970-01-01 for a count of 100-nanosecond units since 1601-01-01; 0 for a
// time before 1970.
uint64_t unix_ms_from_filetime(uint64_t filetime);

// The records of the staged clips under `clips_dir`, newest first (stable for equal times);
// empty when the folder cannot be listed.
std::vector<ClipRecord> list_clips_task(const std::filesystem::path& clips_dir);

// Command `list_local_clips`: the JSON array of the records; "[]" whenever the folder cannot
// be resolved or listed.
Result<command::Reply> list_local_clips_command(command::Call& call);

}  // namespace vedur::capture::clips
