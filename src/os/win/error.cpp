#include "os/win/error.h"

#include "os/kernel/kernel.h"

namespace vedur::os::win {


// One last error per thread for every platform call, kernel objects' included.
uint32_t GetLastError() { return kernel::get_last_error(); }
void SetLastError(uint32_t code) { kernel::set_last_error(code); }

uint32_t hresult_from_win32(uint32_t code) {
  if (code == 0 || (code & 0x80000000u)) return code;
  return 0x80070000u | (code & 0xFFFFu);
}

core::WinError win_error(uint32_t code) {
  return core::WinError::from(hresult_from_win32(code));
}

core::WinError last_win_error() { return win_error(GetLastError()); }

}  // namespace vedur::os::win
