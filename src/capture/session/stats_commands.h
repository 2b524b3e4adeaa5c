#pragma once
// The command bodies of the capture statistics. Both answer JSON null while no share is live and
// never reject.

#include "command/call.h"
#include "core/result.h"

namespace vedur::capture::session {

// The whole statistics record as a JSON object.
Result<command::Reply> get_native_capture_stats_command(command::Call& call);
// The encode window since the previous call; starts the next window.
Result<command::Reply> take_encode_window_stats_command(command::Call& call);

}  // namespace vedur::capture::session
