// The capture loop of a share: audience cadence, queued switches and companion windows, the
// resize settle, and the wait on the capture source's frame signals that leads to a frame, a
// refresh encode of the last frame, or the source-loss rules.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <vector>

#include "capture/platform/process.h"
#include "capture/platform/target_id.h"
#include "capture/session/capture_session.h"
#include "capture/session/slots.h"
#include "capture/session/stats.h"
#include "core/log.h"
#include "os/win/window.h"

namespace vedur::capture::session {

namespace {

constexpr std::string_view kLoopLog = "app_lib::capture::session::run";
constexpr std::string_view kSetupLog = "app_lib::capture::session::setup";

constexpr auto kCadenceBudget = std::chrono::milliseconds(66);
constexpr auto kIdleCadenceBudget = std::chrono::seconds(1);
constexpr auto kEarlyFrameSlack = std::chrono::milliseconds(3);
constexpr auto kCompanionCheckEvery = std::chrono::seconds(2);
constexpr auto kSilenceLimit = std::chrono::seconds(3);
constexpr auto kCompanionWait = std::chrono::seconds(15);
constexpr auto kCompanionPoll = std::chrono::milliseconds(250);
constexpr auto kResizeSettle = std::chrono::milliseconds(500);

Duration cadence_budget(const CaptureSession& s) { return s.idle ? Duration(kIdleCadenceBudget) : kCadenceBudget; }

void drain_signals(CaptureSession& s) {
  while (s.wgc->frame_signals.try_recv()) {
  }
}

// Between a failed resize rebuild that closed the encoder's session and its next try the share
// has no encoder: nothing is encoded and no rate is pushed (feedback waits in its channel).
bool encoder_closed(const CaptureSession& s) { return !encode::encoder_session_open(s.encoder); }

void drain_feedback(CaptureSession& s) {
  if (encoder_closed(s)) return;
  SessionFeedback fb{*s.clock,
                     s.controller,
                     s.feedback,
                     s.keyframe_budget,
                     s.events,
                     s.control,
                     s.rungs,
                     s.encoder,
                     viewer_joined,
                     preview_keyframe_request,
                     stream_watchers.count,
                     capture_stats().bytes_sent};
  drain_session_feedback(fb);
}

// A refresh encode is due on a timeout: a join keyframe or a deferred keyframe may be served.
bool keyframe_refresh_due(const CaptureSession& s, Instant now) {
  return encode::join_keyframe_due(s.keyframe_budget, now) || encode::deferred_keyframe_due(s.keyframe_budget, now);
}

uint64_t submitted_pictures(const encode::EncoderBackend& encoder) {
  if (const auto* nv = std::get_if<encode::NvencSession>(&encoder.backend)) return nv->submitted;
  if (const auto* amf = std::get_if<encode::AmfSession>(&encoder.backend)) return amf->submitted;
  return 0;
}

}  // namespace

bool is_dead_window(std::string_view target_id) {
  if (!target_id.starts_with(platform::kWindowPrefix)) return false;
  auto handle = platform::parse_handle_number(target_id.substr(platform::kWindowPrefix.size()));
  if (!handle) return true;
  return !os::win::IsWindow(os::win::Hwnd(*handle));
}

bool frame_gate_open(const CaptureSession& s, Instant now) {
  if (s.idle) {
    return now - s.last_encode_at >= kIdleCadenceBudget ||
           (s.keyframe_budget.join_request && now - s.keyframe_budget.last_served_join >= std::chrono::seconds(1)) ||
           encode::deferred_keyframe_due(s.keyframe_budget, now);
  }
  return !(now + kEarlyFrameSlack < s.next_frame_due);
}

RefreshReason refresh_due(const CaptureSession& s, Instant now) {
  if (keyframe_refresh_due(s, now)) return RefreshReason::Keyframe;
  if (now - s.last_encode_at >= cadence_budget(s)) return RefreshReason::Cadence;
  return RefreshReason::None;
}

Duration wait_timeout(const CaptureSession& s, Instant now) {
  return std::max<Duration>(std::chrono::milliseconds(1), cadence_budget(s) - (now - s.last_encode_at));
}

bool silence_is_source_loss(const CaptureSession& s) {
  return is_dead_window(s.target_id) || !s.downgrade_companions.empty();
}

// --- audience cadence -------------------------------------------------------------------------

void update_audience_cadence(CaptureSession& s) {
  const uint32_t watchers = stream_watchers.count.load();
  const bool local = preview_on.load() || recording_armed.load();
  const bool wire_idle = watchers == 0 && local;
  const bool idle = watchers == 0 && !local;

  if (s.wire_idle && !wire_idle && watchers != 0) {
    encode::raise_join_request(s.keyframe_budget);
    LOG_INFO(kLoopLog, "[NativeCapture] Watcher joined: the wire resumes the full rate");
  } else if (!s.wire_idle && wire_idle) {
    LOG_INFO(kLoopLog, "[NativeCapture] No remote watchers: encoding for a local audience, the wire holds the idle cadence");
  }
  s.wire_idle = wire_idle;

  if (s.idle && !idle) {
    capture_stats().audience_gated.store(false);
    if (s.wgc) s.wgc->set_target_fps(s.fps);
    if (s.encoder.kind() != encode::BackendKind::Mf) s.resume_mark = submitted_pictures(s.encoder);
    encode::raise_join_request(s.keyframe_budget);
    LOG_INFO(kLoopLog, "[NativeCapture] Watcher joined — resuming the full rate");
  } else if (!s.idle && idle) {
    capture_stats().audience_gated.store(true);
    if (s.wgc) s.wgc->set_target_fps(1);
    LOG_INFO(kLoopLog, "[NativeCapture] No watchers — holding at the idle cadence");
  }
  s.idle = idle;
}

// --- frames ---------------------------------------------------------------------------------

void stamp_frame_time(CaptureSession& s, const gpu::Ref<os::capture::Direct3D11CaptureFrame>& frame) {
  const int64_t value = frame->system_relative_time().duration;
  if (!s.first_frame_time) s.first_frame_time = value;
  const int64_t ticks = std::max<int64_t>(0, value - *s.first_frame_time);
  s.current_capture_instant = s.base_instant + std::chrono::nanoseconds(ticks) * 100;
}

Status process_captured_frame(CaptureSession& s, const gpu::Ref<gpu::Texture2D>& texture) {
  if (encoder_closed(s)) return Ok();
  drain_feedback(s);
  auto staged = encode::stage_frame(s.encoder, s.device.context, texture, s.staged_texture);
  if (staged) {
    s.staging_failures = 0;
  } else {
    ++s.staging_failures;
    if (s.staging_failures == 1 || s.staging_failures % 300 == 0) {
      LOG_WARN(kLoopLog, "[NativeCapture] staging copy failed (#{}): {} — encoding the previous frame",
               s.staging_failures, staged.error());
    }
  }
  return encode_session_frame(s);
}

SizeVerdict track_target_size(TargetSizeTracker& tracker, SizeU32 content, SizeU32 texture, SizeU32 source,
                              const gpu::Ref<os::capture::Direct3D11CaptureFrame>& frame, Instant now) {
  if (content.width == 0 || content.height == 0 || texture.width == 0 || texture.height == 0) {
    return SizeVerdict::Ignore;
  }
  if (texture != source) {
    if (tracker.stale_texture_size && *tracker.stale_texture_size == texture) return SizeVerdict::Ignore;
    tracker.pending.reset();
    tracker.stale_texture_size.reset();
    return SizeVerdict::Rebuild;
  }
  tracker.stale_texture_size.reset();
  if (content == texture) {
    tracker.pending.reset();
    return SizeVerdict::Encode;
  }
  if (tracker.pending && tracker.pending->width == content.width && tracker.pending->height == content.height) {
    tracker.pending->frame = frame;
  } else {
    tracker.pending = PendingResize{content.width, content.height, frame, now};
  }
  return SizeVerdict::Encode;
}

namespace {

// One failed try of a resize rebuild: the source size drops to 0 x 0 (so the next frame's size
// check asks for a rebuild again) and the picture is kept for a later try; the tries in a row
// are bounded.
Status resize_rebuild_failed(CaptureSession& s, const gpu::Ref<gpu::Texture2D>& texture, uint32_t width,
                             uint32_t height, std::string error) {
  s.source_width = s.source_height = 0;
  ++s.failed_rebuilds;
  LOG_WARN(kLoopLog, "[NativeCapture] Rebuild for the {}x{} source failed ({} of {} tries): {}", width, height,
           s.failed_rebuilds, kMaxFailedRebuilds, error);
  if (s.failed_rebuilds >= kMaxFailedRebuilds) return Err(std::move(error));
  s.size_tracker.retry = ResizeRetry{texture, width, height, s.clock->now() + kResizeRetryEvery};
  return Ok();
}

}  // namespace

Status rebuild_for_resize(CaptureSession& s, const gpu::Ref<gpu::Texture2D>& texture, uint32_t width,
                          uint32_t height) {
  // A failed try waits for its retry; meanwhile a newer picture of the new size replaces the kept one.
  if (auto& retry = s.size_tracker.retry; retry && s.clock->now() < retry->due) {
    *retry = ResizeRetry{texture, width, height, retry->due};
    return Ok();
  }
  s.size_tracker.retry.reset();
  s.source_width = width;
  s.source_height = height;
  auto fitted = fit_capture_size(width, height, s.max_width, s.max_height);
  if (!fitted) return Ok();
  const bool bgra_direct = [&] {
    const auto* nv = std::get_if<encode::NvencSession>(&s.encoder.backend);
    return nv && nv->bgra_input;
  }();
  const bool size_changed = fitted->width != s.encode_width || fitted->height != s.encode_height;
  if (size_changed || (bgra_direct && (width != fitted->width || height != fitted->height)) || encoder_closed(s)) {
    // Nothing is carried out of the old encoder (the picture given is staged below): its session
    // goes first, so that a driver allowing few sessions has room for the new one.
    encode::close_hardware_session(s.encoder);
    auto encoder = encode::create_video_encoder(s.is_h264, fitted->width, fitted->height, s.fps, s.bitrate_bps,
                                                s.device, s.ten_bit, s.backend_index, s.temporal_svc,
                                                s.h264_baseline, width, height, true, *s.clock);
    if (!encoder) {
      return resize_rebuild_failed(s, texture, width, height, fmt::format("Video encoder: {}", encoder.error()));
    }
    carry_last_frame(s, std::move(*encoder), false);
    s.ten_bit = s.encoder.ten_bit;
    if (size_changed) {
      s.encode_width = fitted->width;
      s.encode_height = fitted->height;
      rebuild_sim_rungs(s);
    }
    reset_encoder_control(s);
    restart_encoder_health(s);
  }
  auto staging = platform::create_copy_texture(s.device.device, width, height);
  if (!staging) {
    return resize_rebuild_failed(s, texture, width, height, fmt::format("Copy texture: {}", staging.error().text()));
  }
  s.staged_texture = std::move(*staging);
  auto converter = platform::GpuConverter::create(s.device, width, height, s.encode_width, s.encode_height, s.fps,
                                                  s.ten_bit);
  if (!converter) {
    return resize_rebuild_failed(s, texture, width, height, fmt::format("GpuConverter: {}", converter.error().text()));
  }
  s.converter = std::move(*converter);
  s.failed_rebuilds = 0;
  if (auto staged = encode::stage_frame(s.encoder, s.device.context, texture, s.staged_texture); !staged) {
    LOG_WARN(kLoopLog, "[NativeCapture] post-resize staging copy failed: {}", staged.error());
  }
  encode::force_mf_keyframe(s.encoder);
  return Ok();
}

Status retry_resize_rebuild(CaptureSession& s, Instant now) {
  if (!s.size_tracker.retry || now < s.size_tracker.retry->due) return Ok();
  const ResizeRetry retry = std::move(*s.size_tracker.retry);
  s.size_tracker.retry.reset();
  return rebuild_for_resize(s, retry.texture, retry.width, retry.height);
}

namespace {

// The last frame of the old size cut (or padded with black) to W x H.
core::WinResult<gpu::Ref<gpu::Texture2D>> cut_frame(CaptureSession& s,
                                                    const gpu::Ref<os::capture::Direct3D11CaptureFrame>& frame,
                                                    uint32_t width, uint32_t height) {
  auto old = platform::frame_texture(frame);
  if (!old) return tl::unexpected(old.error());
  auto cut = platform::create_copy_texture(s.device.device, width, height);
  if (!cut) return tl::unexpected(cut.error());
  const auto& od = (*old)->desc();
  if (od.width < width || od.height < height) {
    std::vector<uint8_t> black(size_t(width) * height * 4, 0);
    for (size_t i = 3; i < black.size(); i += 4) black[i] = 0xFF;
    s.device.context->update_subresource(*cut, 0, nullptr, black.data(), width * 4, 0);
  }
  gpu::Box box{0, 0, 0, std::min(width, od.width), std::min(height, od.height), 1};
  s.device.context->copy_subresource_region(*cut, 0, 0, 0, 0, *old, 0, &box);
  return *cut;
}

Status settle_resize(CaptureSession& s, Instant now) {
  auto& tracker = s.size_tracker;
  if (!tracker.pending || now - tracker.pending->since < kResizeSettle) return Ok();
  PendingResize pending = std::move(*tracker.pending);
  tracker.pending.reset();
  tracker.stale_texture_size = SizeU32{s.source_width, s.source_height};
  auto cut = cut_frame(s, pending.frame, pending.width, pending.height);
  pending.frame.reset();
  if (!cut) {
    LOG_WARN(kLoopLog, "[NativeCapture] could not cut the last frame to {}x{}: {}", pending.width, pending.height,
             cut.error().text());
    return Ok();
  }
  auto recreated = s.wgc->frame_pool->recreate(s.device.direct3d_device, os::capture::kPixelFormatB8G8R8A8UIntNormalized,
                                               platform::kFramePoolBuffers,
                                               {int32_t(pending.width), int32_t(pending.height)});
  if (!recreated) {
    LOG_WARN(kLoopLog, "[NativeCapture] frame pool recreate to {}x{} failed: {}", pending.width, pending.height,
             recreated.error().text());
    return Ok();
  }
  LOG_INFO(kLoopLog, "[NativeCapture] source settled at {}x{}, was {}x{}", pending.width, pending.height,
           s.source_width, s.source_height);
  return rebuild_for_resize(s, *cut, pending.width, pending.height);
}

// One frame taken from the pool through its size check and, when it is to be encoded, the
// step. Answers whether it was encoded.
Result<bool> handle_frame(CaptureSession& s, const gpu::Ref<os::capture::Direct3D11CaptureFrame>& frame,
                          bool count_skips) {
  auto texture = platform::frame_texture(frame);
  if (!texture) {
    if (count_skips) capture_stats().skipped_passes.fetch_add(1);
    return false;
  }
  const auto& desc = (*texture)->desc();
  const SizeU32 tex{desc.width, desc.height};
  SizeU32 content = tex;
  if (auto c = platform::frame_content_size(frame)) content = {uint32_t(c->first), uint32_t(c->second)};
  switch (track_target_size(s.size_tracker, content, tex, {s.source_width, s.source_height}, frame,
                            s.clock->now())) {
    case SizeVerdict::Encode: {
      stamp_frame_time(s, frame);
      auto done = process_captured_frame(s, *texture);
      if (!done) return tl::unexpected(done.error());
      return true;
    }
    case SizeVerdict::Rebuild: {
      auto rebuilt = rebuild_for_resize(s, *texture, tex.width, tex.height);
      if (!rebuilt) return tl::unexpected(rebuilt.error());
      return false;
    }
    case SizeVerdict::Ignore:
      if (count_skips) capture_stats().skipped_passes.fetch_add(1);
      return false;
  }
  return false;
}

// The frame path from its pacing gate (loop step 7.2 on).
Status frame_path(CaptureSession& s) {
  if (!frame_gate_open(s, s.clock->now())) {
    (void)platform::take_latest_frame(s.wgc->frame_pool);  // released unencoded
    return Ok();
  }
  auto frame = platform::take_latest_frame(s.wgc->frame_pool);
  if (!frame) {
    capture_stats().skipped_passes.fetch_add(1);
    return Ok();
  }
  auto encoded = handle_frame(s, frame, true);
  if (!encoded) return tl::unexpected(encoded.error());
  frame.reset();
  // One catch-up frame after a slow encode.
  if (*encoded && !s.idle && s.clock->now() >= s.next_frame_due) {
    auto late = platform::take_latest_frame(s.wgc->frame_pool);
    drain_signals(s);
    if (late) {
      auto again = handle_frame(s, late, false);
      if (!again) return tl::unexpected(again.error());
    }
  }
  return Ok();
}

// Loop step 8.2: a refresh encode when a keyframe may be served or the cadence budget ran out.
Status refresh_encode(CaptureSession& s, bool count_idle_refresh) {
  if (encoder_closed(s)) {
    // Nothing to encode with: the cadence waits as if it had.
    s.last_encode_at = s.clock->now();
    return Ok();
  }
  switch (refresh_due(s, s.clock->now())) {
    case RefreshReason::None:
      return Ok();
    case RefreshReason::Cadence:
      if (count_idle_refresh) capture_stats().idle_refreshes.fetch_add(1);
      [[fallthrough]];
    case RefreshReason::Keyframe:
      return encode_session_frame(s);
  }
  return Ok();
}

// The end of a share whose source is gone: waits up to 15 s for a companion window to take
// over. Answers true when a switch happened (the loop goes on), false when the loop is to end
// (the stop reason written).
}  // namespace

Result<bool> handle_source_loss(CaptureSession& s, const std::string& reason) {
  std::string rebind;
  if (s.upgrade_companions.empty() && s.downgrade_companions.empty()) {
    rebind = "no-companions";
  } else {
    LOG_WARN(kLoopLog, "[NativeCapture] Source gone ({}); waiting up to {}s for a companion window", reason,
             kCompanionWait.count());
    const Instant began = s.clock->now();
    for (bool first = true;; first = false) {
      if (!first) s.clock->sleep_for(kCompanionPoll);
      if (core::stop_requested(s.stop)) break;
      if (auto queued = take_pending_target_switch()) {
        if (swap_capture_target(s, std::move(*queued), "user")) return true;
      }
      if (!s.downgrade_companions.empty()) {
        if (auto hwnd = platform::find_companion_window(s.downgrade_companions)) {
          if (swap_capture_target(s, platform::window_target_id(uint64_t(*hwnd)), "source-lost downgrade")) {
            return true;
          }
        }
      }
      if (!s.upgrade_companions.empty()) {
        if (auto hwnd = platform::find_companion_window(s.upgrade_companions)) {
          if (swap_capture_target(s, platform::window_target_id(uint64_t(*hwnd)), "source-lost upgrade")) {
            return true;
          }
        }
      }
      if (s.clock->now() - began >= kCompanionWait) break;
      drain_feedback(s);
      const Instant now = s.clock->now();
      if (!encoder_closed(s) && (keyframe_refresh_due(s, now) || now - s.last_encode_at >= std::chrono::seconds(1))) {
        if (auto done = encode_session_frame(s); !done) return tl::unexpected(done.error());
      }
    }
    rebind = fmt::format("no capturable companion within {}s", kCompanionWait.count());
  }
  set_stop_reason(s.generation, fmt::format("{}; rebind: {}", reason, rebind));
  return false;
}

namespace {

// Loop step 4: an upgrade companion's window, or a downgrade companion's when the target
// window is dead. True when the share switched.
bool check_companions(CaptureSession& s, Instant now) {
  if (now - s.last_companion_check_at < kCompanionCheckEvery) return false;
  s.last_companion_check_at = now;
  if (!s.upgrade_companions.empty()) {
    if (auto hwnd = platform::find_companion_window(s.upgrade_companions)) {
      if (swap_capture_target(s, platform::window_target_id(uint64_t(*hwnd)), "upgrade")) return true;
    }
  }
  if (!s.downgrade_companions.empty() && is_dead_window(s.target_id)) {
    if (auto hwnd = platform::find_companion_window(s.downgrade_companions)) {
      if (swap_capture_target(s, platform::window_target_id(uint64_t(*hwnd)), "downgrade (HWND dead)")) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

Status run_capture_loop(CaptureSession& s, const gpu::Ref<gpu::Texture2D>& first_texture) {
  // A stop that came during set-up ends the share before anything is encoded.
  if (core::stop_requested(s.stop)) return Ok();
  if (auto done = process_captured_frame(s, first_texture); !done) return done;

  for (;;) {
    if (core::stop_requested(s.stop)) return Ok();
    update_audience_cadence(s);

    if (auto queued = take_pending_target_switch()) {
      if (swap_capture_target(s, std::move(*queued), "user")) continue;
    }
    if (check_companions(s, s.clock->now())) continue;
    if (auto settled = settle_resize(s, s.clock->now()); !settled) return settled;
    if (auto retried = retry_resize_rebuild(s, s.clock->now()); !retried) return retried;

    const Instant now = s.clock->now();
    const platform::SignalWait waited =
        platform::recv_signal_until(s.wgc->frame_signals, now + wait_timeout(s, now), *s.clock);

    std::optional<std::string> lost;
    if (waited == platform::SignalWait::Signal) {
      s.last_signal_at = s.clock->now();
      drain_signals(s);
      if (auto done = frame_path(s); !done) return done;
    } else if (waited == platform::SignalWait::Closed) {
      LOG_WARN(kSetupLog, "[NativeCapture] WGC disconnected");
      lost = "source lost: WGC session closed";
    } else {
      drain_feedback(s);
      if (auto done = refresh_encode(s, true); !done) return done;
      // Silence.
      if (s.clock->now() - s.last_signal_at >= kSilenceLimit) {
        const bool hwnd_dead = is_dead_window(s.target_id);
        if (silence_is_source_loss(s)) {
          LOG_WARN(kSetupLog, "[NativeCapture] No frames for 3s (hwnd_dead={}); treating source as gone", hwnd_dead);
          lost = fmt::format("source lost: no frames for 3s (hwnd_dead={})", hwnd_dead);
        } else {
          s.last_signal_at = s.clock->now();
          drain_signals(s);
          if (auto done = frame_path(s); !done) return done;
        }
      }
    }
    if (lost) {
      auto switched = handle_source_loss(s, *lost);
      if (!switched) return tl::unexpected(switched.error());
      if (!*switched) return Ok();
    }
  }
}

}  // namespace vedur::capture::session
