#pragma once
// The clips folder: where staged clips go (the path kept in "clips_dir.txt" in the application
// data folder, else that folder's "clips"), how a game label becomes the name of its game
// folder, and which file names are staged clips. The folder is looked up anew on every call and
// never created here.

#include <filesystem>
#include <functional>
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

// The application data folder as the shell's path resolver gives it, or "app data dir: {}".
using AppDataDirFn = std::function<Result<std::filesystem::path>()>;

Result<std::filesystem::path> app_data_dir(const os::shell::AppHandle& app);
// The resolver of `app` as a function (for the code that takes one).
AppDataDirFn app_data_dir_fn(const os::shell::AppHandle& app);

// The clips folder in force: the trimmed text of the setting file when it holds any, taken
// unchanged as a path; else the default folder. Fails only with "app data dir: {}".
Result<std::filesystem::path> resolve_clips_dir(const AppDataDirFn& app_data);
Result<std::filesystem::path> resolve_clips_dir(const os::shell::AppHandle& app);
// The same for a caller that must not take a failure to read the setting for a choice: only a
// setting file that is not there means the default folder; one that is there and cannot be read
// fails with "read clips dir setting: {}".
Result<std::filesystem::path> resolve_clips_dir_strictly(const AppDataDirFn& app_data);

// The game folder name for a game label: the characters " * / : < > ? \ | and those below
// U+0021 become spaces, white space is trimmed from both ends, then full stops and spaces from
// the end; "Desktop" when nothing is left.
std::string clip_folder_name(std::string_view label);

// True when the path's last component is "clip-", one or more ASCII digits, ".mp4" (byte for
// byte); false without a last component or for one that is not valid UTF-8.
bool is_staged_clip_name(const std::filesystem::path& path);

// The path as text (invalid sequences replaced).
std::string path_text(const std::filesystem::path& path);

// Command `get_clips_dir`: the clips folder's path as a JSON string.
Result<command::Reply> get_clips_dir_command(command::Call& call);

}  // namespace vedur::capture::clips
