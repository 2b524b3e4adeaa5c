#pragma once
// One share on its "wgc-capture" thread: the set-up that opens the capture source, the encoder
// and the network thread, the capture loop paced by the source's frame signals, the per-frame
// encode step, and the teardown. `CaptureSession` is the share's context; the capture thread
// owns it and nothing else touches it.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/encode/encoder.h"
#include "capture/encode/ivf.h"
#include "capture/encode/keyframe_budget.h"
#include "capture/encode/pending_inputs.h"
#include "capture/encode/sim_rungs.h"
#include "capture/pipeline/net_sender.h"
#include "capture/platform/device.h"
#include "capture/platform/wgc.h"
#include "capture/session/bitrate_controller.h"
#include "capture/session/commands.h"
#include "capture/session/frame_outputs.h"
#include "capture/session/network_setup.h"
#include "core/clock.h"
#include "core/result.h"
#include "core/thread.h"
#include "os/shell/app.h"

namespace vedur::capture::session {

using core::Duration;
using core::Instant;
namespace gpu = os::gpu;

class ShareEnd;

// RTX of the main stream: present only when both its SSRC and its payload type were given.
std::optional<RtxPair> rtx_pair(const ShareStart& start);

// SRTP: present only when both keys were given (copies of the two texts). The texts are wiped
// when the pair goes, however the share's set-up ends; a moved-from pair holds nothing.
struct SrtpKeyPair {
  SrtpKeyPair(std::string send, std::string recv);
  ~SrtpKeyPair();
  SrtpKeyPair(SrtpKeyPair&& other) noexcept;
  SrtpKeyPair& operator=(SrtpKeyPair&& other) noexcept;
  SrtpKeyPair(const SrtpKeyPair&) = delete;
  SrtpKeyPair& operator=(const SrtpKeyPair&) = delete;

  std::string send_key;
  std::string recv_key;
};
std::optional<SrtpKeyPair> srtp_key_pair(const ShareStart& start);

// The failure of the share's network thread, as it reported it (the thread raises the share's
// stop flag after it, so the thread body can tell such an end from a stop that was asked for).
class NetworkFailureNote {
 public:
  void set(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

// The content size of a pending source resize, with the newest frame of that size.
struct PendingResize {
  uint32_t width = 0;
  uint32_t height = 0;
  gpu::Ref<os::capture::Direct3D11CaptureFrame> frame;
  Instant since{};
};

struct SizeU32 {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const SizeU32&) const = default;
};

// A source resize whose rebuild failed: the picture of the new size to try again with, and
// when the next try is due.
struct ResizeRetry {
  gpu::Ref<gpu::Texture2D> texture;
  uint32_t width = 0;
  uint32_t height = 0;
  Instant due{};
};

// Follows the content size of the captured frames against the frame pool's texture size.
struct TargetSizeTracker {
  std::optional<PendingResize> pending;
  std::optional<SizeU32> stale_texture_size;
  std::optional<ResizeRetry> retry;
};

// What the size tracker answers for one frame.
enum class SizeVerdict : uint8_t { Encode = 0, Rebuild = 1, Ignore = 2 };

struct CaptureSession {
  core::Clock* clock = &core::system_clock();
  core::StopFlag stop;
  uint64_t generation = 0;
  os::shell::AppHandle app;
  // What became of this share's frames, for its end line (the statistics record is the newest
  // share's; this stays the share's own, also while a newer one runs).
  std::shared_ptr<wire::ShareFrameCounts> frame_counts = std::make_shared<wire::ShareFrameCounts>();

  // --- capture source ---
  platform::D3dDevice device;
  std::optional<platform::WgcSession> wgc;
  std::string target_id;
  std::vector<std::string> upgrade_companions;
  std::vector<std::string> downgrade_companions;
  gpu::Ref<gpu::Texture2D> staged_texture;  // BGRA, source size
  uint32_t source_width = 0;
  uint32_t source_height = 0;
  TargetSizeTracker size_tracker;

  // --- encoding ---
  uint32_t encode_width = 0;
  uint32_t encode_height = 0;
  encode::EncoderBackend encoder;
  bool ten_bit = false;
  std::vector<encode::SimRung> rungs;
  platform::GpuConverter converter;
  encode::BackendKind backend_index = encode::BackendKind::Nvenc;
  bool is_h264 = true;
  bool temporal_svc = false;
  bool h264_baseline = false;
  uint32_t fps = 60;
  uint32_t bitrate_bps = 0;     // the share's start rate
  uint32_t create_bitrate = 0;  // given to every encoder creation
  uint32_t max_width = 0;
  uint32_t max_height = 0;
  std::optional<uint32_t> ssrc_lo;
  std::optional<uint32_t> ssrc_mid;
  Duration frame_interval{};
  bool ref_invalidation = false;
  encode::KeyframeBudget keyframe_budget;
  BitrateController controller;
  FeedbackState feedback;

