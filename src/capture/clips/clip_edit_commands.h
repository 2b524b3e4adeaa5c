#pragma once
// The clip editor's commands: the clip arrives as the raw request body, the parameters in
// headers, and the new clip goes back as raw bytes.

#include "command/call.h"
#include "core/result.h"

namespace vedur::capture::clips {

// trim_clip: "x-start-ms", "x-end-ms".
Result<command::Reply> trim_clip_command(command::Call& call);

// mix_clip_audio: "x-keep", comma-separated on/off flags for the audio tracks in order.
Result<command::Reply> mix_clip_audio_command(command::Call& call);

}  // namespace vedur::capture::clips
