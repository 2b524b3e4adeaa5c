#pragma once
// The command bodies of the capture sources: the target list, a target's thumbnail, and
// whether a share waits for its source.

#include "core/result.h"
#include "shell/commands.h"

namespace vedur::capture::platform {

// The targets as a JSON array of {"id", "name", "kind"}; never rejects.
Result<shell::Reply> list_capture_targets_command(shell::Call& call);
// `targetId`: the thumbnail's data URL, or the snapshot's error text.
Result<shell::Reply> get_capture_thumbnail_command(shell::Call& call);
Result<shell::Reply> native_capture_waiting_for_source_command(shell::Call& call);

}  // namespace vedur::capture::platform