  // --- frame timing ---
  Instant base_instant{};                          // the set-up instant
  std::optional<int64_t> first_frame_time;         // SystemRelativeTime, 100 ns units
  std::optional<Instant> current_capture_instant;  // taken by the step
  std::optional<Instant> previous_capture_instant;
  Instant last_encode_at{};
  Instant next_frame_due{};
  Instant last_wire_send_at{};
  Instant last_signal_at{};
  Instant last_companion_check_at{};

  // --- audience cadence ---
  bool idle = false;
  bool wire_idle = false;
  uint64_t resume_mark = 0;

  // --- network ---
  pipeline::FrameSender frames;
  pipeline::ControlSender control;
  pipeline::EventReceiver events;

  // --- per-encoder health ---
  uint64_t submits = 0;
  uint64_t blobs_emitted = 0;
  Instant encoder_started_at{};
  // When the encoder last handed out a packet (or was installed), and the pictures it has taken
  // since that were not answered in their step.
  Instant last_output_at{};
  uint64_t submits_unanswered = 0;
  std::optional<Instant> keyframe_watchdog_since;
  // Capture instants of the pictures the main encoder took and has not answered yet.
  encode::PendingInputTimes<Instant> in_flight_captures;
  // The main encoder's drained packets; kept so that a steady share reuses one list.
  std::vector<wire::EncodedPacket> drained;

  // --- per-share step state ---
  uint64_t frames_submitted = 0;
  uint64_t preview_blob_counter = 0;
  uint32_t encode_failures = 0;
  uint32_t convert_failures = 0;
  uint32_t staging_failures = 0;
  uint32_t failed_rebuilds = 0;  // run-time and resize rebuilds in a row that failed
  bool nothing_emitted_handled = false;
  bool first_convert_logged = false;
  bool first_convert_ok_logged = false;
  RecordingOutput recording;
  FrameChannelState frame_channel;

