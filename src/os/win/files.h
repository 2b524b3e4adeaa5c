#pragma once
// Files of the simulated machine by their Windows paths. The scenario's drive map says where a
// drive-rooted path lies on the real file system; the bytes, folders and listings are those of
// the real files. Names below a mapped entry are looked up without regard to case, as on NTFS:
// a name that is there in exactly the spelling given is taken, else the first entry of the real
// folder (in its listing order) whose name matches it ignoring case.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/winerr.h"
#include "os/win/error.h"
#include "os/win/types.h"

namespace vedur::os::win {

inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorDirectory = 267;  // the directory name is invalid
inline constexpr uint32_t kErrorFileTooLarge = 223;

inline constexpr uint32_t kFileAttributeDirectory = 0x10;
inline constexpr uint32_t kFileAttributeNormal = 0x80;
inline constexpr uint32_t kInvalidFileAttributes = 0xFFFFFFFF;

// The real path of a Windows path: the path made absolute the way the system does it ("\" and
// "/" both separate, "." and ".." are resolved, a drive letter may be either case), then the
// longest drive-map entry that holds it, compared component by component without regard to
// case, with the rest of the path appended, each name as the real folder spells it where one
// matches ignoring case and as written where none does. None when the path is not
// drive-rooted or no entry holds it.
std::optional<std::filesystem::path> real_path_of(std::u16string_view windows_path);

// Opens the file and reads it whole (CreateFileW, GetFileSizeEx, ReadFile). Fails as the system
// does: a path that no entry holds with ERROR_PATH_NOT_FOUND, a missing file with
// ERROR_FILE_NOT_FOUND, a folder, an unreadable file or anything that is not a regular file (a
// FIFO, a device: refused at once, never waited on) with ERROR_ACCESS_DENIED; and under a
// "CreateFileW" or "ReadFile" fault (an empty ReadFile reads no bytes).
core::WinResult<std::vector<uint8_t>> read_whole_file(std::u16string_view windows_path);
// The same for a file of at most `max_bytes`: a larger one (by its size when opened, or by
// what the read finds when it grew since) fails with ERROR_FILE_TOO_LARGE, and no more than
// `max_bytes` of it are ever held.
core::WinResult<std::vector<uint8_t>> read_whole_file(std::u16string_view windows_path, uint64_t max_bytes);

// GetFileAttributesW: kFileAttributeDirectory for a folder, kFileAttributeNormal for anything
// else that is there; kInvalidFileAttributes with the last error ERROR_FILE_NOT_FOUND or
// ERROR_PATH_NOT_FOUND when nothing is, or under a "GetFileAttributesW" fault.
uint32_t GetFileAttributesW(const char16_t* path);

// One entry of a folder listing.
struct FindData {
  uint32_t attributes = 0;
  uint64_t size = 0;
  char16_t file_name[260] = {};  // NUL-terminated
};

// FindFirstFileW over `pattern`, a folder path and a last component that may hold '*' and '?'
// (matched without regard to case; "*.*" matches every name). The entries come in the real
// folder's listing order, "." and ".." first except in a drive's root. Answers a kernel handle
// (counted while open) for FindNextFileW and FindClose, or kInvalidHandleValue with the last
// error: ERROR_PATH_NOT_FOUND (no such folder), ERROR_DIRECTORY (the folder is a file),
// ERROR_FILE_NOT_FOUND (nothing matches), ERROR_ACCESS_DENIED (unreadable), or a
// "FindFirstFileW" fault's code.
Handle FindFirstFileW(const char16_t* pattern, FindData* data);
// The next entry; false with ERROR_NO_MORE_FILES at the end. A "FindNextFileW" fault fails
// the call with its code and passes over the entry it would have answered (an entry that
// cannot be read); at the end the answer is ERROR_NO_MORE_FILES whatever the plan says.
bool FindNextFileW(Handle find, FindData* data);
bool FindClose(Handle find);

}  // namespace vedur::os::win
