#pragma once
// The calling thread's last error, as the desktop calls leave it, and the Windows error made
// from it.

#include <cstdint>

#include "core/winerr.h"

namespace vedur::os::win {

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

uint32_t GetLastError();
void SetLastError(uint32_t code);

// 0 stays 0, an HRESULT (high bit set) stays itself, other codes become 0x8007xxxx.
uint32_t hresult_from_win32(uint32_t code);

// The Windows error of a code (an error number or an HRESULT) with the system's message.
core::WinError win_error(uint32_t code);
// The Windows error made from the thread's last error code.
core::WinError last_win_error();

}  // namespace vedur::os::win
