#pragma once
// What a call is answered when the application's exit overtakes it.

#include <string_view>

namespace vedur::os::shell {

// The answer of a call that the application's exit overtook: it was still waiting to run, or
// still running when the exit stopped waiting for it.
inline constexpr std::string_view kShuttingDownText = "the application is shutting down";

}  // namespace vedur::os::shell
