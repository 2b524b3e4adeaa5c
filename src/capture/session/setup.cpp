// The life of one share on its "wgc-capture" thread: the thread body that reports how the
// share ended, the set-up in its fixed order, and the teardown.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "capture/encode/encoder_stats.h"
#include "capture/encode/share_stats.h"
#include "capture/platform/process.h"
#include "capture/platform/source_wait.h"
#include "capture/platform/timer_res.h"
#include "capture/session/capture_session.h"
#include "capture/session/share_end.h"
#include "capture/session/slots.h"
#include "capture/session/stats.h"
#include "capture/wire/counters.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/text.h"
#include "os/com/com.h"
#include "os/kernel/kernel.h"
#include "os/win/multimedia.h"

namespace vedur::capture::session {

namespace {

constexpr std::string_view kThreadLog = "app_lib::capture::commands";
constexpr std::string_view kSessionSetupLog = "app_lib::capture::session::setup";

// How long the teardown waits for room in the control channel, and for the network thread.
constexpr auto kFinishRoomWait = std::chrono::seconds(1);
constexpr auto kNetworkJoinWait = std::chrono::seconds(3);

constexpr uint32_t kMinFirstFrameSide = 64;
constexpr auto kFirstFrameWait = std::chrono::seconds(5);

}  // namespace

std::optional<RtxPair> rtx_pair(const ShareStart& inputs) {
  if (!inputs.rtx_ssrc || !inputs.rtx_pt) return std::nullopt;
  return RtxPair{*inputs.rtx_ssrc, *inputs.rtx_pt};
}

SrtpKeyPair::SrtpKeyPair(std::string send, std::string recv)
    : send_key(std::move(send)), recv_key(std::move(recv)) {}

SrtpKeyPair::~SrtpKeyPair() {
  wipe_secret(send_key);
  wipe_secret(recv_key);
}

SrtpKeyPair::SrtpKeyPair(SrtpKeyPair&& other) noexcept
    : send_key(std::move(other.send_key)), recv_key(std::move(other.recv_key)) {
  wipe_secret(other.send_key);
  wipe_secret(other.recv_key);
}

SrtpKeyPair& SrtpKeyPair::operator=(SrtpKeyPair&& other) noexcept {
  if (this != &other) {
    wipe_secret(send_key);
    wipe_secret(recv_key);
    send_key = std::move(other.send_key);
    recv_key = std::move(other.recv_key);
    wipe_secret(other.send_key);
    wipe_secret(other.recv_key);
  }
  return *this;
}

std::optional<SrtpKeyPair> srtp_key_pair(const ShareStart& inputs) {
  if (!inputs.srtp_send_key || !inputs.srtp_recv_key) return std::nullopt;
  return SrtpKeyPair(*inputs.srtp_send_key, *inputs.srtp_recv_key);
}

// --- scoped holds of the set-up ------------------------------------------------------------------

namespace {

// The 1 ms system timer period, ended when the share ends.
class TimerPeriodHold {
 public:
  TimerPeriodHold() : held_(os::win::timeBeginPeriod(1) == os::win::kTimerNoError) {}
  ~TimerPeriodHold() {
    if (held_) os::win::timeEndPeriod(1);
  }
  TimerPeriodHold(const TimerPeriodHold&) = delete;
  TimerPeriodHold& operator=(const TimerPeriodHold&) = delete;

 private:
  bool held_;
};

// The thread's registration with the multimedia class scheduler, when it was accepted.
class MmcssHold {
 public:
  MmcssHold() {
    uint32_t task_index = 0;
    handle_ = os::win::AvSetMmThreadCharacteristicsW(u"Capture", &task_index);
    if (handle_ == 0) {
      LOG_WARN(kSessionSetupLog, "[NativeCapture] MMCSS enrollment failed (non-fatal)");
    } else {
      LOG_INFO(kSessionSetupLog, "[NativeCapture] MMCSS enrolled as 'Capture' (task_index={})", task_index);
    }
  }
  ~MmcssHold() {
    if (handle_ != 0) os::win::AvRevertMmThreadCharacteristics(handle_);
  }
  MmcssHold(const MmcssHold&) = delete;
  MmcssHold& operator=(const MmcssHold&) = delete;

