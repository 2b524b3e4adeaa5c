#pragma once
// Files of the simulated machine by their Windows paths. The scenario's drive map says where a
// drive-rooted path lies on the real file system; the bytes are those of the real file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/winerr.h"

namespace vedur::os::win {

inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;

// The real path of a Windows path: the path made absolute the way the system does it ("\" and
// "/" both separate, "." and ".." are resolved, a drive letter may be either case), then the
// longest drive-map entry that holds it, compared component by component without regard to
// ASCII case, with the rest of the path appended. None when the path is not drive-rooted or no
// entry holds it.
std::optional<std::filesystem::path> real_path_of(std::u16string_view windows_path);

// Opens the file and reads it whole (CreateFileW, GetFileSizeEx, ReadFile). Fails as the system
// does: a path that no entry holds with ERROR_PATH_NOT_FOUND, a missing file with
// ERROR_FILE_NOT_FOUND, a folder or an unreadable file with ERROR_ACCESS_DENIED; and under a
// "CreateFileW" or "ReadFile" fault (an empty ReadFile reads no bytes).
core::WinResult<std::vector<uint8_t>> read_whole_file(std::u16string_view windows_path);

}  // namespace vedur::os::win
