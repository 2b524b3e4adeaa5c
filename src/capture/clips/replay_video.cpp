#include "capture/clips/replay_video.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>
#include <variant>

#include "capture/platform/device.h"
#include "capture/platform/timer_res.h"
#include "core/log.h"
#include "os/com/com.h"
#include "os/win/multimedia.h"

namespace vedur::capture::clips {

namespace gpu = os::gpu;

namespace {

constexpr std::string_view kReplayVideoLog = "app_lib::capture::clips::replay::video";
constexpr std::string_view kReplayVideoEndLog = "app_lib::capture::clips::replay";

constexpr auto kReplayFirstFrameWait = std::chrono::seconds(5);
constexpr auto kReplayResizeGrace = std::chrono::milliseconds(500);
constexpr auto kReplayStillReencode = std::chrono::milliseconds(500);
constexpr auto kReplayKeyframeEvery = std::chrono::seconds(2);
constexpr auto kReplayMinWait = std::chrono::milliseconds(1);
constexpr auto kReplayStopLook = std::chrono::milliseconds(100);

bool replay_video_logged(uint32_t count) { return count == 1 || count % 300 == 0; }

uint32_t replay_round_down_even(uint32_t v) { return v & ~uint32_t{1}; }

uint32_t replay_clamp_to_u32(double v) {
  if (!(v > 0)) return 0;  // also NaN
  if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// The 1 ms system timer period for the thread's life.
class ReplayTimerPeriod {
 public:
  ReplayTimerPeriod() : held_(os::win::timeBeginPeriod(1) == os::win::kTimerNoError) {}
  ~ReplayTimerPeriod() {
    if (held_) os::win::timeEndPeriod(1);
  }
  ReplayTimerPeriod(const ReplayTimerPeriod&) = delete;
  ReplayTimerPeriod& operator=(const ReplayTimerPeriod&) = delete;

 private:
  bool held_;
};

// Everything the thread owns, declared in creation order so that leaving the scope releases
// it in reverse: the converter, the copy texture, the encoder, the first frame's texture, the
// capture session, the item and the device; then the timer period.
struct ReplayVideoScope {
  std::optional<ReplayTimerPeriod> timer_period;
  platform::D3dDevice device;
  gpu::Ref<os::capture::GraphicsCaptureItem> item;
  std::optional<platform::WgcSession> wgc;
  gpu::Ref<os::capture::Direct3D11CaptureFrame> first_frame;
  gpu::Ref<gpu::Texture2D> first_texture;
  std::optional<encode::EncoderBackend> encoder;
  gpu::Ref<gpu::Texture2D> copy_texture;
  std::optional<platform::GpuConverter> converter;

  ReplayVideoScope() = default;
  ReplayVideoScope(const ReplayVideoScope&) = delete;
  ReplayVideoScope& operator=(const ReplayVideoScope&) = delete;
  ~ReplayVideoScope() {
    converter.reset();
    copy_texture.reset();
    encoder.reset();
    first_texture.reset();
    first_frame.reset();
    wgc.reset();
    item.reset();
    device = {};
    timer_period.reset();
  }
};

using platform::SignalWait;

struct ReplayVideoStopped {};
using ReplayFirstFrame = std::variant<ReplayVideoStopped, std::string>;

// Set-up step 7: the first frame's texture, a clean stop, or the error.
ReplayFirstFrame wait_replay_first_frame(ReplayVideoScope& scope, const core::StopFlag& stop, core::Clock& clock) {
  for (;;) {
    if (core::stop_requested(stop)) return ReplayVideoStopped{};
    // The wait looks at the stop flag every 100 ms, so a stop never turns into a timeout.
    const core::Instant deadline = clock.now() + kReplayFirstFrameWait;
    SignalWait waited = SignalWait::Timeout;
    for (;;) {
      waited = platform::recv_signal_until(scope.wgc->frame_signals,
                                          std::min(deadline, clock.now() + kReplayStopLook), clock);
      if (waited != SignalWait::Timeout || clock.now() >= deadline) break;
      if (core::stop_requested(stop)) return ReplayVideoStopped{};
    }
    if (waited == SignalWait::Timeout) {
      if (core::stop_requested(stop)) return ReplayVideoStopped{};
      return std::string("Timed out waiting for first WGC frame");
    }
    if (waited == SignalWait::Closed) return std::string("WGC frame pool disconnected");
    auto frame = platform::take_latest_frame(scope.wgc->frame_pool);
    if (!frame) continue;
    auto texture = platform::frame_texture(frame);
    if (!texture) continue;  // the frame goes with `frame`
    scope.first_texture = std::move(*texture);
    scope.first_frame = std::move(frame);
    return std::string();
  }
}

}  // namespace

core::Slot<std::optional<std::string>>& replay_stop_reason() {
  static core::Slot<std::optional<std::string>> slot;
  return slot;
}

platform::FrameCounter replay_delivered_frames() {
  static std::atomic<uint64_t> counter{0};
  // Process-wide and never freed: an owner-less shared pointer to it.
  return platform::FrameCounter(std::shared_ptr<void>(), &counter);
}

std::string replay_encoder_error(std::string_view creation_error) {
  return fmt::format("Replay encoder: {}", creation_error);
}
std::string copy_texture_error(const core::WinError& error) {
  return fmt::format("Copy texture: {}", error.text());
}
std::string gpu_converter_error(const core::WinError& error) {
  return fmt::format("GpuConverter: {}", error.text());
}

void log_replay_capture_end(std::string_view target_id, core::Instant started, uint64_t delivered_at_start,
                            uint64_t encoded, core::Clock& clock) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started).count();
  const uint64_t delivered = replay_delivered_frames()->load(std::memory_order_relaxed) - delivered_at_start;
  LOG_INFO(kReplayVideoLog, "[Replay] capture of {} ended ({}) after {}s: {} frames delivered, {} encoded", target_id,
           "stopped", seconds, delivered, encoded);
}

