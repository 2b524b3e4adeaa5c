#pragma once
// The program's own files in its per-user folders (real paths, as the shell's path resolver
// gives them): folders created with their parents, whole-file reads and writes, last-write
// times and renames. Each call first asks the fault plan (os/sim/fault_plan) under the name of
// the system call it stands for: "CreateDirectoryW", "ReadFile", "GetFileTime", "WriteFile",
// "MoveFileExW", "DeleteFileW". A planned failure fails the call with the plan's message (or
// the code's system text); "empty" succeeds without doing anything (a read answers no bytes).

#include <filesystem>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"

namespace vedur::os::fs {

// Creates `dir` and its missing parents (an existing folder is fine).
Status create_dir_all(const std::filesystem::path& dir);
// The file's bytes. Fails for a missing file, a folder or anything that is not a regular file.
Result<std::string> read_file(const std::filesystem::path& path);
// The file's last-write time on the wall clock.
Result<core::WallTime> last_write_time(const std::filesystem::path& path);
// Writes `bytes` as the whole file, creating it (mode 0600) or truncating it, and flushes it to
// the disk.
Status write_file(const std::filesystem::path& path, std::string_view bytes);
// Moves `from` onto `to`, replacing `to` in one step.
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes the file; a missing file is fine.
Status remove_file(const std::filesystem::path& path);

}  // namespace vedur::os::fs
