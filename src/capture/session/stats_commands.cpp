#include "capture/session/stats_commands.h"

#include "capture/session/stats.h"

namespace vedur::capture::session {

Result<command::Reply> get_native_capture_stats_command(command::Call&) {
  const auto snapshot = snapshot_capture_stats();
  if (!snapshot) return command::Reply::null();
  return command::Reply::raw_json(capture_stats_json(*snapshot));
}

Result<command::Reply> take_encode_window_stats_command(command::Call&) {
  const auto window = take_encode_window_stats();
  if (!window) return command::Reply::null();
  return command::Reply::raw_json(encode_window_json(*window));
}

}  // namespace vedur::capture::session
