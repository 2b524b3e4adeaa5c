#pragma once
// What a call is answered when the application's exit overtakes it.

#include <string_view>

namespace vedur::os::shell {

// The answer of a call that the application's exit overtook: it was still waiting to run, or
// still running when the exit stopped waiting for it.
inline constexpr std::string_view kShuttingDownText = "the application is shutting down";

// The answer of a call that had claimed its answer (it was making its change) and had still not
// answered when the exit stopped waiting for it: it ran, and what came of it is not known.
inline constexpr std::string_view kRanUnfinishedText =
    "the call ran; it had not finished when the exit stopped waiting for it, so its outcome is not known";

}  // namespace vedur::os::shell
