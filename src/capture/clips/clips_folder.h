#pragma once
// The clips folder: where staged clips go (the path kept in "clips_dir.txt" in the application
// data folder, else that folder's "clips"), how a game label becomes the name of its game
// folder, and which file names are staged clips. The folder is looked up anew on every call and
// never created here.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "command/call.h"
#include "core/result.h"
#include "os/shell/app.h"

namespace vedur::capture::clips {

inline constexpr std::string_view kClipsDirSettingFile = "clips_dir.txt";
inline constexpr std::string_view kDefaultClipsFolder = "clips";
inline constexpr std::string_view kDesktopFolderName = "Desktop";
inline constexpr std::string_view kStagedLogTarget = "app_lib::capture::clips::staged";
// The most the setting file holds: a folder's path (the system's paths are at most 4 KiB). A
// larger file is no setting of the program's and is never read.
inline constexpr uint64_t kLargestClipsDirSetting = 64 * 1024;

// The application data folder as the shell's path resolver gives it, or "app data dir: {}".
using AppDataDirFn = std::function<Result<std::filesystem::path>()>;

Result<std::filesystem::path> app_data_dir(const os::shell::AppHandle& app);
// The resolver of `app` as a function (for the code that takes one).
AppDataDirFn app_data_dir_fn(const os::shell::AppHandle& app);

// The clips folder in force, the one answer of every command that finds the folder: the trimmed
// text of the setting file when it holds any, taken unchanged as a path; else the default folder.
// A setting file that is no setting of the program's (a folder, a FIFO, a device or a socket, a
// link leading nowhere or to one of those, more than kLargestClipsDirSetting bytes, not UTF-8),
// or that names a folder set_clips_dir refuses (clips_dir_refusal, links on the way followed),
// is not used: the default folder is in force. A regular file that cannot be read (permission,
// an I/O error, too many open files) may hold a choice: no folder is told, "read clips dir
// setting: {why}". Either is logged once with why, and again only once the setting found
// changes. Fails otherwise only with "app data dir: {}".
Result<std::filesystem::path> resolve_clips_dir(const AppDataDirFn& app_data);
Result<std::filesystem::path> resolve_clips_dir(const os::shell::AppHandle& app);
// The same for a caller that acts on the setting's word (a move's record settled): a setting
// that is there and not used fails too, with "the clips folder setting {file} is not used: {why}".
Result<std::filesystem::path> resolve_clips_dir_strictly(const AppDataDirFn& app_data);

// Why no clips can be kept in the folder `dir` names, in the words set_clips_dir refuses it with
// after "create clips dir: ": a path holding a control character (C0, DEL or C1), a relative
// path, one in /proc, /sys or /dev; also where one of `steps` (the paths its walk passed
// through, os::fs::resolution_steps) lies there. None when it may be a clips folder.
std::optional<std::string> clips_dir_refusal(const std::filesystem::path& dir,
                                             std::span<const std::filesystem::path> steps = {});

// The game folder name for a game label: the characters " * / : < > ? \ | and those below
// U+0021 become spaces, white space is trimmed from both ends, then full stops and spaces from
// the end; "Desktop" when nothing is left.
std::string clip_folder_name(std::string_view label);

// True when the path's last component is "clip-", one or more ASCII digits, ".mp4" (byte for
// byte); false without a last component or for one that is not valid UTF-8.
bool is_staged_clip_name(const std::filesystem::path& path);

// The name of a clip's file while its save writes it, ".clip-{ms}-{n}.part", which no listing
// takes for a clip; and whether `name` is such a name (ASCII digits, one or more each).
std::string staging_clip_name(uint64_t created_ms, int n);
bool is_staging_clip_name(std::string_view name);

// The path as text (invalid sequences replaced).
std::string path_text(const std::filesystem::path& path);

// Command `get_clips_dir`: the clips folder's path as a JSON string.
Result<command::Reply> get_clips_dir_command(command::Call& call);

}  // namespace vedur::capture::clips
