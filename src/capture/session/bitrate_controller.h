#pragma once
// The share's bitrate controller. Four upper bounds sit under the share's target bitrate: a loss
// cap driven by the NACK rate, a delay cap driven by the network thread's delay-based estimate,
// a content cap driven by the encoder's average QP, and a temporary ramp (share start, viewer
// joins). `apply_bitrate_update` turns them into one applied rate and pushes it into the active
// encoder; `drain_session_feedback` runs on the capture thread before every frame step and on
// loop timeouts: it takes the front end's one-shot requests, drains the network thread's
// feedback events, updates the caps, decides the mid rung's pressure park and probe clusters,
// and sends the network thread its RTX budgets and pacing rate.
//
// Plain state on the capture thread. Every step takes its instant from a clock the caller
// hands in, so a test drives the controller with events and a virtual clock alone.
//
// The floor never exceeds the target: a start bitrate under 500,000 bit/s makes the floor equal
// to the target (as the delay estimator does with its own floor), so every clamp to
// [floor, target] has a valid range.
//
// Statistics written (stats.h), only while the share's generation owns the record: cap_kbps,
// adapt_reason, loss_x10000, mid_pressure_idled, invalidations; the keyframe budget adds to
// kf_deferred.

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "capture/encode/encoder.h"
#include "capture/encode/keyframe_budget.h"
#include "capture/encode/sim_rungs.h"
#include "capture/pipeline/net_sender.h"
#include "capture/session/stats.h"
#include "capture/wire/bwe.h"
#include "core/clock.h"

namespace vedur::capture::session {

inline constexpr uint32_t kMinFloorBps = 500'000;
inline constexpr uint32_t kRampThresholdBps = 2'500'000;
inline constexpr uint32_t kViewerJoinCapBps = 2'500'000;
inline constexpr uint32_t kStartRampMs = 8000;
inline constexpr uint32_t kJoinRampMs = 6000;
inline constexpr uint32_t kMinRtxBudgetBps = 300'000;
inline constexpr uint32_t kBytesPerLossPacket = 1160;

// The controller of one share (bits per second throughout).
struct BitrateController {
  core::Instant last_loss_cap_change{};
  core::Instant last_rate_log{};
  core::Instant ramp_start{};
  double loss_ewma = 0.0;
  double inherent_loss = 0.0;
  uint32_t target = 0;  // the share's start bitrate; fixed for the share
  uint32_t floor = 0;   // never above the target
  uint32_t loss_cap = 0;
  uint32_t delay_cap = 0;
  uint32_t content_cap = 0;
  uint32_t last_applied_rate = 0;
  uint32_t last_applied_peak = 0;
  uint32_t last_logged_rate = 0;
  uint32_t last_logged_reason = 0;
  uint32_t ramp_base = 0;
  uint32_t ramp_duration_ms = 0;  // 0: no ramp running
  bool adaptation_enabled = true;
  bool is_h264 = true;
  // The share whose statistics these are: writes go to the record only while it owns it.
  uint64_t stats_generation = 0;
  // The content loop.
  core::Instant last_content_eval{};
  double qp_low = 0.0;
  double qp_mid = 0.0;
  double qp_high = 0.0;
  double content_down_step = 0.1;
  double content_up_step = 0.15;
  uint32_t content_value = 0;
  int8_t last_content_direction = 0;  // -1 down, 0 none, +1 up
};

// What the share's set-up gets: the controller, the viewer-join cap and the delay estimator's
// initial state for the network thread.
struct RateStateNew {
  BitrateController controller;
  uint32_t viewer_join_cap = kViewerJoinCapBps;
  wire::DelayEstimator estimator;
};

// Builds the controller for the share of `generation` starting at `start_bps` at `now`; clears
// `viewer_joined` and sets `cap_kbps`.
RateStateNew rate_state_new(bool is_h264, uint32_t start_bps, core::Instant now,
                            std::atomic<bool>& viewer_joined, uint64_t generation);

// The feedback state the share keeps beside the controller: loss sampling, the mid rung's
// pressure park, the link's recent high and drop record, probe clusters and the values last
// sent to the network thread.
struct FeedbackState {
  uint64_t nack_at_last_sample = 0;
  uint64_t bytes_at_last_sample = 0;
  core::Instant last_loss_sample{};
  std::optional<core::Instant> pressure_since;
  std::optional<core::Instant> clean_since;
  // Read by the per-frame step, which parks or wakes the mid rung.
  bool mid_pressure_park = false;
  uint32_t recent_link_high = 0;
  std::optional<core::Instant> recent_high_since;
  uint32_t pre_drop_level = 0;
  std::optional<core::Instant> drop_since;
  std::optional<core::Instant> drop_hold_off;
  std::optional<core::Instant> last_probe;
  std::optional<core::Instant> last_alr_probe;
  uint64_t probe_cluster = 0;
  std::optional<core::Instant> probe_since;  // set while a probe is in flight
  uint64_t next_cluster_id = 1;
  uint32_t rtx_budget_sent[3] = {0, 0, 0};  // per layer: 0 main, 1 low, 2 mid
  uint32_t pacing_rate_sent = 0;
  core::Instant last_fraction_lost_log{};
  uint32_t main_ssrc = 0;
  // On for an NVENC encoder that supports reference-picture invalidation; the share sets it
  // again after every encoder build (`reference_invalidation_supported`).
  bool reference_invalidation = false;
  uint32_t viewer_join_cap = kViewerJoinCapBps;
};

// The state at a share's set-up at `now`. The remembered pacing rate starts at the start
// bitrate, the remembered RTX budgets at 0 (so the first drain sends them).
FeedbackState feedback_state_new(uint32_t start_bps, uint32_t main_ssrc, bool reference_invalidation,
                                 core::Instant now, uint32_t viewer_join_cap = kViewerJoinCapBps);

// True for an NVENC session that reports reference-picture invalidation support.
bool reference_invalidation_supported(const encode::EncoderBackend& encoder);

// Turns the caps into one rate and pushes it into `encoder` when it moved enough; a rejection
// turns adaptation off for the rest of the share.
void apply_bitrate_update(BitrateController& controller, encode::EncoderBackend& encoder,
                          core::Instant now);

// The controller's part of an encoder rebuild: the content loop starts over and, while
// adaptation is on, the target is pushed into the new encoder.
void reset_content_control(BitrateController& controller, encode::EncoderBackend& encoder,
                           core::Instant now);

// The pieces of the share that the feedback drain reads and changes.
struct SessionFeedback {
  const core::Clock& clock;
  BitrateController& controller;
  FeedbackState& state;
  encode::KeyframeBudget& keyframe_budget;
  pipeline::EventReceiver& events;
  pipeline::ControlSender& control;
  std::vector<encode::SimRung>& rungs;
  encode::EncoderBackend& encoder;
  // The front end's one-shot requests, taken with an atomic swap.
  std::atomic<bool>& viewer_joined;
  std::atomic<bool>& preview_keyframe;
  // The audience's watcher count (all bits set: unknown).
  const std::atomic<uint32_t>& watcher_count;
  // Bytes of encoded main and rung packets handed to the network path.
  const std::atomic<uint64_t>& bytes_sent;
};

// One drain: one-shot requests, feedback events, loss sample, content evaluation, mid rung
// park, link high and drop record, probe decision, network thread settings. Never blocks.
void drain_session_feedback(SessionFeedback& session);

}  // namespace vedur::capture::session
