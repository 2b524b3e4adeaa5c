#include "shell/shell_commands.h"

#include "core/log.h"
#include "os/win/idle.h"
#include "shell/logging.h"
#include "shell/slots.h"
#include "shell/window.h"

namespace vedur::shell {

Result<Reply> cmd_quit_now(Call& call) {
  call.app().exit(0);
  return Reply::null();
}

Result<Reply> cmd_frontend_log(Call& call) {
  frontend_log(call.text("level"), call.text("message"));
  return Reply::null();
}

Result<Reply> cmd_take_launch_url(Call& call) {
  auto url = call.launch_url().take();
  return url ? Reply::json(*url) : Reply::null();
}

Result<Reply> cmd_set_close_to_tray(Call& call) {
  bool enabled = call.boolean("enabled");
  close_to_tray.store(enabled);
  LOG_INFO("app_lib::shell::window", "[Window] close button {}",
           enabled ? "hides to tray" : "quits");
  return Reply::null();
}

Result<Reply> cmd_set_shell_labels(Call& call) {
  relabel_tray(call.app(), call.labels("labels"));
  return Reply::null();
}

Result<Reply> cmd_set_window_rounded(Call& call) {
  apply_window_rounding(call.app(), call.boolean("rounded"));
  return Reply::null();
}

Result<uint64_t> system_idle_ms(std::optional<uint32_t> last_input_tick, uint32_t now_tick) {
  if (!last_input_tick) return Err("GetLastInputInfo failed.");
  return static_cast<uint64_t>(static_cast<uint32_t>(now_tick - *last_input_tick));
}

Result<Reply> cmd_get_system_idle_ms(Call&) {
  auto last = os::win::get_last_input_tick();
  auto idle = system_idle_ms(last, os::win::get_tick_count());
  if (!idle) return tl::unexpected(idle.error());
  return Reply::json(*idle);
}

Result<Reply> cmd_encoder_simulcast_enabled(Call&) { return Reply::json(true); }

}  // namespace vedur::shell
