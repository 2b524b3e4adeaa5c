// Replacing a share's main encoder: the run-time demotion down the backend order, and the
// helpers every replacement uses (install with the last frame carried over, the backend-changed
// event, the rungs built again, the controller and keyframe budget started over).

#include <fmt/format.h>

#include "capture/encode/av1_latch.h"
#include "capture/session/capture_session.h"
#include "core/log.h"
#include "os/shell/ipc.h"

namespace vedur::capture::session {

namespace {

constexpr std::string_view kRebuildLog = "app_lib::capture::session::run";

// The texture of the slot holding the newest picture of an NVENC session with BGRA input.
gpu::Ref<gpu::Texture2D> newest_bgra_slot(const encode::EncoderBackend& encoder) {
  const auto* nv = std::get_if<encode::NvencSession>(&encoder.backend);
  if (!nv || !nv->bgra_input || nv->slots.empty()) return nullptr;
  if (nv->input_staged) return nv->slots[nv->submitted % nv->slots.size()].texture;
  if (nv->last_encoded_slot && *nv->last_encoded_slot < nv->slots.size()) {
    return nv->slots[*nv->last_encoded_slot].texture;
  }
  return nullptr;
}

bool takes_bgra(const encode::EncoderBackend& encoder) {
  const auto* nv = std::get_if<encode::NvencSession>(&encoder.backend);
  return nv && nv->bgra_input;
}

}  // namespace

void emit_backend_changed(CaptureSession& s, encode::BackendKind previous) {
  const encode::BackendKind now = s.encoder.kind();
  if (now == previous) return;
  // The page reads the keys in this order: from, to, passedOver.
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["from"] = encode::backend_kind_name(previous);
  payload["to"] = encode::backend_kind_name(now);
  payload["passedOver"] = encode::backends_passed_over();
  (void)s.app.emit_raw("native-capture-backend-changed", os::shell::dump_json(payload));
}

void carry_last_frame(CaptureSession& s, encode::EncoderBackend encoder, bool carry) {
  gpu::Ref<gpu::Texture2D> last = carry ? newest_bgra_slot(s.encoder) : nullptr;
  const encode::BackendKind previous = s.encoder.kind();
  s.encoder = std::move(encoder);
  if (last) {
    if (auto copied = platform::copy_texture(s.device.context, last, s.staged_texture); !copied) {
      LOG_WARN(kRebuildLog, "[NativeCapture] Could not carry the last frame out of the old encoder: {}",
               copied.error().text());
    }
    last.reset();
  }
  encode::publish_encoder_stats(s.encoder);
  emit_backend_changed(s, previous);
  s.converter.output_views.clear();
  for (auto& rung : s.rungs) rung.converter.output_views.clear();
  if (carry && takes_bgra(s.encoder)) {
    if (auto staged = encode::stage_into_input_slot(s.encoder, s.staged_texture); !staged) {
      LOG_WARN(kRebuildLog, "[NativeCapture] Could not stage the last frame into the new encoder: {}", staged.error());
    }
  }
}

void rebuild_sim_rungs(CaptureSession& s) {
  // The old rungs' sessions go first, so that a driver allowing few sessions has room for the
  // new ones.
  s.rungs.clear();
  s.rungs = encode::build_sim_rungs(s.ssrc_lo, s.ssrc_mid, s.encoder.kind(), s.device, s.encode_width,
                                    s.encode_height, s.fps, s.is_h264, s.h264_baseline, *s.clock);
}

void reset_encoder_control(CaptureSession& s) {
  const Instant now = s.clock->now();
  reset_content_control(s.controller, s.encoder, now);
  s.keyframe_budget = encode::keyframe_budget_new(*s.clock);
  s.ref_invalidation = reference_invalidation_supported(s.encoder);
  s.feedback.reference_invalidation = s.ref_invalidation;
  s.resume_mark = 0;
  s.in_flight_captures.clear();
}

void restart_encoder_health(CaptureSession& s) {
  s.keyframe_watchdog_since.reset();
  s.submits = 0;
  s.blobs_emitted = 0;
  s.submits_unanswered = 0;
  s.encoder_started_at = s.last_output_at = s.clock->now();
}

Status demote_encoder_on_failure(CaptureSession& s, std::string_view reason) {
  const encode::BackendKind kind = s.encoder.kind();
  encode::record_passed_over_backend(kind, fmt::format("at runtime: {}", reason));
  switch (kind) {
    case encode::BackendKind::Mf:
      LOG_ERROR(kRebuildLog, "[NativeCapture] MF encoder failing — no further fallback, retrying same backend");
      break;
    case encode::BackendKind::Amf:
      if (!s.is_h264) {
        encode::latch_av1();
        LOG_WARN(kRebuildLog, "[NativeCapture] AMF AV1 failing at runtime ({}): ending the share, AV1 is off for this session",
                 reason);
        return Errf("Video encoder: AMF AV1 failed at runtime ({})", reason);
      }
      [[fallthrough]];
    case encode::BackendKind::Nvenc:
      s.backend_index = encode::BackendKind(uint8_t(kind) + 1);
      LOG_WARN(kRebuildLog, "[NativeCapture] {} backend failing at runtime; demoting one step",
               encode::backend_kind_name(kind));
      break;
  }
  auto encoder = encode::create_video_encoder(s.is_h264, s.encode_width, s.encode_height, s.fps, s.create_bitrate,
                                              s.device, s.ten_bit, s.backend_index, s.temporal_svc,
                                              s.h264_baseline, s.source_width, s.source_height, true, *s.clock);
  if (!encoder) {
    LOG_ERROR(kRebuildLog, "[NativeCapture] Backend rebuild failed: {}", encoder.error());
    // A share that cannot get a working encoder back ends instead of running on without video.
    if (++s.failed_rebuilds >= kMaxFailedRebuilds) return Errf("Video encoder: {}", encoder.error());
    return Ok();
  }
  s.failed_rebuilds = 0;
  carry_last_frame(s, std::move(*encoder), true);
  if (s.encoder.ten_bit != s.ten_bit) {
    s.ten_bit = s.encoder.ten_bit;
    auto converter = platform::GpuConverter::create(s.device, s.source_width, s.source_height, s.encode_width,
                                                    s.encode_height, s.fps, s.ten_bit);
    if (converter) {
      s.converter = std::move(*converter);
    } else {
      LOG_ERROR(kRebuildLog, "[NativeCapture] GpuConverter rebuild failed: {}", converter.error().text());
    }
  }
  reset_encoder_control(s);
  if (!s.rungs.empty()) rebuild_sim_rungs(s);
  encode::force_mf_keyframe(s.encoder);
  restart_encoder_health(s);
  return Ok();
}

}  // namespace vedur::capture::session
