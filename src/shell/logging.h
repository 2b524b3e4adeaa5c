#pragma once
// The program's log configuration and the page's way into the same log.

#include <string>
#include <string_view>

#include "core/log.h"
#include "os/shell/plugins/logging.h"

namespace vedur::shell {

inline constexpr uint64_t kLogFileLimit = 10'000'000;

// Levels: info by default, debug for the program's own targets, nothing from the web-view
// binding; outputs: standard output, "vedur.log" in the log folder, the pages.
os::shell::plugins::LogSettings log_settings();

// What a page's log line puts before its message.
inline constexpr std::string_view kFrontendPrefix = "[Frontend] ";
// The room of a page's message in its record: what the record carries (core::log::kMaxLogMessage)
// after the prefix. A longer message is cut to it before the call reaches the event loop
// (frontend_log's bound in the command table), so the line says how much of the page's own text
// was left out.
inline constexpr size_t kFrontendMessageRoom = core::log::kMaxLogMessage - kFrontendPrefix.size();

// Logs "[Frontend] {message}" at the page's level ("error", "warn", anything else info); the
// facade keeps the message on its one line.
void frontend_log(std::string_view level, std::string_view message);

}  // namespace vedur::shell
