#include "capture/platform/wasapi_commands.h"

#include "capture/platform/wasapi_audio.h"
#include "capture/platform/wasapi_streams.h"

namespace vedur::capture::platform {

Result<shell::Reply> start_native_audio_command(shell::Call& call) {
  AudioStreamArgs args{.target_id = call.text("targetId"),
                       .ip = call.text("ip"),
                       .port = call.u16("port"),
                       .ssrc = call.u32("ssrc"),
                       .payload_type = call.u8("payloadType"),
                       .srtp_key = call.opt_text("srtpKey")};
  if (auto started = start_native_audio(std::move(args)); !started) {
    return tl::unexpected(started.error());
  }
  return shell::Reply::null();
}

Result<shell::Reply> stop_native_audio_command(shell::Call&) {
  stop_native_audio_session();
  return shell::Reply::null();
}

Result<shell::Reply> get_native_audio_error_command(shell::Call&) {
  auto error = get_native_audio_error();
  if (!error) return shell::Reply::null();
  return shell::Reply::json(*error);
}

Result<shell::Reply> set_clip_mic_command(shell::Call& call) {
  set_clip_mic(call.opt_text("label"));
  return shell::Reply::null();
}

}  // namespace vedur::capture::platform