 private:
  os::win::MmcssHandle handle_ = 0;
};

// While held, the share is live in the statistics; released, it puts the process-wide audience
// and statistics state back to idle unless a newer share has started.
class EndOfShareHold {
 public:
  explicit EndOfShareHold(uint64_t generation) : generation_(generation) {}
  ~EndOfShareHold() { release(); }
  EndOfShareHold(const EndOfShareHold&) = delete;
  EndOfShareHold& operator=(const EndOfShareHold&) = delete;

  void release() {
    if (released_) return;
    released_ = true;
    if (!is_current_share(generation_)) return;
    end_capture_stats(generation_);
    stream_watchers.reset();
    recording_armed.store(false);
  }

 private:
  uint64_t generation_;
  bool released_ = false;
};

// "{name} [{vendor}:{device}]" and " driver a.b.c.d" when the driver version is known; none
// when a query fails.
std::optional<std::string> adapter_text(const platform::D3dDevice& device) {
  if (!device.device) return std::nullopt;
  auto dxgi = device.device->query_dxgi_device();
  if (!dxgi) return std::nullopt;
  auto adapter = (*dxgi)->get_adapter();
  if (!adapter) return std::nullopt;
  auto desc = (*adapter)->get_desc();
  if (!desc) return std::nullopt;
  std::u16string_view name(desc->description);
  if (auto zero = name.find(u'\0'); zero != name.npos) name = name.substr(0, zero);
  std::string text = fmt::format("{} [{:04x}:{:04x}]", core::trim_unicode_space(core::utf16_to_utf8_lossy(name)),
                                 desc->vendor_id, desc->device_id);
  if (auto umd = (*adapter)->check_interface_support_umd_version()) {
    text += fmt::format(" driver {}.{}.{}.{}", (*umd >> 48) & 0xFFFF, (*umd >> 32) & 0xFFFF,
                        (*umd >> 16) & 0xFFFF, *umd & 0xFFFF);
  }
  return text;
}

// What the first-frame wait ends with.
struct FirstFrame {
  gpu::Ref<os::capture::Direct3D11CaptureFrame> frame;  // holds the pool's buffer the texture is
  gpu::Ref<gpu::Texture2D> texture;
  std::optional<int64_t> system_time;
};
struct TooSmall {};
struct Stopped {};
using FirstFrameOutcome = std::variant<FirstFrame, TooSmall, Stopped, std::string>;

FirstFrameOutcome wait_first_frame(platform::WgcSession& wgc, const core::StopFlag& stop,
                                   core::Clock& clock) {
  const Instant deadline = clock.now() + kFirstFrameWait;
  for (;;) {
    if (core::stop_requested(stop)) return Stopped{};
    const platform::SignalWait signal = platform::recv_signal_until(wgc.frame_signals, deadline, clock);
    if (signal == platform::SignalWait::Closed) {
      return std::string("WGC frame pool disconnected before first frame");
    }
    if (signal == platform::SignalWait::Timeout) {
      auto size = wgc.item->size();
      if (!size) return fmt::format("Capture item: {}", size.error().text());
      const uint32_t w = uint32_t(std::max(size->width, 0));
      const uint32_t h = uint32_t(std::max(size->height, 0));
      if (w >= kMinFirstFrameSide && h >= kMinFirstFrameSide) {
        return std::string("Timed out waiting for first WGC frame");
      }
      return TooSmall{};
    }
    auto frame = platform::take_latest_frame(wgc.frame_pool);
    if (!frame) continue;
    auto texture = platform::frame_texture(frame);
    if (!texture) continue;
    const auto& desc = (*texture)->desc();
    if (desc.width < kMinFirstFrameSide || desc.height < kMinFirstFrameSide) {
      texture->reset();  // before its frame gives the buffer back
      return TooSmall{};
    }
    const int64_t time = frame->system_relative_time().duration;
    return FirstFrame{std::move(frame), std::move(*texture), time};
  }
}

// What the set-up keeps outside the session for the teardown. Declared in teardown order
// reversed, so leaving the scope (normally, on an error or on an unexpected failure) runs the
// teardown steps in order: Finish and the session's release, the network thread's join, the
// end-of-share hold, the first frame's texture, the scheduler registration, the timer period.
struct ShareScope {
  std::optional<TimerPeriodHold> timer_period;
  std::optional<MmcssHold> mmcss;
  gpu::Ref<os::capture::Direct3D11CaptureFrame> first_frame;
  gpu::Ref<gpu::Texture2D> first_texture;
  std::optional<EndOfShareHold> end_hold;
  std::unique_ptr<CaptureSession> session;
  std::optional<core::Thread> network_thread;
  core::Clock* clock = &core::system_clock();  // the share's

