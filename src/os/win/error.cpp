#include "os/win/error.h"

namespace vedur::os::win {

core::WinError win_error(uint32_t code) {
  return core::WinError::from(static_cast<uint32_t>(kernel::hresult_from_win32(code)));
}

core::WinError last_win_error() { return win_error(GetLastError()); }

}  // namespace vedur::os::win
