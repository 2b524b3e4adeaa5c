#pragma once
// The program's own files in its per-user folders (real paths, as the shell's path resolver
// gives them): folders created with their parents, whole-file reads and last-write times. Each
// call first asks the fault plan (os/sim/fault_plan) under the name of the system call it
// stands for: "CreateDirectoryW", "ReadFile", "GetFileTime". A planned failure fails the call
// with the plan's message (or the code's system text); "empty" succeeds without doing anything
// (a read answers no bytes).
//
// Every file the program reads here is one it writes itself (or a small one of the desktop's),
// so each read names the most it takes: a larger file is not the program's and is never read
// whole, however large it claims to be.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"

namespace vedur::os::fs {

// Creates `dir` and its missing parents (an existing folder is fine).
Status create_dir_all(const std::filesystem::path& dir);
// The file's bytes when it holds at most `limit` bytes. Fails for a missing file, a folder or
// anything that is not a regular file, and for a larger file, of which nothing is read:
// "{path} holds {n} bytes, more than any {what} ({limit} bytes)" (`what` names the kind of file:
// "record this program writes"), or "{path} holds more than any ..." for one that grows while it
// is read, of which at most `limit` + 1 bytes are read.
Result<std::string> read_small_file(const std::filesystem::path& path, uint64_t limit, std::string_view what);
// The file's last-write time on the wall clock.
Result<core::WallTime> last_write_time(const std::filesystem::path& path);
// (The program's own files are written by os::fs::write_file_replacing, os/fs/tree.h.)

}  // namespace vedur::os::fs
