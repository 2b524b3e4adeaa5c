#include "os/win/environment.h"

#include "core/text.h"
#include "os/sim/world.h"
#include "os/win/fault.h"

namespace vedur::os::win {

std::optional<std::u16string> get_environment_variable(std::u16string_view name) {
  if (auto f = detail::take_fault("GetEnvironmentVariableW")) {
    if (f.empty) SetLastError(kErrorEnvvarNotFound);
    return std::nullopt;
  }
  const std::string wanted = core::ascii_lower(core::utf16_to_utf8_lossy(name));
  for (auto& v : sim::World::global().environment()) {
    if (core::ascii_lower(core::utf16_to_utf8_lossy(v.name)) == wanted) return std::move(v.value);
  }
  SetLastError(kErrorEnvvarNotFound);
  return std::nullopt;
}

}  // namespace vedur::os::win