  // --- rung gating (the controller's wish to park the mid rung is feedback.mid_pressure_park) ---
  RungGating rung_gating;
};

// The body of "wgc-capture": runs the share, stores its error, and emits
// "native-capture-stopped" when it ended without being asked to (the stop flag still down).
// `clock` runs every wait of the share.
void run_native_capture_thread(ShareStart start, core::Clock& clock);
void run_native_capture_thread(ShareStart start);

// start_native_capture: starts a share whose thread runs run_native_capture_thread.
Result<command::Reply> start_native_capture_command(command::Call& call);

// Set-up, capture loop and teardown of one share.
// A failure of the network thread is noted in `network_failure`; the share's frames are counted
// in `end`, which is told when the share began (its network thread runs).
Status run_capture_session(const ShareStart& start, std::optional<RtxPair> rtx,
                           std::optional<SrtpKeyPair> srtp, const core::StopFlag& stop,
                           uint64_t generation, core::Clock& clock,
                           const std::shared_ptr<NetworkFailureNote>& network_failure,
                           const std::shared_ptr<ShareEnd>& end);

// Emits "native-capture-target-switched" with {"newTargetId": target_id}.
Status emit_target_switched(const os::shell::AppHandle& app, const std::string& target_id);

// The counter of frames the share's capture source delivered (`wgc_frames`), to hand to every
// capture session the share starts: the first and each one a switch opens.
platform::FrameCounter wgc_frame_counter();

// Moves the share to `target_id` (the reason is logged): opens it, waits for its first frame,
// builds the encoder, staging texture and converter for its size and only then replaces the
// old ones. False when the target is the current one or the switch failed (the share then
// runs on as before).
bool swap_capture_target(CaptureSession& session, std::string target_id, std::string_view reason);

// The encode size for a source of `width` x `height` within the maximum size; none when a
// dimension comes out zero.
std::optional<SizeU32> fit_capture_size(uint32_t width, uint32_t height, uint32_t max_width,
                                        uint32_t max_height);

// Runs the share until its stop flag is raised, its source is lost (the stop reason is then
// written) or a frame step fails.
Status run_capture_loop(CaptureSession& session, const gpu::Ref<gpu::Texture2D>& first_texture);

// The per-frame step on the staged frame: keyframe budget, conversion, encode, outputs, drains
// and the encoder's health checks. An error ends the share.
Status encode_session_frame(CaptureSession& session);

// The resize tracker's answer for one frame (content C, texture T, source S).
SizeVerdict track_target_size(TargetSizeTracker& tracker, SizeU32 content, SizeU32 texture,
                              SizeU32 source,
                              const gpu::Ref<os::capture::Direct3D11CaptureFrame>& frame,
                              Instant now);

// --- encoder replacement ---------------------------------------------------------------------

// Consecutive failed rebuilds (run-time or resize) after which the share ends with the last
// failure's error.
inline constexpr uint32_t kMaxFailedRebuilds = 3;
// How long a failed resize rebuild waits before it is tried again.
inline constexpr Duration kResizeRetryEvery = std::chrono::seconds(1);

// Records the failing backend as passed over, steps one backend down and builds a new encoder.
// An error ends the share (AMF failing on AV1; no encoder could be built kMaxFailedRebuilds
// times in a row).
Status demote_encoder_on_failure(CaptureSession& session, std::string_view reason);
// Installs `encoder`, carrying the newest picture out of an NVENC session with BGRA input when
// `carry`, publishes its statistics and announces a change of backend.
void carry_last_frame(CaptureSession& session, encode::EncoderBackend encoder, bool carry);
// Emits "native-capture-backend-changed" when the encoder's kind differs from `previous`.
void emit_backend_changed(CaptureSession& session, encode::BackendKind previous);
// The rungs built again for the current size and backend.
void rebuild_sim_rungs(CaptureSession& session);
// The controller's content loop, the keyframe budget, reference invalidation, the resume mark
// and the in-flight capture instants back to their start.
void reset_encoder_control(CaptureSession& session);
// The per-encoder health counters of a new encoder: no watchdog, no submits or outputs, started now.
void restart_encoder_health(CaptureSession& session);

// --- the loop's helpers ----------------------------------------------------------------------

// Feedback drain, staging copy of the frame, then the per-frame step.
Status process_captured_frame(CaptureSession& session, const gpu::Ref<gpu::Texture2D>& texture);
// The frame's capture instant from its SystemRelativeTime.
void stamp_frame_time(CaptureSession& session, const gpu::Ref<os::capture::Direct3D11CaptureFrame>& frame);
// Follows the audience: full rate, local-only (wire idle) or idle.
void update_audience_cadence(CaptureSession& session);
// The loop's pacing gate: whether a signalled frame is taken now (at most one a second while
// idle unless a keyframe is due; otherwise unless it comes more than 3 ms before it is due).
bool frame_gate_open(const CaptureSession& session, Instant now);
// Why a wait that timed out re-encodes the last frame: a join or deferred keyframe may be
// served, or the cadence budget (66 ms, 1 s while idle) since the last encode ran out.
enum class RefreshReason : uint8_t { None, Keyframe, Cadence };
RefreshReason refresh_due(const CaptureSession& session, Instant now);
// How long the loop waits for a frame signal: the cadence budget less the time since the last
// encode, at least 1 ms.
Duration wait_timeout(const CaptureSession& session, Instant now);
// Three silent seconds mean the source is gone for a dead window or a target with downgrade
// companions; a live window without them, or a monitor, may stay silent.
bool silence_is_source_loss(const CaptureSession& session);
// The source is gone (`reason`): waits up to 15 s for a companion window to take over,
// re-encoding the last frame about once a second. True when the share switched; false when the
// loop ends (the stop reason written).
Result<bool> handle_source_loss(CaptureSession& session, const std::string& reason);
// A "hwnd:" target whose number is bad or whose window no longer exists.
bool is_dead_window(std::string_view target_id);
// Brings the encoder, converter, staging texture and rungs to a new source size. A hardware
// encoder's session is closed before the new one opens. A failure leaves the source size at
// 0 x 0 and keeps the picture for another try kResizeRetryEvery later (a newer picture of the
// new size replaces it meanwhile); the kMaxFailedRebuilds-th failed try in a row is an error,
// which ends the share.
Status rebuild_for_resize(CaptureSession& session, const gpu::Ref<gpu::Texture2D>& texture, uint32_t width,
                          uint32_t height);
// Tries a failed resize rebuild again once it is due (whether or not new frames come).
Status retry_resize_rebuild(CaptureSession& session, Instant now);

}  // namespace vedur::capture::session