  ShareScope() = default;
  ShareScope(const ShareScope&) = delete;
  ShareScope& operator=(const ShareScope&) = delete;
  ~ShareScope() {
    release_network();
    end_hold.reset();
    first_texture.reset();
    first_frame.reset();
    mmcss.reset();
    timer_period.reset();
  }

  // Teardown steps 1-3.
  void release_network() {
    if (session) close_recording(session->recording);
    if (session && session->control) {
      (void)session->control.send_until(pipeline::Finish{},
                                        std::chrono::steady_clock::now() + kFinishRoomWait);
    }
    session.reset();
    if (network_thread) {
      if (!network_thread->join_until(*clock, clock->now() + kNetworkJoinWait)) {
        LOG_WARN(kSessionSetupLog, "[NativeCapture] network thread still running after {}s; left to end on its own",
                 std::chrono::duration_cast<std::chrono::seconds>(kNetworkJoinWait).count());
      }
      network_thread.reset();  // a thread still running is detached here
    }
  }
};

// A stop asked for during set-up ends the share quietly, before anything is encoded or sent.
bool stopped(const core::StopFlag& stop) { return core::stop_requested(stop); }

}  // namespace

platform::FrameCounter wgc_frame_counter() {
  // The counter is process-wide and never freed: an owner-less shared pointer to it.
  return platform::FrameCounter(std::shared_ptr<void>(), &wire::capture_counters().wgc_frames);
}

Status run_capture_session(const ShareStart& in, std::optional<RtxPair> rtx,
                           std::optional<SrtpKeyPair> srtp, const core::StopFlag& stop,
                           uint64_t generation, core::Clock& clock,
                           const std::shared_ptr<NetworkFailureNote>& network_failure,
                           const std::shared_ptr<ShareEnd>& end) {
  const bool is_h264 = in.codec == wire::VideoCodec::H264;

  // 1. Apartment.
  const os::com::HResult hr = os::com::co_initialize_ex(nullptr, os::com::Concurrency::Multithreaded);
  if (os::com::bad(hr) && hr != os::com::kChangedMode) {
    return Errf("CoInitializeEx failed: {}", core::hresult_text(os::com::hr_bits(hr)));
  }
  // 2. Priority; a refusal changes nothing.
  (void)os::win::SetCurrentThreadPriority(os::win::kThreadPriorityAboveNormal);

  // 3-4. The target, and a source that can be captured.
  auto resolved = platform::resolve_capture_target(in.target_id);
  if (!resolved) return tl::unexpected(resolved.error());
  platform::ResolvedTarget target = std::move(*resolved);
  {
    auto waited = platform::source_wait(target, stop, clock);
    if (auto* lost = std::get_if<platform::source_wait_outcome::Lost>(&waited)) return Err(lost->error);
    if (std::holds_alternative<platform::source_wait_outcome::Cancelled>(waited)) return Ok();
  }

  ShareScope scope;
  scope.clock = &clock;
  // 5-7. Timer resolution, the 1 ms period and the scheduler registration.
  platform::opt_out_timer_resolution();
  scope.timer_period.emplace();
  scope.mmcss.emplace();
  scope.session = std::make_unique<CaptureSession>();
  CaptureSession& s = *scope.session;
  s.clock = &clock;
  s.stop = stop;
  s.generation = generation;
  s.app = in.app;
  s.frame_counts = share_frame_counts(end);
  claim_capture_stats(generation);

  // 8. Device.
  auto device = platform::create_d3d_device();
  if (!device) return Errf("D3D11 device: {}", device.error().text());
  s.device = std::move(*device);
  // 9. The adapter for the statistics.
  capture_stats().adapter.set(adapter_text(s.device));

  // 10. The first frame of at least 64 x 64.
  std::optional<int64_t> first_time;
  for (;;) {
    auto waited = platform::source_wait(target, stop, clock);
    if (auto* lost = std::get_if<platform::source_wait_outcome::Lost>(&waited)) return Err(lost->error);
    if (std::holds_alternative<platform::source_wait_outcome::Cancelled>(waited)) return Ok();
    target = std::move(std::get<platform::source_wait_outcome::Ready>(waited).target);

    auto wgc = platform::WgcSession::start(s.device, target.item, in.fps, target.id, wgc_frame_counter());
    if (!wgc) return Errf("WGC session: {}", wgc.error().text());
    s.wgc.emplace(std::move(*wgc));
    auto first = wait_first_frame(*s.wgc, stop, clock);
    if (std::holds_alternative<Stopped>(first)) return Ok();
    if (auto* error = std::get_if<std::string>(&first)) return Err(std::move(*error));
    if (std::holds_alternative<TooSmall>(first)) {
      s.wgc.reset();
      continue;
    }
    auto& got = std::get<FirstFrame>(first);
    scope.first_frame = std::move(got.frame);
    scope.first_texture = std::move(got.texture);
    first_time = got.system_time;
    break;
  }
  s.target_id = target.id;

  // 11. Sizes.
  const auto& first_desc = scope.first_texture->desc();
  s.source_width = first_desc.width;
  s.source_height = first_desc.height;
  auto fitted = fit_capture_size(s.source_width, s.source_height, in.max_width, in.max_height);
  if (!fitted) return Err("Capture target too small");
  s.encode_width = fitted->width;
  s.encode_height = fitted->height;
  s.is_h264 = is_h264;
  s.temporal_svc = in.svc;
  s.h264_baseline = in.h264_baseline;
  s.fps = in.fps;
  s.bitrate_bps = in.bitrate_bps;
  s.create_bitrate = in.bitrate_bps;
  s.max_width = in.max_width;
  s.max_height = in.max_height;
  s.ssrc_lo = in.ssrc_lo;
  s.ssrc_mid = in.ssrc_mid;

  // 12. Encoder (8-bit: the share never asks for 10-bit).
  auto encoder = encode::create_video_encoder(is_h264, s.encode_width, s.encode_height, s.fps, in.bitrate_bps,
                                              s.device, false, encode::BackendKind::Nvenc, in.svc,
                                              in.h264_baseline, s.source_width, s.source_height, true,
                                              clock);
  if (!encoder) return Errf("Video encoder: {}", encoder.error());
  s.encoder = std::move(*encoder);
  s.ten_bit = false;
  s.backend_index = s.encoder.kind();
  if (stopped(stop)) return Ok();

  // 13. The main stream. The key texts are handed over and wiped there. The rungs' streams
  // send under the same key, so their SSRCs (and RTX SSRCs) are claimed with the main ones.
  std::vector<uint32_t> layer_ssrcs;
  const std::pair<std::optional<uint32_t>, std::optional<uint32_t>> layers[] = {{in.ssrc_lo, in.rtx_ssrc_lo},
                                                                                {in.ssrc_mid, in.rtx_ssrc_mid}};
  for (const auto& [layer, layer_rtx] : layers) {
    if (!layer) continue;
    layer_ssrcs.push_back(*layer);
    if (rtx && layer_rtx) layer_ssrcs.push_back(*layer_rtx);
  }
  std::optional<std::string> send_key, recv_key;
  if (srtp) {
    send_key = std::move(srtp->send_key);
    recv_key = std::move(srtp->recv_key);
    srtp.reset();
  }
  auto main_stream = configure_session_network(in.ip, in.port, in.ssrc, in.payload_type, in.codec, in.svc,
                                               rtx, std::move(send_key), std::move(recv_key),
                                               s.encoder.kind() == encode::BackendKind::Mf, clock, layer_ssrcs);
  if (!main_stream) return tl::unexpected(main_stream.error());

  // 14. Staging copy texture.
  auto staging = platform::create_copy_texture(s.device.device, s.source_width, s.source_height);
  if (!staging) return Errf("Copy texture: {}", staging.error().text());
  s.staged_texture = std::move(*staging);
  // 15. Converter.
  auto converter = platform::GpuConverter::create(s.device, s.source_width, s.source_height, s.encode_width,
                                                  s.encode_height, s.fps, false);
  if (!converter) return Errf("GpuConverter: {}", converter.error().text());
  s.converter = std::move(*converter);
  // 16. The encoder's figures.
  encode::publish_encoder_stats(s.encoder);
  // 17. Rungs.
  s.rungs = encode::build_sim_rungs(in.ssrc_lo, in.ssrc_mid, s.encoder.kind(), s.device, s.encode_width,
                                    s.encode_height, s.fps, is_h264, in.h264_baseline, clock);
  // 18. Layer streams, by SSRC alone.
  std::optional<pipeline::VideoStream> low, mid;
  if (in.ssrc_lo) low = pipeline::build_layer_stream(*main_stream, *in.ssrc_lo, in.payload_type, in.rtx_ssrc_lo);
  if (in.ssrc_mid) {
    mid = pipeline::build_layer_stream(*main_stream, *in.ssrc_mid, in.payload_type, in.rtx_ssrc_mid);
  }
  // 19. Companions.
  const platform::CompanionSet companions = platform::companions_for_target(s.target_id);
  s.upgrade_companions = companions.upgrade;
  s.downgrade_companions = companions.downgrade;
  LOG_INFO(kSessionSetupLog, "[NativeCapture] Initial companions for {}: upgrade={}, downgrade={}", s.target_id,
           companions.upgrade, companions.downgrade);
  // 20-21. Frame interval and pacing.
  s.frame_interval = std::chrono::nanoseconds(1'000'000'000 / s.fps);
  pipeline::set_stream_pacing_rate(main_stream->rtp, in.bitrate_bps);
  if (low) pipeline::set_stream_pacing_rate(low->rtp, in.bitrate_bps);
  if (mid) pipeline::set_stream_pacing_rate(mid->rtp, in.bitrate_bps);
  // 22. Reference invalidation.
  s.ref_invalidation = reference_invalidation_supported(s.encoder);
  // 23. Timing base and the bitrate controller.
  const Instant setup_at = clock.now();
  s.base_instant = setup_at;
  s.first_frame_time = first_time;
  RateStateNew rate = rate_state_new(is_h264, in.bitrate_bps, setup_at, viewer_joined, generation);
  s.controller = rate.controller;
  s.feedback = feedback_state_new(in.bitrate_bps, in.ssrc, s.ref_invalidation, setup_at, rate.viewer_join_cap);
  // 24.
  LOG_INFO(kSessionSetupLog, "[NativeCapture] Capture loop start: {} → {}x{}@{} {}, target {} kbps, ten_bit={}, svc={}, sim_rungs={}",
           s.target_id, s.encode_width, s.encode_height, s.fps, is_h264 ? "H264" : "Av1",
           in.bitrate_bps / 1000, s.ten_bit, in.svc, s.rungs.size());
  if (stopped(stop)) return Ok();
  // 25. Moved to an upgrade companion during the source wait.
  if (s.target_id != in.target_id) (void)emit_target_switched(in.app, s.target_id);
  // 26. Statistics live; from here the end-of-share hold is taken.
  begin_capture_stats(generation);
  scope.end_hold.emplace(generation);
  // 27. Recording from the environment.
  if (const char* rav = std::getenv("VODIZ_ARE_RAV")) arm_recording(rav);
  // 28. Network thread. Its failure ends the share as one nobody asked for.
  auto on_failure = [recorder = network_failure_recorder(generation),
                     failure = network_failure](const std::string& text) {
    recorder(text);
    failure->set(text);
  };
  auto sender = pipeline::start_net_sender(std::move(*main_stream), std::move(low), std::move(mid),
                                           std::move(rate.estimator), in.ssrc, stop, on_failure, s.frame_counts);
  if (!sender) {
    scope.end_hold.reset();
    return tl::unexpected(sender.error());
  }
  s.frames = std::move(sender->frames);
  s.control = std::move(sender->control);
  s.events = std::move(sender->events);
  scope.network_thread.emplace(std::move(sender->thread));
  end->began();
  // 29. Keyframe budget; the session is complete.
  s.keyframe_budget = encode::keyframe_budget_new(clock);
  s.encoder_started_at = s.last_output_at = clock.now();
  s.last_encode_at = s.encoder_started_at;
  s.next_frame_due = s.encoder_started_at;
  s.last_signal_at = s.encoder_started_at;
  s.last_companion_check_at = s.encoder_started_at;
  s.last_wire_send_at = s.encoder_started_at - std::chrono::seconds(1);
  if (stopped(stop)) return Ok();
  // 30. The loop.
  return run_capture_loop(s, scope.first_texture);
}

Status emit_target_switched(const os::shell::AppHandle& app, const std::string& target_id) {
  return app.emit("native-capture-target-switched", nlohmann::json{{"newTargetId", target_id}});
}

// --- the thread body ------------------------------------------------------------------------

void run_native_capture_thread(ShareStart start, core::Clock& clock) {
  const core::StopFlag stop = start.stop;
  const uint64_t generation = start.generation;
  std::optional<RtxPair> rtx = rtx_pair(start);
  std::optional<SrtpKeyPair> srtp = srtp_key_pair(start);
  wipe_secret(start.srtp_send_key);
  wipe_secret(start.srtp_recv_key);
  auto network_failure = std::make_shared<NetworkFailureNote>();
  // Owed its line from here; released last, when this body returns (or later by a network
  // thread the teardown stopped waiting for).
  std::shared_ptr<ShareEnd> end = open_share_end();

  Status result = Ok();
  try {
    result = run_capture_session(start, rtx, std::move(srtp), stop, generation, clock, network_failure, end);
  } catch (...) {
    const std::string message =
        core::report_caught(std::current_exception(), core::SourceLocation{__FILE__, __LINE__});
    LOG_ERROR(kThreadLog, "[NativeCapture] Capture thread PANICKED: {}", message);
    result = Errf("Capture thread panicked: {}", message);
  }
  if (!result) set_capture_error(generation, result.error());
  if (!result && !end->has_begun()) end->never_began(result.error());

  // A stop that was asked for is never reported; a failed network thread raised the flag
  // without anybody asking.
  const std::optional<std::string> network_error = network_failure->get();
  if (network_error) end->network_failed();
  if (core::stop_requested(stop) && !network_error) return;

  std::string reason;
  if (!result) {
    reason = result.error();
  } else if (network_error) {
    reason = *network_error;
  } else if (auto slot = stop_reason()) {
    reason = *slot;
  } else {
    reason = "capture loop exited";
  }
  LOG_WARN(kThreadLog, "[NativeCapture] Capture ended unexpectedly: {}", reason);
  if (auto emitted = start.app.emit("native-capture-stopped", nlohmann::json{{"reason", reason}}); !emitted) {
    LOG_ERROR(kThreadLog, "[NativeCapture] failed to emit native-capture-stopped: {} — frontend still thinks it's sharing",
              emitted.error());
  }
}

void run_native_capture_thread(ShareStart start) {
  run_native_capture_thread(std::move(start), os::kernel::clock());
}

Result<command::Reply> start_native_capture_command(command::Call& call) {
  return start_native_capture_with(call, static_cast<void (*)(ShareStart)>(run_native_capture_thread));
}

}  // namespace vedur::capture::session
