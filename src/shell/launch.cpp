#include "shell/launch.h"

#include "core/log.h"
#include "core/text.h"
#include "core/utf8.h"
#include "shell/window.h"

namespace vedur::shell::launch {

bool is_launch_url(std::string_view arg) { return arg.size() >= 8 && arg.starts_with(kScheme); }

std::optional<std::string> find_launch_url(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (is_launch_url(a) && core::valid_utf8(a)) return a;
  }
  return std::nullopt;
}

std::optional<std::string> forwarded_launch_url(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (is_launch_url(a)) return core::utf8_lossy(a);
  }
  return std::nullopt;
}

void emit_launch_url(const os::shell::AppHandle& app, std::string url) {
  std::optional<std::string> to_emit;
  if (auto state = app.state<LaunchUrl>()) {
    to_emit = state->offer(std::move(url));
  } else {
    to_emit = std::move(url);
  }
  if (to_emit) (void)app.emit("deep-link-url", *to_emit);
}

void on_second_instance(const os::shell::AppHandle& app, const std::vector<std::string>& args,
                        const std::string&) {
  LOG_INFO("app_lib::shell::launch", "[Startup] second instance forwarded to the running one");
  show_main_window(app);
  if (auto url = forwarded_launch_url(args)) emit_launch_url(app, std::move(*url));
}

}  // namespace vedur::shell::launch
