#include "capture/clips/clip_edit_commands.h"

#include "capture/clips/clip_memory.h"
#include "capture/clips/clip_mix.h"
#include "capture/clips/clip_trim.h"

namespace vedur::capture::clips {

namespace {

// The new clip is at most about as large as the one sent: it takes a share for that much of the
// clip memory before it is made, and keeps it until the page has it.
Result<std::shared_ptr<void>> edit_share(const command::Call& call) {
  const auto* body = std::get_if<os::shell::Bytes>(&call.request().payload);
  return ClipMemory::global().reserve(clip_answer_bytes(body ? body->size() : 0));
}

}  // namespace

// Runs on the command's runtime worker: the trim is a bounded pass over memory.
Result<command::Reply> trim_clip_command(command::Call& call) {
  const auto& request = call.request();
  auto share = edit_share(call);
  if (!share) return Err(share.error());
  auto trimmed = trim_fragmented_mp4(request.payload, request.headers);
  if (!trimmed) return Err(trimmed.error());
  return command::Reply::bytes(std::move(*trimmed), std::move(*share));
}

// Runs on the command's runtime worker; its own decoders and encoder live for this call only.
Result<command::Reply> mix_clip_audio_command(command::Call& call) {
  const auto& request = call.request();
  auto share = edit_share(call);
  if (!share) return Err(share.error());
  auto mixed = mix_kept_audio_tracks(request.payload, request.headers);
  if (!mixed) return Err(mixed.error());
  return command::Reply::bytes(std::move(*mixed), std::move(*share));
}

}  // namespace vedur::capture::clips
