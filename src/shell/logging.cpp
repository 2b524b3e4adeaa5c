#include "shell/logging.h"

#include "core/log.h"
#include "os/shell/lifecycle.h"

namespace vedur::shell {

using core::log::Level;

os::shell::plugins::LogSettings log_settings() {
  using os::shell::plugins::LogTarget;
  os::shell::plugins::LogSettings s;
  s.filter = core::log::Filter(Level::Info);
  s.filter.set("app_lib", Level::Debug);
  s.filter.set(os::shell::kWebviewBindingTarget, Level::Off);
  s.targets = {{LogTarget::Kind::Stdout, ""},
               {LogTarget::Kind::LogDir, "vedur"},
               {LogTarget::Kind::Webview, ""}};
  s.max_file_size = kLogFileLimit;
  return s;
}

void frontend_log(std::string_view level, std::string_view message) {
  constexpr const char* kTarget = "app_lib::shell::logging";
  if (level == "error") {
    LOG_ERROR(kTarget, "[Frontend] {}", message);
  } else if (level == "warn") {
    LOG_WARN(kTarget, "[Frontend] {}", message);
  } else {
    LOG_INFO(kTarget, "[Frontend] {}", message);
  }
}

}  // namespace vedur::shell
