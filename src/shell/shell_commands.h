#pragma once
// The commands whose whole behaviour belongs to the shell.

#include <cstdint>
#include <optional>

#include "core/result.h"
#include "shell/commands.h"

namespace vedur::shell {

Result<Reply> cmd_quit_now(Call& call);
Result<Reply> cmd_frontend_log(Call& call);
Result<Reply> cmd_take_launch_url(Call& call);
Result<Reply> cmd_set_close_to_tray(Call& call);
Result<Reply> cmd_set_shell_labels(Call& call);
Result<Reply> cmd_set_window_rounded(Call& call);
Result<Reply> cmd_get_system_idle_ms(Call& call);
Result<Reply> cmd_encoder_simulcast_enabled(Call& call);

// The idle time from the tick of the last input and the current tick, in wrapping unsigned
// 32-bit arithmetic; the error of a failed last-input query.
Result<uint64_t> system_idle_ms(std::optional<uint32_t> last_input_tick, uint32_t now_tick);

}  // namespace vedur::shell