std::optional<ReplaySize> replay_output_size(uint32_t width, uint32_t height, uint32_t max_width,
                                             uint32_t max_height) {
  uint32_t w = 0, h = 0;
  if (width <= max_width && height <= max_height) {
    w = replay_round_down_even(width);
    h = replay_round_down_even(height);
  } else {
    const double by_width = double(max_width) / double(width);
    const double by_height = double(max_height) / double(height);
    const double scale = std::isnan(by_width) ? by_height : std::min(by_width, by_height);
    const uint32_t sw = replay_clamp_to_u32(std::round(double(width) * scale));
    const uint32_t sh = replay_clamp_to_u32(std::round(double(height) * scale));
    if (sw == max_width && sh == max_height) {
      w = replay_round_down_even(max_width);
      h = replay_round_down_even(max_height);
    } else {
      w = std::max<uint32_t>(sw / 16 * 16, 16);
      h = std::max<uint32_t>(sh / 16 * 16, 16);
    }
  }
  if (w == 0 || h == 0) return std::nullopt;
  return ReplaySize{w, h};
}

core::Duration replay_frame_interval(uint32_t fps) {
  if (fps < 2) return std::chrono::seconds(1);
  return std::chrono::nanoseconds(1'000'000'000LL / fps);
}

uint8_t track_target_size_replay(ReplaySizeTracker& t, uint32_t content_width, uint32_t content_height,
                                 uint32_t texture_width, uint32_t texture_height, uint32_t source_width,
                                 uint32_t source_height, core::Instant now) {
  if (content_width == 0 || content_height == 0 || texture_width == 0 || texture_height == 0) {
    return kReplayIgnoreFrame;
  }
  if (texture_width == source_width && texture_height == source_height) {
    t.rebuilt = false;
    if (content_width == texture_width && content_height == texture_height) {
      t.pending_since.reset();
    } else if (!t.pending_since || content_width != t.last_content_width ||
               content_height != t.last_content_height) {
      t.last_content_width = content_width;
      t.last_content_height = content_height;
      t.pending_since = now;
    }
    return kReplayUseFrame;
  }
  if (t.rebuilt && texture_width == t.rebuilt_width && texture_height == t.rebuilt_height) {
    return kReplayIgnoreFrame;
  }
  t.pending_since.reset();
  t.rebuilt = false;
  return kReplayResized;
}

Status replay_video_loop(const ReplayVideoStart& in, core::Clock& clock) {
  // 1. Apartment.
  const os::com::HResult hr = os::com::co_initialize_ex(nullptr, os::com::Concurrency::Multithreaded);
  if (os::com::bad(hr) && hr != os::com::kChangedMode) {
    return Errf("CoInitializeEx: {}", core::hresult_text(os::com::hr_bits(hr)));
  }
  struct Apartment {
    bool entered;
    ~Apartment() {
      if (entered) os::com::co_uninitialize();
    }
  } apartment{!os::com::bad(hr)};

  ReplayVideoScope scope;
  // 2. Timer resolution and the 1 ms period.
  platform::opt_out_timer_resolution();
  scope.timer_period.emplace();
  // 3. Device.
  auto device = platform::create_d3d_device();
  if (!device) return Errf("D3D11 device: {}", device.error().text());
  scope.device = std::move(*device);
  // 4. Item.
  auto item = platform::create_capture_item(in.target_id);
  if (!item) return Errf("Capture item: {}", item.error().text());
  scope.item = std::move(*item);
  // 5. Start instant and the delivered-frames counter.
  const core::Instant started = clock.now();
  const platform::FrameCounter counter = replay_delivered_frames();
  const uint64_t delivered_at_start = counter->load(std::memory_order_relaxed);
  // 6. Capture session.
  auto wgc = platform::WgcSession::start(scope.device, scope.item, in.fps, in.target_id, counter);
  if (!wgc) return Errf("WGC session: {}", wgc.error().text());
  scope.wgc.emplace(std::move(*wgc));
  // 7. First frame.
  {
    ReplayFirstFrame first = wait_replay_first_frame(scope, in.stop, clock);
    if (std::holds_alternative<ReplayVideoStopped>(first)) return Ok();
    if (auto& text = std::get<std::string>(first); !text.empty()) return Err(std::move(text));
  }
  const uint32_t src_w = scope.first_texture->desc().width;
  const uint32_t src_h = scope.first_texture->desc().height;
  // 8. Output size.
  const auto size = replay_output_size(src_w, src_h, in.max_width, in.max_height);
  if (!size) return Err("Capture target too small");
  const uint32_t w = size->width, h = size->height;
  // 9. Encoder.
  auto make_encoder = [&](bool ten_bit) {
    return encode::create_video_encoder(in.is_h264, w, h, in.fps, in.bitrate_bps, scope.device, ten_bit,
                                        encode::BackendKind::Nvenc, false, false, src_w, src_h, false, clock);
  };
  {
    auto encoder = make_encoder(!in.is_h264);
    if (!encoder) return Err(replay_encoder_error(encoder.error()));
    scope.encoder.emplace(std::move(*encoder));
  }
  bool ten_bit = scope.encoder->ten_bit;
  // 10. Copy texture.
  {
    auto copy = platform::create_copy_texture(scope.device.device, src_w, src_h);
    if (!copy) return Err(copy_texture_error(copy.error()));
    scope.copy_texture = std::move(*copy);
  }
  // 11. Converter, with the 8-bit fallback.
  {
    auto converter = platform::GpuConverter::create(scope.device, src_w, src_h, w, h, in.fps, ten_bit);
    if (!converter && ten_bit) {
      LOG_INFO(kReplayVideoLog, "[Replay] P010 unavailable ({}); using 8-bit", converter.error().text());
      ten_bit = false;
      auto encoder = make_encoder(false);
      if (!encoder) return Err(replay_encoder_error(encoder.error()));
      scope.encoder.emplace(std::move(*encoder));  // the first encoder is released here
      converter = platform::GpuConverter::create(scope.device, src_w, src_h, w, h, in.fps, false);
    }
    if (!converter) return Err(gpu_converter_error(converter.error()));
    scope.converter.emplace(std::move(*converter));
  }
  encode::EncoderBackend& encoder = *scope.encoder;
  // 12. Stream description, then the ring's start and window.
  in.ring->describe_stream({.width = w, .height = h, .fps = in.fps, .h264 = in.is_h264, .ten_bit = ten_bit});
  const core::Instant ring_start = in.ring->start();
  const uint64_t window_us = in.ring->window_us();
  // 13.
  LOG_INFO(kReplayVideoLog, "[Replay] Ring capture start: {} → {}x{}@{} {}, {} kbps, ten_bit={}, window={}s", in.target_id,
           w, h, in.fps, in.is_h264 ? "H264" : "Av1", in.bitrate_bps / 1000, ten_bit,
           window_us / 1'000'000);
  // 14. The first frame staged.
  if (auto staged = encode::stage_frame(encoder, scope.device.context, scope.first_texture, scope.copy_texture);
      !staged) {
    LOG_WARN(kReplayVideoLog, "[Replay] first-frame staging copy failed: {}", staged.error());
  }
  // 15. Loop state.
  const core::Duration interval = replay_frame_interval(in.fps);
  core::Instant next_deadline = clock.now();
  core::Instant last_keyframe_request = next_deadline;
  core::Instant last_encode = next_deadline;
  bool new_frame_staged = true;
  PendingCaptureTimes pending;
  uint32_t staging_failures = 0;
  uint32_t conversion_failures = 0;
  uint64_t encoded = 0;
  ReplaySizeTracker tracker;

  for (;;) {
    // 1. Stop.
    if (core::stop_requested(in.stop)) {
      log_replay_capture_end(in.target_id, started, delivered_at_start, encoded, clock);
      return Ok();
    }
    // 2. A content change that outlived its grace.
    if (tracker.pending_since && clock.now() - *tracker.pending_since >= kReplayResizeGrace) {
      return Err("capture source resized");
    }
    // 3. Wait for a frame until the deadline.
    const core::Instant now = clock.now();
    const core::Duration wait = std::max<core::Duration>(next_deadline - now, kReplayMinWait);
    const SignalWait waited = platform::recv_signal_until(scope.wgc->frame_signals, now + wait, clock);
    // 4. The newest frame, staged.
    if (waited == SignalWait::Signal) {
      if (auto frame = platform::take_latest_frame(scope.wgc->frame_pool)) {
        if (auto texture = platform::frame_texture(frame)) {
          const uint32_t tw = (*texture)->desc().width;
          const uint32_t th = (*texture)->desc().height;
          uint32_t cw = tw, ch = th;
          if (auto content = platform::frame_content_size(frame)) {
            cw = uint32_t(content->first);
            ch = uint32_t(content->second);
          }
          const uint8_t verdict = track_target_size_replay(tracker, cw, ch, tw, th, src_w, src_h, clock.now());
          if (verdict == kReplayResized) return Err("capture source resized");
          if (verdict == kReplayUseFrame) {
            auto staged = encode::stage_frame(encoder, scope.device.context, *texture, scope.copy_texture);
            if (staged) {
              staging_failures = 0;
            } else {
              ++staging_failures;
              if (replay_video_logged(staging_failures)) {
                LOG_WARN(kReplayVideoLog, "[Replay] staging copy failed (#{}): {}", staging_failures, staged.error());
              }
            }
            new_frame_staged = true;
          }
          texture->reset();  // before the frame gives its buffer back
        }
      }
    }
    // 5. Not due yet.
    const core::Instant now2 = clock.now();
    if (now2 < next_deadline) continue;
    // 6. The next slot; no catching up on missed ones.
    next_deadline += interval;
    if (now2 > next_deadline + 3 * interval) next_deadline = now2 + interval;
    // 7. A still source is encoded again every 0.5 s.
    if (!new_frame_staged && now2 - last_encode < kReplayStillReencode) continue;
    // 8. Keep the groups short.
    if (now2 - last_keyframe_request >= kReplayKeyframeEvery) {
      encode::force_mf_keyframe(encoder);
      last_keyframe_request = now2;
    }
    // 9. Conversion.
    auto input = encode::convert_into_input_slot(encoder, *scope.converter, scope.copy_texture);
    if (!input) {
      ++conversion_failures;
      if (replay_video_logged(conversion_failures)) {
        LOG_WARN(kReplayVideoLog, "[Replay] GPU convert failed (#{}): {} — ring receives no frames", conversion_failures,
                 input.error());
      }
    } else {
      // 10. Encode and push.
      conversion_failures = 0;
      const uint64_t capture_us = ring_clock_us(ring_start, clock.now());
      const std::optional<uint64_t> stamp = next_input_stamp(encoder);
      pending.push(stamp, capture_us);
      auto packets = encode::encode_with_backend(encoder, *input, w, h, in.is_h264);
      if (!packets) {
        LOG_WARN(kReplayVideoLog, "[Replay] encode failed: {}", packets.error());
        pending.withdraw_newest();
      } else {
        std::vector<RingVideoSample> samples;
        samples.reserve(packets->size());
        for (auto& p : *packets) {
          const uint64_t time =
              pending.take(stamp ? std::optional<uint64_t>(p.timestamp) : std::nullopt, capture_us);
          samples.push_back({.data = share_bytes(std::move(p.data)), .timestamp_us = time, .keyframe = p.keyframe});
        }
        encoded += samples.size();
        in.ring->push_video(std::move(samples));
      }
      input->reset();
    }
    // 11.
    last_encode = now2;
    new_frame_staged = false;
  }
}

void run_replay_video(ReplayVideoStart start, core::Clock& clock,
                      const std::function<void(const std::string&)>& set_stop_reason) {
  Status outcome;
  try {
    outcome = replay_video_loop(start, clock);
  } catch (const std::exception& e) {
    outcome = Errf("replay video thread failed: {}", e.what());
  } catch (...) {
    outcome = Err("replay video thread failed");
  }
  if (outcome) return;
  LOG_ERROR(kReplayVideoEndLog, "[Replay] video loop ended: {}", outcome.error());
  if (set_stop_reason) {
    set_stop_reason(outcome.error());
  } else {
    replay_stop_reason().set(outcome.error());
  }
}

}  // namespace vedur::capture::clips
