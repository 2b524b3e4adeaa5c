#include "os/win/error.h"

namespace vedur::os::win {

core::WinError win_error(uint32_t code) {
  return core::WinError::from(static_cast<uint32_t>(kernel::hresult_from_win32(code)));
}

core::WinError last_win_error() {
  core::WinError e = win_error(GetLastError());
  if (const std::string& reason = kernel::last_error_reason(); !reason.empty()) e.message = reason;
  return e;
}

}  // namespace vedur::os::win
