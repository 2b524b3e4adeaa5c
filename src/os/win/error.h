#pragma once
// The calling thread's last error, as the desktop calls leave it, and the Windows error made
// from it.

#include <cstdint>

#include "core/winerr.h"
#include "os/kernel/error.h"

namespace vedur::os::win {

// The desktop calls share the kernel's error numbers and last error.
using kernel::kErrorAccessDenied;
using kernel::kErrorBadLength;
using kernel::kErrorInsufficientBuffer;
using kernel::kErrorInvalidFlags;
using kernel::kErrorInvalidHandle;
using kernel::kErrorInvalidMonitorHandle;
using kernel::kErrorInvalidParameter;
using kernel::kErrorInvalidWindowHandle;
using kernel::kErrorNoMoreFiles;
using kernel::kErrorNotEnoughMemory;
using kernel::kErrorNotEnoughQuota;

using kernel::hresult_from_win32;

inline uint32_t GetLastError() { return kernel::get_last_error(); }
inline void SetLastError(uint32_t code) { kernel::set_last_error(code); }

// The Windows error of a code (an error number or an HRESULT) with the system's message.
core::WinError win_error(uint32_t code);
// The Windows error made from the thread's last error code, with the reason the failing call
// left (kernel::set_last_error_with_reason) as its message when there is one.
core::WinError last_win_error();

}  // namespace vedur::os::win
