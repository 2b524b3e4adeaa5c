#pragma once
// The audio commands of the command table: start and stop the live audio stream, read its
// error, and choose the clip microphone.

#include "core/result.h"
#include "shell/commands.h"

namespace vedur::capture::platform {

Result<shell::Reply> start_native_audio_command(shell::Call& call);
Result<shell::Reply> stop_native_audio_command(shell::Call& call);
Result<shell::Reply> get_native_audio_error_command(shell::Call& call);
Result<shell::Reply> set_clip_mic_command(shell::Call& call);

}  // namespace vedur::capture::platform
