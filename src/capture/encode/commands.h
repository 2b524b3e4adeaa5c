#pragma once
// The command bodies of the hardware probes: the codec shares should use, and whether temporal
// SVC (L1T3) is available. Both run on the blocking pool, probe there and never reject.

#include "command/call.h"
#include "core/result.h"

namespace vedur::capture::encode {

// `share` (optional boolean, absent or null as false): "av1" or "h264". Answers "h264" in place
// of "av1" once the AV1 latch is set, and when the probe fails.
Result<command::Reply> detect_hw_video_codec_command(command::Call& call);
// true or false; false when the blocking task fails.
Result<command::Reply> encoder_temporal_svc_enabled_command(command::Call& call);

}  // namespace vedur::capture::encode
