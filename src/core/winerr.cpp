#include "core/winerr.h"

#include <fmt/format.h>

namespace vedur::core {

std::string hresult_text(uint32_t hresult) { return fmt::format("HRESULT(0x{:08X})", hresult); }

std::string WinError::text() const {
  if (message.empty()) return hresult_text(hresult);
  return fmt::format("{} (0x{:08X})", message, hresult);
}

}  // namespace vedur::core
