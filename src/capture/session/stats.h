#pragma once
// The capture statistics: the process-wide diagnostics a share's threads publish while it runs,
// and what the page reads of them (the whole record, and the encode window since the last take).
//
// The record is a set of separate atomics, not one locked structure. Each writer only stores or
// adds to its own fields; the per-frame path does nothing but atomic adds and stores. Some
// fields live with their writers and the snapshot reads them there:
// - encode::EncoderStats (encoder_stats.h): backend, encoder name, rate-control figures and the
//   first simulcast rung's backend;
// - encode::ShareStats (share_stats.h): kf_deferred, idr_join, idr_repair;
// - wire::CaptureCounters (counters.h): pli, nack, rtx_bytes, rtx_pkts, srtp_drop, the two drop
//   counters of the network path and wgc_frames;
// - StreamWatchers (stream_watchers.h): the watcher count and the mid rung's demand;
// - slots.h: srtp_on (share_srtp_enabled, written by the network set-up) and the baseline flag
//   behind `profile` (share_h264_baseline, written by the start command).
// Everything else lives in CaptureStats below.
//
// Shares and the record: a share claims the record with its generation when its set-up starts,
// begins it (reset, then live) when its run loop starts and ends it when it stops. A share whose
// generation is older than the record's owner changes nothing through these three calls, and its
// writers can ask capture_stats_owned_by() before they write.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/slot.h"

namespace vedur::capture::encode {
struct AmfPickOutcome;
}
namespace vedur::capture::wire {
struct CaptureCounters;
struct ShareFrameCounts;
}

namespace vedur::capture::session {

// Adapt reason codes: which limit decided the last bitrate target.
inline constexpr uint32_t kAdaptCap = 0;
inline constexpr uint32_t kAdaptLoss = 1;
inline constexpr uint32_t kAdaptDelay = 2;
inline constexpr uint32_t kAdaptContent = 3;
inline constexpr uint32_t kAdaptRamp = 4;

// The encode window's target minimum before any target was folded in.
inline constexpr uint32_t kWindowTargetUnset = 0xFFFFFFFF;

struct CaptureStats {
  // True from the start of a share's run loop until the share ends.
  std::atomic<bool> live{false};

  // Counters: only added to, or zeroed by reset_capture_stats.
  std::atomic<uint64_t> bytes_sent{0};         // main and rung packets handed to the network path
  std::atomic<uint64_t> frames_encoded{0};     // main-encoder packets handed on
  std::atomic<uint64_t> encode_us{0};          // microseconds inside the main encode call
  std::atomic<uint64_t> keyframes_emitted{0};  // main-encoder keyframes handed on
  std::atomic<uint64_t> idle_refreshes{0};     // re-encodes of the last frame while none came
  std::atomic<uint64_t> idr_switch{0};         // keyframes forced on a simulcast rung
  std::atomic<uint64_t> invalidations{0};      // invalidated frames reported by the receiver
  std::atomic<uint64_t> skipped_passes{0};     // loop passes with no frame to encode

  // Gauges: overwritten by their writer.
  std::atomic<uint32_t> capture_fps{0};
  std::atomic<uint32_t> width{0};
  std::atomic<uint32_t> height{0};
  std::atomic<uint32_t> target_kbps{0};
  std::atomic<uint32_t> cap_kbps{0};
  std::atomic<uint32_t> loss_x10000{0};  // smoothed loss fraction x 10000 (shown / 100 as percent)
  std::atomic<uint32_t> avg_qp_x10{0};   // main encoder's average QP x 10 (shown / 10)
  std::atomic<uint32_t> kf_hold_ms{0};   // the keyframe budget's current pacing
  std::atomic<uint32_t> src_width{0};
  std::atomic<uint32_t> src_height{0};

  // Flags.
  std::atomic<bool> av1{false};            // codec: AV1, else H.264
  std::atomic<bool> ten_bit{false};
  std::atomic<bool> audience_gated{false};
  std::atomic<bool> rungs_idle{false};
  std::atomic<bool> mid_idle{false};
  std::atomic<bool> mid_pressure_idled{false};

  // Codes.
  std::atomic<uint32_t> adapt_reason{kAdaptCap};

  // The D3D11 adapter's description; its own mutex, held only to swap or copy the text.
  core::Slot<std::optional<std::string>> adapter;

  // Encode-window accumulators since the last take (see take_encode_window_stats).
  std::atomic<uint32_t> win_tgt_min{kWindowTargetUnset};  // kbit/s
  std::atomic<uint32_t> win_tgt_max{0};
  std::atomic<uint32_t> win_kf_count{0};
  std::atomic<uint64_t> win_kf_bytes{0};
  std::atomic<uint32_t> win_kf_max{0};  // bytes, saturating at 0xFFFFFFFF
  std::atomic<uint32_t> win_kf_qp_sum{0};
  std::atomic<uint32_t> win_p_count{0};
  std::atomic<uint64_t> win_p_bytes{0};
  std::atomic<uint32_t> win_p_qp_sum{0};

