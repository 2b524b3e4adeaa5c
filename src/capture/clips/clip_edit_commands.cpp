#include "capture/clips/clip_edit_commands.h"

#include "capture/clips/clip_mix.h"
#include "capture/clips/clip_trim.h"

namespace vedur::capture::clips {

// Runs on the command's runtime worker: the trim is a bounded pass over memory.
Result<command::Reply> trim_clip_command(command::Call& call) {
  const auto& request = call.request();
  auto trimmed = trim_fragmented_mp4(request.payload, request.headers);
  if (!trimmed) return Err(trimmed.error());
  return command::Reply::bytes(std::move(*trimmed));
}

// Runs on the command's runtime worker; its own decoders and encoder live for this call only.
Result<command::Reply> mix_clip_audio_command(command::Call& call) {
  const auto& request = call.request();
  auto mixed = mix_kept_audio_tracks(request.payload, request.headers);
  if (!mixed) return Err(mixed.error());
  return command::Reply::bytes(std::move(*mixed));
}

}  // namespace vedur::capture::clips
