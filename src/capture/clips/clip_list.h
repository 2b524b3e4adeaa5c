#pragma once
// The clip list: one ClipRecord per staged clip in the game folders of the clips folder, newest
// first, with the duration and audio track names read from the first 16 KiB of each file.
//
// The list stays inside the clips folder: the folder is opened once and every game folder and
// clip is opened beneath it without following links; a game folder or clip that is a link is
// taken only when it resolves inside the folder. One folder is listed once: a game folder that is
// a link to a folder listed already (a game folder itself, or one an earlier link led to) adds
// nothing. Only clip files are listed: regular files, and links to regular files, each of those
// with the size, time, duration and tracks of the file it leads to (what reading it gives). An
// item named like a clip that is a folder, a FIFO, a device or a socket, or a link to one, is
// left out and never opened.
//
// The list answers in every case, shorter or empty when something cannot be read; a listing
// that could not read the clips folder (other than for its absence), a game folder or a clip
// logs why, once per listing. One that left items out says so for the items no listing of that
// folder said before (an item that is gone from a listing is said again when it comes back).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/clips/clip_info.h"
#include "capture/clips/clip_record.h"
#include "command/call.h"
#include "core/result.h"

namespace vedur::capture::clips {

inline constexpr std::string_view kClipListLogTarget = "app_lib::capture::clips::clip_list";

// The same from the first 16 KiB of the file at `path`, read with one read call; none when the
// file cannot be opened or read, or is not a regular file (never waiting on a FIFO).
std::optional<ClipInfo> read_clip_info(const std::filesystem::path& path);

// The records of the staged clips under `clips_dir`, newest first (stable for equal times);
// empty when the folder cannot be listed (logged unless the folder does not exist).
std::vector<ClipRecord> list_clips_task(const std::filesystem::path& clips_dir);

// Command `list_local_clips`: the JSON array of the records. It never rejects: whatever goes
// wrong makes the list shorter or empty ("[]" when the folder cannot be listed, logged with the
// cause, and when no clips folder is in force: the setting cannot be read now, which
// resolve_clips_dir logs, or the data folder is not known).
Result<command::Reply> list_local_clips_command(command::Call& call);

}  // namespace vedur::capture::clips
