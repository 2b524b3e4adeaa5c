#pragma once
// The process environment as the desktop shows it to the program: the simulated desktop's
// environment (the scenario's "environment" section), never the environment of the Linux
// process the program runs in.

#include <optional>
#include <string>
#include <string_view>

namespace vedur::os::win {

inline constexpr uint32_t kErrorEnvvarNotFound = 203;

// GetEnvironmentVariableW: the value of the variable (names compare ASCII case-insensitively),
// as UTF-16 that may hold unpaired surrogates. None with the last error kErrorEnvvarNotFound
// when it is not set, or the fault's code under a "GetEnvironmentVariableW" fault (an empty
// answer reads as not set).
std::optional<std::u16string> get_environment_variable(std::u16string_view name);

}  // namespace vedur::os::win
