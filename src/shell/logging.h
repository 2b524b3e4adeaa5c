#pragma once
// The program's log configuration and the page's way into the same log.

#include <string>
#include <string_view>

#include "os/shell/plugins/logging.h"

namespace vedur::shell {

inline constexpr uint64_t kLogFileLimit = 10'000'000;

// Levels: info by default, debug for the program's own targets, nothing from the web-view
// binding; outputs: standard output, "vedur.log" in the log folder, the pages.
os::shell::plugins::LogSettings log_settings();

// Control characters (C0, DEL, C1, U+2028, U+2029) written as escapes, so a message stays on
// one log line.
std::string escape_control(std::string_view text);

// Logs "[Frontend] {message}" at the page's level ("error", "warn", anything else info).
void frontend_log(std::string_view level, std::string_view message);

}  // namespace vedur::shell
