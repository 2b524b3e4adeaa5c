#pragma once
// Choosing another clips folder: the new folder is created, the staged clips of the old
// folder's game folders are moved into game folders of the same names, and the choice is
// written to the setting file. A move never replaces a file: a clip whose destination is taken
// stays where it was.

#include <filesystem>
#include <optional>
#include <string>

#include "capture/clips/clips_folder.h"
#include "command/call.h"
#include "core/result.h"

namespace vedur::capture::clips {

// Moves the staged clips lying directly in the game folders of `old_dir` into game folders of
// the same names in `new_dir`, then removes the game folders and `old_dir` that this empties.
// Each clip is renamed without replacing; when that fails for another reason than a taken
// name, it is copied into a temporary file in the game folder, flushed, linked in without
// replacing and the source deleted. Every skipped folder or clip is logged as a warning.
void move_clips_folder(const std::filesystem::path& old_dir, const std::filesystem::path& new_dir);

// Creates `new_dir` ("create clips dir: {}", also for a relative path), resolves it ("resolve
// clips dir: {}"), moves the clips when `old_dir` exists and is another folder, and writes the
// path into `setting_file` in one step ("save clips dir setting: {}"). Answers the path as text.
Result<std::string> migrate_clips_dir_task(const std::filesystem::path& new_dir,
                                           const std::filesystem::path& old_dir,
                                           const std::filesystem::path& setting_file);

// Makes `path` (none, or only white space: the default folder) the clips folder; answers the
// new folder's path as text. Blocking work goes to `runtime`'s blocking pool.
Result<std::string> set_clips_dir(const AppDataDirFn& app_data, std::optional<std::string> path,
                                  core::Runtime& runtime);

// Command `set_clips_dir`: the new folder's path as a JSON string.
Result<command::Reply> set_clips_dir_command(command::Call& call);

}  // namespace vedur::capture::clips
