#pragma once
// How the capture sources word the failures of platform calls.

#include <string>

#include "core/winerr.h"
#include "os/com/com.h"
#include "os/gpu/types.h"
#include "os/kernel/error.h"

namespace vedur::capture::platform {

// The text of the error a failed component call left: its message and code.
inline std::string platform_error(os::com::HResult hr) { return os::com::error_info(hr).text(); }

// The same for the calling thread's last error (a failed kernel call).
inline std::string last_error_text() {
  return platform_error(os::kernel::hresult_from_win32(os::kernel::get_last_error()));
}

// A call that succeeded without handing back its interface.
inline core::WinError no_interface() { return core::WinError::from(os::gpu::hr::kPointer); }

// The same, where the binding reports it as an error with no message of its own.
inline core::WinError no_object() { return core::WinError{os::gpu::hr::kPointer, ""}; }

}  // namespace vedur::capture::platform
