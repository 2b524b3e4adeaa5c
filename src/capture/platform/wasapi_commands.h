#pragma once
// The audio commands of the command table: start and stop the live audio stream, read its
// error, and choose the clip microphone.

#include "core/result.h"
#include "command/call.h"

namespace vedur::capture::platform {

Result<command::Reply> start_native_audio_command(command::Call& call);
Result<command::Reply> stop_native_audio_command(command::Call& call);
Result<command::Reply> get_native_audio_error_command(command::Call& call);
Result<command::Reply> set_clip_mic_command(command::Call& call);

}  // namespace vedur::capture::platform
