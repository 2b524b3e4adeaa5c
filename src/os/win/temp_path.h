#pragma once
// The user's temporary folder. Here it is a folder of the user's own, never a shared one: under
// XDG_RUNTIME_DIR when that is set, else /tmp/vedur-{uid}; the last component is made with
// mode 0700 when missing and refused unless it is a folder (not a link) the user owns that
// nobody else may read or write.

#include <cstdint>

namespace vedur::os::win {

// GetTempPathW: writes the folder's path with a trailing '/' and a terminating NUL into
// `buffer` and answers its length without the NUL; when `size` (in UTF-16 units) is too small,
// answers the size needed including the NUL and writes nothing. 0 on failure (the last error
// says why: the folder could not be made or is not private, or a "GetTempPathW" fault).
uint32_t GetTempPathW(uint32_t size, char16_t* buffer);

// GetModuleFileNameW(null module): the running executable's full path with a terminating NUL;
// answers its length, or `size` when it was cut short (the last error is then
// ERROR_INSUFFICIENT_BUFFER), or 0 on failure ("GetModuleFileNameW" fault).
uint32_t GetModuleFileNameW(char16_t* buffer, uint32_t size);

}  // namespace vedur::os::win
