#include "capture/session/bitrate_controller.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

#include "capture/wire/counters.h"
#include "core/log.h"
#include "core/math.h"
#include "os/encoders/nvenc_api.h"

namespace vedur::capture::session {

namespace {

constexpr const char* kRunLog = "app_lib::capture::session::run";
constexpr const char* kBitrateLog = "app_lib::capture::control::bitrate_controller";
constexpr const char* kChatter = "app_lib::capture::control::bitrate_controller::chatter";

using core::Instant;
using pipeline::ControlSender;
using pipeline::SenderControl;

// Whole units elapsed from `since` to `now`; 0 when `now` is earlier.
int64_t whole_ms(Instant since, Instant now) {
  if (now <= since) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
}
int64_t whole_s(Instant since, Instant now) { return whole_ms(since, now) / 1000; }

// |a - b| * 100 >= 3 * max(b, 1), in 64 bits.
bool moved_3_percent(uint32_t a, uint32_t b) {
  const uint64_t delta = a > b ? uint64_t{a} - b : uint64_t{b} - a;
  return delta * 100 >= 3 * uint64_t{std::max<uint32_t>(b, 1)};
}

uint32_t floor_to_u32(double v) { return core::sat_cast<uint32_t>(std::floor(v)); }

// v < fraction x target, exactly for every 32-bit pair.
bool below_fraction(uint32_t v, double fraction, uint32_t target) {
  return static_cast<double>(v) < fraction * static_cast<double>(target);
}

void set_qp_thresholds(BitrateController& c) {
  if (c.is_h264) {
    c.qp_low = 19.0;
    c.qp_mid = 30.0;
    c.qp_high = 34.0;
  } else {
    c.qp_low = 76.0;
    c.qp_mid = 130.0;
    c.qp_high = 150.0;
  }
}

void restart_content_loop(BitrateController& c, Instant now) {
  c.last_content_eval = now;
  set_qp_thresholds(c);
  c.content_down_step = 0.1;
  c.content_up_step = 0.15;
  c.content_value = c.target;
  c.last_content_direction = 0;
  c.content_cap = c.target;
}

std::optional<double> encoder_average_qp(const encode::EncoderBackend& encoder) {
  if (const auto* n = std::get_if<encode::NvencSession>(&encoder.backend)) return n->average_qp;
  if (const auto* a = std::get_if<encode::AmfSession>(&encoder.backend)) return a->qp_average;
  return std::nullopt;
}

bool push_rate(encode::EncoderBackend& encoder, uint32_t rate, uint32_t peak) {
  return std::visit(
      [&](auto& backend) {
        using T = std::decay_t<decltype(backend)>;
        if constexpr (std::is_same_v<T, encode::NvencSession>) {
          return encode::reconfigure_nvenc_bitrate(backend, rate, peak);
        } else if constexpr (std::is_same_v<T, encode::AmfSession>) {
          return encode::update_amf_rate(backend, rate, peak);
        } else {
          return encode::update_mf_bitrate(backend, rate);
        }
      },
      encoder.backend);
}

// Sends one control message without waiting; true when it was queued.
bool send_control(ControlSender& control, SenderControl message) {
  return static_cast<bool>(control.try_send(std::move(message)));
}

uint32_t rtx_budget(uint32_t rate) { return std::max(rate / 4, kMinRtxBudgetBps); }

// The statistics record when the controller's share owns it, else null.
CaptureStats* owned_stats(const BitrateController& c) {
  return capture_stats_owned_by(c.stats_generation) ? &capture_stats() : nullptr;
}

}  // namespace

RateStateNew rate_state_new(bool is_h264, uint32_t start_bps, Instant now, std::atomic<bool>& viewer_joined,
                            uint64_t generation) {
  viewer_joined.store(false);
  RateStateNew out{.controller = {}, .viewer_join_cap = kViewerJoinCapBps,
                   .estimator = wire::make_delay_estimator(start_bps)};
  BitrateController& c = out.controller;
  c.last_loss_cap_change = c.last_rate_log = c.ramp_start = now;
  c.target = start_bps;
  // A start bitrate under the minimum floor gives floor = target.
  c.floor = std::min(std::max(start_bps / 10, kMinFloorBps), start_bps);
  c.loss_cap = c.delay_cap = start_bps;
  c.last_applied_rate = c.last_applied_peak = c.last_logged_rate = start_bps;
  c.last_logged_reason = 0;
  if (start_bps <= kRampThresholdBps) {
    c.ramp_base = start_bps;
    c.ramp_duration_ms = 0;
  } else {
    c.ramp_base = std::max(start_bps / 10, kRampThresholdBps);
    c.ramp_duration_ms = kStartRampMs;
  }
  c.adaptation_enabled = true;
  c.is_h264 = is_h264;
  c.stats_generation = generation;
  restart_content_loop(c, now);
  if (CaptureStats* stats = owned_stats(c)) stats->cap_kbps.store(start_bps / 1000);
  return out;
}

FeedbackState feedback_state_new(uint32_t start_bps, uint32_t main_ssrc, bool reference_invalidation,
                                 Instant now, uint32_t viewer_join_cap) {
  FeedbackState s;
  s.last_loss_sample = now;
  s.pacing_rate_sent = start_bps;
  s.last_fraction_lost_log = now;
  s.main_ssrc = main_ssrc;
  s.reference_invalidation = reference_invalidation;
  s.viewer_join_cap = viewer_join_cap;
  return s;
}

bool reference_invalidation_supported(const encode::EncoderBackend& encoder) {
  const auto* n = std::get_if<encode::NvencSession>(&encoder.backend);
  if (!n || !n->functions || !n->encoder) return false;
  const auto [answered, value] = encode::query_nvenc_caps(*n, VNV_CAPS_SUPPORT_REF_PIC_INVALIDATION);
  return answered && value != 0;
}

void apply_bitrate_update(BitrateController& c, encode::EncoderBackend& encoder, Instant now) {
  if (!c.adaptation_enabled) return;
  const uint32_t target = c.target;
  const uint32_t floor = std::min(c.floor, target);

  uint32_t ramped = target;
  const int64_t e = whole_ms(c.ramp_start, now);
  if (c.ramp_duration_ms != 0 && e < c.ramp_duration_ms) {
    const int64_t stepped = e / 500 * 500;
    const int64_t base = c.ramp_base;
    ramped = core::sat_cast<uint32_t>(base + (int64_t{target} - base) * stepped / c.ramp_duration_ms);
  }

  const uint32_t m = std::min({c.loss_cap, c.delay_cap, c.content_cap, ramped});
  const uint32_t rate = core::clamp_checked(m, floor, target);
  uint32_t reason_code = kAdaptRamp;
  if (m >= target) {
    reason_code = kAdaptCap;
  } else if (m == c.loss_cap) {
    reason_code = kAdaptLoss;
  } else if (m == c.delay_cap) {
    reason_code = kAdaptDelay;
  } else if (m == c.content_cap) {
    reason_code = kAdaptContent;
  }
  if (CaptureStats* stats = owned_stats(c)) stats->adapt_reason.store(reason_code);

  const uint32_t peak = std::max(std::min({c.loss_cap, c.delay_cap, target}), rate);
  const bool rate_matters = moved_3_percent(rate, c.last_applied_rate) || rate == floor || rate == target;
  const bool peak_matters = moved_3_percent(peak, c.last_applied_peak) || peak == floor || peak == target;
  if (!rate_matters && !peak_matters) return;

  if (!push_rate(encoder, rate, peak)) {
    LOG_WARN(kBitrateLog, "[NativeCapture] Encoder rejected dynamic bitrate update; adaptation disabled");
    c.adaptation_enabled = false;
    return;
  }

  const uint64_t logged_move =
      rate > c.last_logged_rate ? uint64_t{rate} - c.last_logged_rate : uint64_t{c.last_logged_rate} - rate;
  const bool log_now = reason_code != c.last_logged_reason || logged_move * 10 >= target ||
                       (rate == floor && c.last_logged_rate > floor) || whole_s(c.last_rate_log, now) > 9;
  if (log_now) {
    LOG_INFO(kChatter,
             "[NativeCapture] Adaptive bitrate: {} → {} kbps, peak {} (loss {} / delay {} / content {} kbps, "
             "loss EWMA {:.1f}%, inherent {:.1f}%)",
             c.last_applied_rate / 1000, rate / 1000, peak / 1000, c.loss_cap / 1000, c.delay_cap / 1000,
             c.content_cap / 1000, c.loss_ewma * 100.0, c.inherent_loss * 100.0);
    c.last_logged_rate = rate;
    c.last_logged_reason = reason_code;
    c.last_rate_log = now;
  }
  c.last_applied_rate = rate;
  c.last_applied_peak = peak;
}

void reset_content_control(BitrateController& c, encode::EncoderBackend& encoder, Instant now) {
  restart_content_loop(c, now);
  if (!c.adaptation_enabled) return;
  c.last_applied_rate = c.target;
  c.last_applied_peak = c.target;
  apply_bitrate_update(c, encoder, now);
}

namespace {

// The loss sample: the NACK rate of the last second against the packets sent, smoothed, with
// an allowance for loss the link always has; the loss cap is cut on excess loss and raised
// after a clean stretch.
void sample_loss(SessionFeedback& s, Instant now) {
  BitrateController& c = s.controller;
  FeedbackState& st = s.state;
  const uint64_t nacks = wire::capture_counters().nack.load();
  const uint64_t bytes = s.bytes_sent.load();
  const uint64_t dn = nacks > st.nack_at_last_sample ? nacks - st.nack_at_last_sample : 0;
  const uint64_t db = bytes > st.bytes_at_last_sample ? bytes - st.bytes_at_last_sample : 0;
  st.nack_at_last_sample = nacks;
  st.bytes_at_last_sample = bytes;
  st.last_loss_sample = now;

  const uint64_t packets = std::max<uint64_t>(db / kBytesPerLossPacket, 1);
  const double x = std::min(static_cast<double>(dn) / static_cast<double>(packets), 1.0);
  c.loss_ewma = 0.7 * c.loss_ewma + 0.3 * x;

  double& i = c.inherent_loss;
  if (i > x) {
    i += (x - i) * 0.05;
  } else {
    const double m = std::min(x, 0.08);
    const bool at_floor = uint64_t{c.loss_cap} <= uint64_t{c.floor} + c.floor / 4;
    const bool far_under_delay = 2 * uint64_t{c.loss_cap} <= uint64_t{c.delay_cap};
    if (m > i && (at_floor || far_under_delay)) i += (m - i) * 0.05;
  }

  const double excess = std::max(c.loss_ewma - i, 0.0);
  const int64_t t = whole_s(c.last_loss_cap_change, now);
  const uint32_t floor = std::min(c.floor, c.target);
  if (excess > 0.05 && t > 1) {
    const double severity = std::max(x - i, 0.0);
    if (severity >= 0.01) {
      const double factor = std::max(1.0 - 0.5 * severity, 0.75);
      c.loss_cap = std::max(floor, floor_to_u32(static_cast<double>(c.loss_cap) * factor));
      c.last_loss_cap_change = now;
    }
  }
  if (excess < 0.01 && t > 7 && c.loss_cap < c.target) {
    c.loss_cap = static_cast<uint32_t>(std::min<uint64_t>(c.target, uint64_t{c.loss_cap} + c.loss_cap / 8));
    c.last_loss_cap_change = now;
  }
  apply_bitrate_update(c, s.encoder, now);
}

// The content loop: an easy picture (low QP) lowers the content cap, a hard one raises it
// again, with steps that grow while the direction holds and shrink on a reversal.
void evaluate_content(SessionFeedback& s, Instant now) {
  BitrateController& c = s.controller;
  if (whole_ms(c.last_content_eval, now) < 2000) return;
  const std::optional<double> qp = encoder_average_qp(s.encoder);
  if (!qp) return;
  const double q = *qp;
  c.last_content_eval = now;
  const uint32_t floor = std::min(c.floor, c.target);
  const uint32_t content_floor = std::max(floor, floor_to_u32(0.35 * static_cast<double>(c.target)));

  int8_t direction = 0;
  if (q < c.qp_low) {
    direction = -1;
  } else if (q > c.qp_mid) {
    direction = 1;
  } else {
    c.content_down_step = std::min(1.5 * c.content_down_step, 0.1);
    c.content_up_step = std::min(1.5 * c.content_up_step, 0.15);
    return;
  }
  if (c.last_content_direction != 0 && c.last_content_direction != direction) {
    c.content_down_step = std::max(c.content_down_step * 0.5, 0.005);
    c.content_up_step = std::max(c.content_up_step * 0.5, 0.005);
  } else if (c.last_content_direction == direction) {
    c.content_down_step = std::min(1.5 * c.content_down_step, 0.1);
    c.content_up_step = std::min(1.5 * c.content_up_step, q > c.qp_high ? 0.4 : 0.15);
  }
  c.last_content_direction = direction;

  const double factor = direction < 0 ? 1.0 - c.content_down_step : 1.0 + c.content_up_step;
  const uint32_t bound = floor_to_u32(0.4 * static_cast<double>(c.target));
  const uint32_t value = c.content_value;
  const uint32_t lo = value > bound ? value - bound : 0;
  const uint32_t hi = core::sat_add(value, bound);
  uint32_t next = core::clamp_checked(floor_to_u32(static_cast<double>(value) * factor), lo, hi);
  if (next < std::min(c.target, content_floor)) next = content_floor;
  if (next >= c.target) next = c.target;
  if (next == value) return;
  c.content_value = next;
  c.content_cap = core::clamp_checked(next, floor, c.target);
  apply_bitrate_update(c, s.encoder, now);
}

// The mid rung's pressure park: 5 s of pressure parks it, 20 s of proven-clean link lifts it.
void update_pressure_park(SessionFeedback& s, Instant now, uint32_t link, double excess) {
  const BitrateController& c = s.controller;
  FeedbackState& st = s.state;
  const bool link_low = below_fraction(link, 0.6, c.target);
  bool parked = st.mid_pressure_park;
  if (!parked) {
    const bool pressure = excess > 0.05 ? link_low : below_fraction(c.delay_cap, 0.6, c.target);
    if (pressure) {
      if (!st.pressure_since) st.pressure_since = now;
      if (whole_s(*st.pressure_since, now) >= 5) parked = true;
    } else {
      st.pressure_since.reset();
    }
  } else {
    if (link_low || excess >= 0.01) {
      st.clean_since.reset();
    } else {
      if (!st.clean_since) st.clean_since = now;
      if (whole_s(*st.clean_since, now) >= 20) parked = false;
    }
  }

  CaptureStats* stats = owned_stats(c);
  if (stats) stats->loss_x10000.store(core::sat_cast<uint32_t>(c.loss_ewma * 10000.0));
  if (parked == st.mid_pressure_park) return;
  st.pressure_since.reset();
  st.clean_since.reset();
  st.mid_pressure_park = parked;
  if (stats) stats->mid_pressure_idled.store(parked);
  const bool has_mid = std::any_of(s.rungs.begin(), s.rungs.end(), [](const auto& r) { return r.layer == 2; });
  if (!has_mid) return;
  if (parked) {
    LOG_WARN(kRunLog,
             "[NativeCapture] Sustained link pressure — parking the mid rung (reversible; wakes after {}s of "
             "proven-clean link)",
             20);
  } else {
    LOG_INFO(kRunLog, "[NativeCapture] Link clean and recovered — the mid rung's pressure park lifts");
  }
}

// The link's recent high, and the record of a drop to under two thirds of it.
void update_link_record(FeedbackState& st, Instant now, uint32_t link) {
  if (!st.recent_high_since || link >= st.recent_link_high || whole_s(*st.recent_high_since, now) > 10) {
    st.recent_link_high = link;
    st.recent_high_since = now;
  }
  if (!st.drop_since && (!st.drop_hold_off || now >= *st.drop_hold_off) &&
      static_cast<double>(link) < 0.66 * static_cast<double>(st.recent_link_high)) {
    st.pre_drop_level = st.recent_link_high;
    st.drop_since = now;
  }
  if (st.drop_since && whole_s(*st.drop_since, now) > 10) st.drop_since.reset();
}

enum class ProbeKind { PostDrop, Alr };

void decide_probe(SessionFeedback& s, Instant now, uint32_t link, double excess) {
  const BitrateController& c = s.controller;
  FeedbackState& st = s.state;
  if (st.probe_since) {
    if (whole_s(*st.probe_since, now) > 2) {
      st.probe_since.reset();
    } else {
      return;
    }
  }
  if (st.mid_pressure_park || c.ramp_duration_ms != 0 || excess >= 0.01) return;

  const uint64_t margin = uint64_t{link} + link / 10;
  const bool probe_spaced = !st.last_probe || whole_s(*st.last_probe, now) >= 2;
  std::optional<std::pair<ProbeKind, uint32_t>> chosen;
  if (st.drop_since) {
    const uint32_t p = std::min(c.target, floor_to_u32(0.85 * static_cast<double>(st.pre_drop_level)));
    if (p > margin && probe_spaced) chosen = {ProbeKind::PostDrop, p};
  }
  if (!chosen && c.content_cap < link && probe_spaced && (!st.last_alr_probe || whole_s(*st.last_alr_probe, now) >= 5)) {
    const auto p = static_cast<uint32_t>(std::min<uint64_t>(c.target, 2 * uint64_t{link}));
    if (p > margin) chosen = {ProbeKind::Alr, p};
  }
  if (!chosen) return;

  const auto [kind, p] = *chosen;
  const uint64_t id = st.next_cluster_id;
  if (!send_control(s.control, pipeline::StartProbe{p, id})) return;
  LOG_INFO(kRunLog, "[NativeCapture] Probe cluster #{} ({}) at {} kbps (network bound {} kbps)", id,
           kind == ProbeKind::PostDrop ? "PostDrop" : "Alr", p / 1000, link / 1000);
  st.probe_cluster = id;
  st.probe_since = now;
  st.last_probe = now;
  if (kind == ProbeKind::PostDrop) {
    st.drop_since.reset();
    st.drop_hold_off = now + std::chrono::seconds(10);
  } else {
    st.last_alr_probe = now;
  }
  st.next_cluster_id = id + 1 == 0 ? 1 : id + 1;
}

// RTX budgets and the pacing rate, each sent when it differs from what was last sent.
void send_network_settings(SessionFeedback& s, uint32_t link) {
  FeedbackState& st = s.state;
  const auto send_budget = [&](uint8_t layer, uint32_t budget) {
    if (layer >= std::size(st.rtx_budget_sent) || st.rtx_budget_sent[layer] == budget) return;
    if (send_control(s.control, pipeline::SetRtxBudget{layer, budget})) st.rtx_budget_sent[layer] = budget;
  };
  send_budget(0, rtx_budget(s.controller.last_applied_rate));
  for (const auto& rung : s.rungs) send_budget(rung.layer, rtx_budget(rung.bitrate));
  if (link != st.pacing_rate_sent && send_control(s.control, pipeline::SetPacingRate{link})) {
    st.pacing_rate_sent = link;
  }
}

void take_event(SessionFeedback& s, Instant now, pipeline::RtcpEvent& event) {
  BitrateController& c = s.controller;
  FeedbackState& st = s.state;
  if (const auto* fl = std::get_if<pipeline::FractionLost>(&event)) {
    if (fl->fraction != 0 && whole_s(st.last_fraction_lost_log, now) >= 10) {
      st.last_fraction_lost_log = now;
      LOG_DEBUG(kRunLog, "[NativeCapture] RR fraction_lost {:.1f}% (telemetry only — NACK-rate drives the ratchet)",
                fl->fraction / 256.0 * 100.0);
    }
  } else if (const auto* est = std::get_if<pipeline::Estimate>(&event)) {
    c.delay_cap = core::clamp_checked(est->bps, std::min(c.floor, c.target), c.target);
    apply_bitrate_update(c, s.encoder, now);
  } else if (const auto* kr = std::get_if<pipeline::KeyframeRequest>(&event)) {
    if (kr->ssrc == st.main_ssrc) {
      encode::request_keyframe(s.keyframe_budget, now);
    } else {
      for (auto& rung : s.rungs) {
        if (rung.ssrc == kr->ssrc) {
          encode::request_rung_keyframe(rung.keyframe_budget, now);
          break;
        }
      }
    }
  } else if (auto* inv = std::get_if<pipeline::Invalidate>(&event)) {
    auto* nvenc = std::get_if<encode::NvencSession>(&s.encoder.backend);
    if (st.reference_invalidation && nvenc) {
      const uint32_t n = encode::invalidate_nvenc_references(*nvenc, inv->frame_timestamps);
      if (CaptureStats* stats = owned_stats(c)) stats->invalidations.fetch_add(n);
      if (n != 0) {
        LOG_INFO(kRunLog,
                 "[NativeCapture] Invalidated {} poisoned reference frame(s) — next frame self-heals, no keyframe", n);
      }
    }
  } else if (const auto* pr = std::get_if<pipeline::ProbeResult>(&event)) {
    if (st.probe_since && st.probe_cluster == pr->cluster_id) st.probe_since.reset();
    if (pr->delivered_bps) {
      const uint32_t delivered = std::min(*pr->delivered_bps, c.target);
      if (delivered > c.loss_cap) {
        c.loss_cap = delivered;
        c.last_loss_cap_change = now;
        apply_bitrate_update(c, s.encoder, now);
      }
    }
  }
}

}  // namespace

void drain_session_feedback(SessionFeedback& s) {
  BitrateController& c = s.controller;
  FeedbackState& st = s.state;
  const Instant now = s.clock.now();

  // A viewer joined: a dip to the join cap for a small audience, and the join window.
  if (s.viewer_joined.exchange(false)) {
    const uint32_t watchers = s.watcher_count.load();
    if (static_cast<uint32_t>(watchers + 1) < 4 && st.viewer_join_cap < c.target) {
      c.ramp_base = std::max(st.viewer_join_cap, std::min(c.floor, c.target));
      c.ramp_duration_ms = kJoinRampMs;
      c.ramp_start = now;
      apply_bitrate_update(c, s.encoder, now);
    }
    encode::open_join_window(s.keyframe_budget, now);
  }

  if (c.ramp_duration_ms != 0) {
    apply_bitrate_update(c, s.encoder, now);
    if (whole_ms(c.ramp_start, now) >= c.ramp_duration_ms) c.ramp_duration_ms = 0;
  }

  if (s.preview_keyframe.exchange(false)) encode::raise_join_request(s.keyframe_budget);

  while (auto event = s.events.try_recv()) take_event(s, now, *event);

  if (whole_ms(st.last_loss_sample, now) >= 1000) sample_loss(s, now);

  evaluate_content(s, now);

  const uint32_t link = std::min(c.loss_cap, c.delay_cap);
  const double excess = std::max(c.loss_ewma - c.inherent_loss, 0.0);
  update_pressure_park(s, now, link, excess);
  update_link_record(st, now, link);
  decide_probe(s, now, link, excess);
  send_network_settings(s, link);
}

}  // namespace vedur::capture::session