  // The generation of the share that owns the record (0: none yet).
  std::atomic<uint64_t> owner{0};
};

// The one record of the process.
CaptureStats& capture_stats();

// Zeroes every counter (here and in ShareStats and CaptureCounters), kf_hold_ms, the flags
// audience_gated, rungs_idle, mid_idle and mid_pressure_idled, and the encode window (target
// minimum back to 0xFFFFFFFF). Gauges, codes and texts keep their values.
void reset_capture_stats();

// Share lifecycle, tagged with the share's generation (generations only grow):
// - claim at set-up start: the share owns the record unless a newer one already does (false);
// - begin when the run loop starts: reset_capture_stats, then live; only by the owner;
// - end when the share stops: live off, sim_rung none, audience_gated off, watcher count and
//   mid demand unknown; only by the owner (a newer share's record is left alone).
bool claim_capture_stats(uint64_t generation);
bool begin_capture_stats(uint64_t generation);
bool end_capture_stats(uint64_t generation);
// Whether the share of `generation` owns the record (its writers may write).
bool capture_stats_owned_by(uint64_t generation);

// What became of a share's frames, as its end logs it: "{encoded} frames encoded, {sent} sent,
// {not sent} not sent ({late} late, {full} behind a full queue, {held} held back after a lost
// reference)", from the share's own counts once its network thread has ended. Each frame not
// sent is counted under one cause; two more show when they counted any: ", {n} kept off the
// wire with no one watching", and ", {n} {rest_cause}" for the frames encoded that have no
// outcome (yet): those still queued at the exit, or lost with a network thread that failed.
std::string share_end_summary(const wire::ShareFrameCounts& frames, std::string_view rest_cause = "unaccounted for");

// Per-frame step: one main-encoder packet handed on, into the encode window.
void record_window_packet(uint64_t bytes, uint32_t qp, bool keyframe);
// Per-frame step: folds the current target (kbit/s) into the window's minimum and maximum.
void record_window_target(uint32_t target_kbps);

// Code names.
std::string_view backend_code_name(uint32_t code);       // 1 NVENC, 2 MF, 3 AMF, else "none"
std::string_view adapt_reason_name(uint32_t code);       // 1 loss .. 4 ramp, else "cap"
std::string_view rate_control_code_name(uint32_t code);  // 0 .. 11, above 11 "unread"
// The `amf_av1` text of the AV1 pick's outcome (null: not run yet): "L1T3" when proved, the
// reason when not used, none when not applicable or not run.
std::optional<std::string> amf_av1_field(const encode::AmfPickOutcome* outcome);

// One read of the record, codes turned into names; the fields in the order of the JSON object.
struct CaptureStatsSnapshot {
  std::string_view backend;
  std::string_view codec;
  bool ten_bit = false;
  std::string_view sim_rung;
  uint32_t capture_fps = 0;
  std::string_view adapt_reason;
  std::string_view profile;
  uint32_t bframes = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t target_kbps = 0;
  uint32_t cap_kbps = 0;
  float loss_pct = 0;
  float avg_qp = 0;
  uint64_t bytes_sent = 0;
  uint64_t frames_encoded = 0;
  uint64_t wgc_frames = 0;
  uint64_t encode_us = 0;
  uint64_t pli = 0;
  uint64_t nack = 0;
  uint64_t keyframes_emitted = 0;
  uint64_t kf_deferred = 0;
  uint32_t kf_hold_ms = 0;
  uint64_t idle_refreshes = 0;
  uint32_t src_width = 0;
  uint32_t src_height = 0;
  uint64_t rtx_bytes = 0;
  uint64_t rtx_pkts = 0;
  uint64_t idr_join = 0;
  uint64_t idr_switch = 0;
  uint64_t idr_repair = 0;
  uint64_t invalidations = 0;
  bool srtp_on = false;
  uint64_t srtp_drop = 0;
  bool audience_gated = false;
  bool rungs_idle = false;
  bool mid_idle = false;
  bool mid_pressure_idled = false;
  uint64_t net_dropped_frames = 0;
  uint64_t net_dropped_stale = 0;
  uint64_t net_dropped_backlog = 0;
  std::optional<std::string> encoder_name;
  std::optional<std::string> adapter;
  std::optional<std::string> amf_av1;
  std::string_view rc_mode;
  uint32_t rc_peak_bps = 0;
  uint32_t rc_vbv_bits = 0;
  uint32_t rc_min_qp = 0;
  uint32_t rc_gop_frames = 0;
  uint64_t skipped_passes = 0;
  uint32_t stream_watchers = 0;
  uint32_t mid_demand = 0;
};

// None while no share is live; otherwise every field read once, one after another (not a
// consistent cut).
std::optional<CaptureStatsSnapshot> snapshot_capture_stats();

// The JSON object of get_native_capture_stats: keys in field order, floats in the shortest form
// of the float itself, or null when not finite.
std::string capture_stats_json(const CaptureStatsSnapshot& s);
// Appends the `rc_mode` member: the key, a colon and the name as a JSON string.
void serialize_rc_mode_field(std::string& out, std::string_view rc_mode_name);

// The encode window since the previous take.
struct EncodeWindowStats {
  uint32_t tgt_min_kbps = 0;
  uint32_t tgt_max_kbps = 0;
  uint32_t kf_bytes_avg = 0;
  uint32_t kf_bytes_max = 0;
  uint32_t kf_qp_avg_x10 = 0;
  uint32_t p_bytes_avg = 0;
  uint32_t p_qp_avg_x10 = 0;
  bool operator==(const EncodeWindowStats&) const = default;
};

// None while no share is live (nothing is reset then); otherwise the window's values, and the
// next window starts: target minimum and maximum at the current target, all else at 0.
std::optional<EncodeWindowStats> take_encode_window_stats();
std::string encode_window_json(const EncodeWindowStats& w);

}  // namespace vedur::capture::session
