#include "capture/platform/wasapi_commands.h"

#include "capture/platform/wasapi_audio.h"
#include "capture/platform/wasapi_streams.h"

namespace vedur::capture::platform {

Result<command::Reply> start_native_audio_command(command::Call& call) {
  AudioStreamArgs args{.target_id = call.text("targetId"),
                       .ip = call.text("ip"),
                       .port = call.u16("port"),
                       .ssrc = call.u32("ssrc"),
                       .payload_type = call.u8("payloadType"),
                       .srtp_key = call.opt_text("srtpKey")};
  start_native_audio(std::move(args), answer_start_later(call));
  return command::Reply::later();
}

Result<command::Reply> stop_native_audio_command(command::Call&) {
  stop_native_audio_session();
  return command::Reply::null();
}

Result<command::Reply> get_native_audio_error_command(command::Call&) {
  auto error = get_native_audio_error();
  if (!error) return command::Reply::null();
  return command::Reply::json(*error);
}

Result<command::Reply> set_clip_mic_command(command::Call& call) {
  set_clip_mic(call.opt_text("label"));
  return command::Reply::null();
}

}  // namespace vedur::capture::platform
