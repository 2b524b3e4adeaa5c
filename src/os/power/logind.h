#pragma once
// Internal to os/power: the login manager's inhibitor locks.

#include <cstdint>
#include <string>

#include <tl/expected.hpp>

namespace vedur::os::power::detail {

struct InhibitError {
  uint32_t code = 0;  // Windows-style error number
  std::string text;   // what the bus said
};

// Takes the lock `what` ("sleep", "idle") in "block" mode; answers its descriptor.
tl::expected<int, InhibitError> logind_inhibit(const std::string& what, const std::string& why);

// A bus error name as a Windows-style error number.
uint32_t inhibit_error_code(const std::string& dbus_error_name);

}  // namespace vedur::os::power::detail
