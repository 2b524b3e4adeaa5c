#include "os/win/error.h"

#include "os/kernel/kernel.h"

namespace vedur::os::win {

namespace {

const char* message_of(uint32_t hresult) {
  switch (hresult) {
    case 0x80070005: return "Access is denied.";
    case 0x80070006: return "The handle is invalid.";
    case 0x80070008: return "Not enough memory resources are available to process this command.";
    case 0x80070012: return "There are no more files.";
    case 0x80070018: return "The program issued a command but the command length is incorrect.";
    case 0x80070057: return "The parameter is incorrect.";
    case 0x8007007A: return "The data area passed to a system call is too small.";
    case 0x800703EC: return "Invalid flags.";
    case 0x80070578: return "Invalid window handle.";
    case 0x800705B5: return "Invalid monitor handle.";
    case 0x80070718: return "Not enough quota is available to process this command.";
    default: return nullptr;
  }
}
}  // namespace

// One last error per thread for every platform call, kernel objects' included.
uint32_t GetLastError() { return kernel::get_last_error(); }
void SetLastError(uint32_t code) { kernel::set_last_error(code); }

uint32_t hresult_from_win32(uint32_t code) {
  if (code == 0 || (code & 0x80000000u)) return code;
  return 0x80070000u | (code & 0xFFFFu);
}

core::WinError win_error(uint32_t code) {
  const uint32_t hr = hresult_from_win32(code);
  const char* m = message_of(hr);
  return {hr, m ? m : ""};
}

core::WinError last_win_error() { return win_error(GetLastError()); }

}  // namespace vedur::os::win
