// Moving a running share to another window or monitor: the new source is opened and its first
// frame, encoder, staging texture and converter are ready before anything of the old one goes.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "capture/platform/process.h"
#include "capture/session/capture_session.h"
#include "core/log.h"

namespace vedur::capture::session {

namespace {

constexpr std::string_view kSwapRunLog = "app_lib::capture::session::run";
constexpr std::string_view kSwapLog = "app_lib::capture::session::swap";
constexpr auto kSwapFrameWait = std::chrono::milliseconds(1500);

struct NewSource {
  platform::WgcSession wgc;
  uint32_t width = 0;
  uint32_t height = 0;
  SizeU32 encode;
  encode::EncoderBackend encoder;
  gpu::Ref<gpu::Texture2D> staging;
  platform::GpuConverter converter;
};

Result<NewSource> open_new_source(CaptureSession& s, const std::string& target) {
  auto item = platform::create_capture_item(target);
  if (!item) return Errf("create_capture_item: {}", item.error().text());
  auto wgc = platform::WgcSession::start(s.device, *item, s.fps, target, wgc_frame_counter());
  if (!wgc) return Errf("WgcSession::start: {}", wgc.error().text());
  gpu::Ref<os::capture::Direct3D11CaptureFrame> frame;
  gpu::Ref<gpu::Texture2D> texture;
  for (;;) {
    if (core::stop_requested(s.stop)) return Err("stopped while waiting for the first frame");
    if (platform::recv_signal_until(wgc->frame_signals, s.clock->now() + kSwapFrameWait, *s.clock) !=
        platform::SignalWait::Signal) {
      return Err("no frame within 1500ms (minimised or occluded target?)");
    }
    frame = platform::take_latest_frame(wgc->frame_pool);
    if (!frame) continue;
    auto got = platform::frame_texture(frame);
    if (!got) continue;
    texture = std::move(*got);
    break;
  }
  const uint32_t w = texture->desc().width;
  const uint32_t h = texture->desc().height;
  auto fitted = fit_capture_size(w, h, s.max_width, s.max_height);
  if (!fitted) return Errf("no encode dims for {}x{} source", w, h);
  auto encoder = encode::create_video_encoder(s.is_h264, fitted->width, fitted->height, s.fps, s.bitrate_bps,
                                              s.device, s.ten_bit, s.backend_index, s.temporal_svc,
                                              s.h264_baseline, w, h, true, *s.clock);
  if (!encoder) return Errf("EncoderBackend: {}", encoder.error());
  auto staging = platform::create_copy_texture(s.device.device, w, h);
  if (!staging) return Errf("create_copy_texture: {}", staging.error().text());
  if (auto staged = encode::stage_frame(*encoder, s.device.context, texture, *staging); !staged) {
    LOG_WARN(kSwapLog, "[NativeCapture] swap staging copy failed: {}", staged.error());
  }
  // The first frame was staged: its texture goes before the frame gives its buffer back.
  texture.reset();
  frame.reset();
  auto converter = platform::GpuConverter::create(s.device, w, h, fitted->width, fitted->height, s.fps,
                                                  encoder->ten_bit);
  if (!converter) return Errf("GpuConverter: {}", converter.error().text());
  encode::force_mf_keyframe(*encoder);
  return NewSource{std::move(*wgc), w, h, *fitted, std::move(*encoder),
                   std::move(*staging), std::move(*converter)};
}

}  // namespace

bool swap_capture_target(CaptureSession& s, std::string target, std::string_view reason) {
  if (target == s.target_id) return false;
  auto opened = open_new_source(s, target);
  if (!opened) {
    LOG_WARN(kSwapRunLog, "[NativeCapture] Swap ({}) failed for {}: {}", reason, target, opened.error());
    return false;
  }
  NewSource& n = *opened;
  s.size_tracker.pending.reset();
  s.size_tracker.stale_texture_size.reset();
  s.size_tracker.retry.reset();
  s.failed_rebuilds = 0;
  s.wgc.reset();
  s.wgc.emplace(std::move(n.wgc));
  if (s.idle) s.wgc->set_target_fps(1);
  s.staged_texture = std::move(n.staging);
  s.converter = std::move(n.converter);
  const encode::BackendKind previous = s.encoder.kind();
  s.encoder = std::move(n.encoder);
  encode::publish_encoder_stats(s.encoder);
  emit_backend_changed(s, previous);
  s.ten_bit = s.encoder.ten_bit;
  reset_encoder_control(s);
  restart_encoder_health(s);
  s.source_width = n.width;
  s.source_height = n.height;
  s.encode_width = n.encode.width;
  s.encode_height = n.encode.height;
  s.target_id = target;
  const platform::CompanionSet companions = platform::companions_for_target(target);
  s.upgrade_companions = companions.upgrade;
  s.downgrade_companions = companions.downgrade;
  s.last_signal_at = s.clock->now();
  if (!s.rungs.empty()) rebuild_sim_rungs(s);
  LOG_INFO(kSwapRunLog, "[NativeCapture] Swap ({}): now on {}, companions upgrade={} downgrade={}", reason, target,
           companions.upgrade, companions.downgrade);
  (void)emit_target_switched(s.app, target);
  return true;
}

}  // namespace vedur::capture::session
