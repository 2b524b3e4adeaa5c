#pragma once
// The command bodies of the capture sources: the target list, a target's thumbnail, and
// whether a share waits for its source.

#include "core/result.h"
#include "command/call.h"

namespace vedur::capture::platform {

// The targets as a JSON array of {"id", "name", "kind"}; never rejects.
Result<command::Reply> list_capture_targets_command(command::Call& call);
// `targetId`: the thumbnail's data URL, or the snapshot's error text.
Result<command::Reply> get_capture_thumbnail_command(command::Call& call);
Result<command::Reply> native_capture_waiting_for_source_command(command::Call& call);

}  // namespace vedur::capture::platform
