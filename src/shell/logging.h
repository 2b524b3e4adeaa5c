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

// Logs "[Frontend] {message}" at the page's level ("error", "warn", anything else info); the
// facade keeps the message on its one line.
void frontend_log(std::string_view level, std::string_view message);

}  // namespace vedur::shell
