#pragma once
// The calling thread's last error, which every platform call leaves (kernel objects' and the
// desktop's alike), and the Win32-style error numbers it takes.

#include <cstdint>
#include <string>

namespace vedur::os::kernel {

inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorNoMoreFiles = 18;
inline constexpr uint32_t kErrorBadLength = 24;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorInvalidFlags = 1004;
inline constexpr uint32_t kErrorInvalidWindowHandle = 1400;
inline constexpr uint32_t kErrorInvalidMonitorHandle = 1461;
inline constexpr uint32_t kErrorNotEnoughQuota = 1816;

uint32_t get_last_error();
void set_last_error(uint32_t code);
// Where a stand-in's facility failed for a reason of its own (what a bus peer or the X server
// said), the error is left with that reason, which the Windows error of the thread's last error
// then carries as its message (os/win/error.h). The next set_last_error forgets it.
void set_last_error_with_reason(uint32_t code, std::string reason);
// The reason left with the thread's last error; empty when none was.
const std::string& last_error_reason();
// 0 stays 0, an HRESULT (high bit set) stays itself, other codes become 0x8007xxxx.
int32_t hresult_from_win32(uint32_t code);

}  // namespace vedur::os::kernel
