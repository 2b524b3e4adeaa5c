#pragma once
// The logging facility: installs the facade's filter and outputs when the application is
// built. Its outputs: standard output, a size-limited file in the application's log folder
// (resolved and created here; a failure fails the build) and the pages, as the event
// "log://log" with {"message": the line, "level": 1 trace .. 5 error}, handed to the async
// runtime.

#include <cstdint>
#include <string>
#include <vector>

#include "core/log.h"
#include "os/shell/app.h"

namespace vedur::os::shell::plugins {

struct LogTarget {
  enum class Kind { Stdout, LogDir, Webview };
  Kind kind;
  std::string file_name;  // LogDir: the file's name without ".log"
};

struct LogSettings {
  core::log::Filter filter;
  std::vector<LogTarget> targets;
  uint64_t max_file_size = 40'000;
  core::Clock* clock = nullptr;  // time stamps (null: the system clock)
};

inline constexpr const char* kLogEvent = "log://log";

// The page's level number of a record: 6 minus the facade's level.
int page_level(core::log::Level level);

class LoggingPlugin final : public Plugin {
 public:
  explicit LoggingPlugin(LogSettings settings) : settings_(std::move(settings)) {}
  std::string_view name() const override { return "log"; }
  Result<std::optional<int>> setup(AppCore& app) override;
  // After a log folder that could not be made or opened: what stands in the way and what the user
  // can do about it.
  std::string_view start_failure_hint() const override { return failure_hint_; }

 private:
  LogSettings settings_;
  std::string failure_hint_;
};

}  // namespace vedur::os::shell::plugins
