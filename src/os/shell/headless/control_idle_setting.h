#pragma once
// The time limits of the program's own control socket. Its idle limit and the window of its
// minimum rate are 30 s each (ControlLimits); VEDUR_CONTROL_IDLE (a decimal count of
// milliseconds from kMinControlIdleMs to 30000, read once per process) lowers both, so tests
// show those limits in seconds.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "os/shell/headless/control_server.h"

namespace vedur::os::shell::headless {

// The least the limits may be lowered to.
inline constexpr uint64_t kMinControlIdleMs = 1000;

// The limits of the program's control socket, whose calls carry raw bodies of up to `max_body`
// bytes (control_limits_for_body), timed as VEDUR_CONTROL_IDLE says.
ControlLimits program_control_limits(size_t max_body);
// Why the process's VEDUR_CONTROL_IDLE was not taken (none when it is unset or was taken).
std::optional<std::string> control_idle_setting_problem();
// The span a VEDUR_CONTROL_IDLE text gives, or why it gives none (the error names the setting).
Result<core::Duration> parse_control_idle_setting(std::string_view text);

}  // namespace vedur::os::shell::headless
