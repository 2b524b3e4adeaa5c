#include "capture/encode/commands.h"

#include <string>

#include "capture/encode/av1_latch.h"
#include "capture/encode/probes.h"
#include "core/log.h"
#include "core/runtime.h"

namespace vedur::capture::encode {

namespace {
constexpr const char* kEncodeCommandsLog = "app_lib::capture::commands";
}

Result<command::Reply> detect_hw_video_codec_command(command::Call& call) {
  const bool share = call.opt_bool("share").value_or(false);
  // On the blocking pool already: the probe runs here.
  auto picked = core::run_caught([share] { return pick_video_codec_task(share); });
  if (!picked) {
    LOG_ERROR(kEncodeCommandsLog, "[NativeCapture] detect_hw_video_codec task failed: {}", picked.error());
    return command::Reply::json(std::string(kCodecH264));
  }
  if (*picked == kCodecAv1 && av1_latched()) {
    LOG_INFO(kEncodeCommandsLog, "[NativeCapture] AV1 latched off after an AV1 encoder failed a share: answering h264");
    return command::Reply::json(std::string(kCodecH264));
  }
  return command::Reply::json(std::string(*picked));
}

Result<command::Reply> encoder_temporal_svc_enabled_command(command::Call&) {
  auto enabled = core::run_caught([] { return probe_codec_flag_task(); });
  return command::Reply::json(enabled.value_or(false));
}

}  // namespace vedur::capture::encode
