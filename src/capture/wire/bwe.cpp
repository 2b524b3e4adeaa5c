#include "capture/wire/bwe.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/math.h"

namespace vedur::capture::wire {

namespace {

constexpr double kGroupSpanMs = 5.0;
constexpr double kMaxSendGapMs = 1000.0;
constexpr double kSmoothing = 0.9;
constexpr double kSmoothingComplement = 1.0 - kSmoothing;  // 0.09999999999999998
constexpr uint64_t kGainCap = 60;
constexpr double kTrendScale = 4.0;
constexpr double kOveruseTimeMs = 100.0;
constexpr double kThresholdUp = 0.0087;
constexpr double kThresholdDown = 0.039;
constexpr double kThresholdMaxGapMs = 100.0;
constexpr double kThresholdOutlier = 15.0;
constexpr double kThresholdMin = 10.0;
constexpr double kThresholdMax = 600.0;
constexpr double kDecreaseFactor = 0.85;
constexpr double kIncreaseRate = 0.15;
constexpr double kMinIncreaseSeconds = 0.03;

// Later minus earlier in milliseconds; 0 when negative.
double elapsed_ms(Instant later, Instant earlier) {
  if (later <= earlier) return 0.0;
  return std::chrono::duration<double, std::milli>(later - earlier).count();
}

// Signed difference of two arrival times in ms, saturated so hostile times stay finite.
double arrival_diff_ms(int64_t later, int64_t earlier) {
  return static_cast<double>(core::sat_sub(later, earlier)) / 1000.0;
}

double bounded(const DelayEstimator& est, double bps) {
  return core::clamp_checked(bps, est.min_bps, est.max_bps);
}

// The least-squares slope of the window; absent when the x values are all equal or the result
// is not finite.
std::optional<double> fit_slope(const DelayWindow& w) {
  const size_t n = w.size();
  double sx = 0.0;
  double sy = 0.0;
  for (size_t i = 0; i < n; ++i) {
    sx += w[i].x_ms;
    sy += w[i].delay_ms;
  }
  const double mx = sx / static_cast<double>(n);
  const double my = sy / static_cast<double>(n);
  double sxx = 0.0;
  double sxy = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double dx = w[i].x_ms - mx;
    sxx += dx * dx;
    sxy += dx * (w[i].delay_ms - my);
  }
  if (!(sxx > 0.0)) return std::nullopt;
  const double slope = sxy / sxx;
  if (!std::isfinite(slope)) return std::nullopt;
  return slope;
}

// One delay sample from a completed pair of groups.
void take_delay_sample(DelayEstimator& est, double arrival_delta_ms, double send_delta_ms,
                       int64_t arrival_us) {
  const double accumulated = est.accumulated_delay_ms + (arrival_delta_ms - send_delta_ms);
  const double smoothed = kSmoothing * est.smoothed_delay_ms + kSmoothingComplement * accumulated;
  if (!std::isfinite(accumulated) || !std::isfinite(smoothed)) return;
  est.accumulated_delay_ms = accumulated;
  est.smoothed_delay_ms = smoothed;
  est.sample_count += 1;
  if (!est.first_arrival_us) est.first_arrival_us = arrival_us;
  est.samples.push({arrival_diff_ms(arrival_us, *est.first_arrival_us), est.smoothed_delay_ms});
  if (est.samples.size() == DelayWindow::kCapacity) {
    if (auto slope = fit_slope(est.samples)) est.trend = *slope;
  }
}

}  // namespace

void DelayWindow::push(DelayPoint p) {
  if (size_ == kCapacity) {
    points_[head_] = p;
    head_ = (head_ + 1) % kCapacity;
  } else {
    points_[(head_ + size_) % kCapacity] = p;
    ++size_;
  }
}

void DeliveryWindow::push(int64_t arrival_us, uint32_t size) {
  if (entries_.size() < kCapacity) {
    if (entries_.empty()) entries_.reserve(kCapacity);
    entries_.push_back({arrival_us, size});
    return;
  }
  entries_[next_] = {arrival_us, size};
  next_ = (next_ + 1) % kCapacity;
}

std::optional<double> DeliveryWindow::rate_bps() const {
  if (entries_.empty()) return std::nullopt;
  int64_t latest = std::numeric_limits<int64_t>::min();
  for (const Entry& e : entries_) latest = std::max(latest, e.arrival_us);
  const int64_t from = core::sat_sub(latest, kSpanUs);
  const Entry* earliest = nullptr;
  uint64_t bytes = 0;
  for (const Entry& e : entries_) {
    if (e.arrival_us < from) continue;
    bytes += e.size;
    if (!earliest || e.arrival_us < earliest->arrival_us) earliest = &e;
  }
  const int64_t span_us = core::sat_sub(latest, earliest->arrival_us);
  const uint64_t counted = bytes - earliest->size;
  if (span_us < kMinSpanUs || counted == 0) return std::nullopt;
  return static_cast<double>(counted) * 8e6 / static_cast<double>(span_us);
}

DelayEstimator make_delay_estimator(uint32_t target_bps) {
  DelayEstimator est;
  const double target = static_cast<double>(target_bps);
  est.estimate_bps = target;
  est.max_bps = target;
  est.min_bps = std::min(static_cast<double>(std::max<uint32_t>(target_bps / 10, 500'000)), target);
  return est;
}

uint32_t estimate_to_u32(double bps) { return core::sat_cast<uint32_t>(bps); }

double modified_trend(const DelayEstimator& est) {
  return static_cast<double>(std::min(est.sample_count, kGainCap)) * est.trend * kTrendScale;
}

void detect_overuse(DelayEstimator& est, double m, double send_time_ms) {
  if (m > est.threshold) {
    est.overuse_time_ms =
        est.overuse_time_ms < 0.0 ? send_time_ms * 0.5 : est.overuse_time_ms + send_time_ms;
    est.overuse_count += 1;
    if (est.overuse_time_ms > kOveruseTimeMs && est.overuse_count >= 2 &&
        m >= est.prev_modified_trend) {
      est.usage = BandwidthUsage::Overusing;
      est.overuse_time_ms = 0.0;
      est.overuse_count = 0;
    }
  } else {
    est.overuse_time_ms = -1.0;
    est.overuse_count = 0;
    est.usage = m < -est.threshold ? BandwidthUsage::Underusing : BandwidthUsage::Normal;
  }
}

void adapt_threshold(DelayEstimator& est, double m, Instant now) {
  const double elapsed = est.last_threshold_update ? elapsed_ms(now, *est.last_threshold_update) : 0.0;
  est.last_threshold_update = now;
  const double magnitude = std::fabs(m);
  if (magnitude <= est.threshold + kThresholdOutlier) {
    const double k = magnitude < est.threshold ? kThresholdDown : kThresholdUp;
    est.threshold += (magnitude - est.threshold) * k * std::min(elapsed, kThresholdMaxGapMs);
    est.threshold = std::min(kThresholdMax, std::max(kThresholdMin, est.threshold));
  }
  est.prev_modified_trend = m;
}

uint32_t update_rate(DelayEstimator& est, Instant now) {
  switch (est.usage) {
    case BandwidthUsage::Overusing:
      est.rate_state = RateControlState::Decrease;
      break;
    case BandwidthUsage::Underusing:
      est.rate_state = RateControlState::Hold;
      break;
    case BandwidthUsage::Normal:
      if (est.rate_state != RateControlState::Decrease) est.rate_state = RateControlState::Increase;
      break;
  }
  const double t = est.last_rate_update ? elapsed_ms(now, *est.last_rate_update) / 1000.0 : 0.0;
  double next = est.estimate_bps;
  if (est.rate_state == RateControlState::Decrease) {
    // Cutting an estimate that sits far above what the path carries would leave the queue
    // growing; the cut then starts from the delivered rate.
    if (const auto delivered = est.delivered.rate_bps()) next = std::min(next, *delivered);
    next *= kDecreaseFactor;
    est.rate_state = RateControlState::Hold;
  } else if (est.rate_state == RateControlState::Increase) {
    next *= 1.0 + kIncreaseRate * std::max(std::min(1.0, t), kMinIncreaseSeconds);
  }
  if (std::isfinite(next)) est.estimate_bps = bounded(est, next);
  est.last_rate_update = now;
  return estimate_to_u32(est.estimate_bps);
}

uint32_t apply_feedback_samples(DelayEstimator& est, std::vector<FeedbackSample>& samples,
                                Instant now) {
  std::stable_sort(samples.begin(), samples.end(),
                   [](const FeedbackSample& a, const FeedbackSample& b) { return a.sent_at < b.sent_at; });
  // The send time this update's delay samples cover: over-use must last 100 ms of it, however
  // many groups one feedback reports.
  double send_time_ms = 0.0;
  for (const FeedbackSample& s : samples) {
    est.delivered.push(s.arrival_us, s.size);
    if (!est.group) {
      est.group = PacketGroup{s.arrival_us, s.sent_at, s.sent_at};
      continue;
    }
    PacketGroup& g = *est.group;
    if (elapsed_ms(s.sent_at, g.first_sent) <= kGroupSpanMs) {
      g.last_sent = std::max(g.last_sent, s.sent_at);
      g.arrival_us = std::max(g.arrival_us, s.arrival_us);
      continue;
    }
    const PacketGroup completed = g;
    std::optional<PacketGroup> previous = est.prev_group;
    est.prev_group = completed;
    est.group = PacketGroup{s.arrival_us, s.sent_at, s.sent_at};
    if (!previous) continue;
    const double send_delta = elapsed_ms(completed.last_sent, previous->last_sent);
    if (send_delta > kMaxSendGapMs) continue;
    const double arrival_delta = arrival_diff_ms(completed.arrival_us, previous->arrival_us);
    take_delay_sample(est, arrival_delta, send_delta, s.arrival_us);
    send_time_ms += std::max(send_delta, 1.0);
  }

  const double m = modified_trend(est);
  detect_overuse(est, m, send_time_ms);
  adapt_threshold(est, m, now);
  return update_rate(est, now);
}

uint32_t lift_estimate(DelayEstimator& est, uint32_t delivered_bps) {
  est.estimate_bps = bounded(est, std::max(est.estimate_bps, static_cast<double>(delivered_bps)));
  return estimate_to_u32(est.estimate_bps);
}

void mark_probe_feedback(ProbeCluster& probe, std::span<const TwccArrival> twcc) {
  for (const TwccArrival& a : twcc) {
    for (ProbePacket& p : probe.packets) {
      if (p.twcc_seq == a.twcc_seq) {
        p.received = a.received;
        p.arrival_us = a.arrival_us;
        p.fed_back = true;
        break;
      }
    }
  }
}

bool probe_due(const ProbeCluster& probe, Instant now) {
  const bool complete = std::all_of(probe.packets.begin(), probe.packets.end(),
                                    [](const ProbePacket& p) { return p.fed_back; });
  return complete || now - probe.burst_end >= std::chrono::seconds(1);
}

ProbeMeasurement measure_probe(const ProbeCluster& probe) {
  ProbeMeasurement out;
  out.sent = probe.packets.size();
  out.timed_out = std::any_of(probe.packets.begin(), probe.packets.end(),
                              [](const ProbePacket& p) { return !p.fed_back; });
  uint64_t total = 0;
  uint64_t bytes = 0;
  const ProbePacket* first_arrived = nullptr;  // smallest arrival, first of equals
  const ProbePacket* last_sent = nullptr;      // latest send time, last of equals
  Instant earliest_sent{};
  int64_t latest_arrival = 0;
  for (const ProbePacket& p : probe.packets) {
    total += p.size;
    if (!p.received) continue;
    ++out.arrived;
    bytes += p.size;
    if (!first_arrived || p.arrival_us < first_arrived->arrival_us) first_arrived = &p;
    if (!last_sent || p.sent_at >= last_sent->sent_at) last_sent = &p;
    if (out.arrived == 1 || p.sent_at < earliest_sent) earliest_sent = p.sent_at;
    if (out.arrived == 1 || p.arrival_us > latest_arrival) latest_arrival = p.arrival_us;
  }
  if (out.arrived == 0 || out.arrived * 10 < out.sent * 8 || bytes * 10 < total * 8) return out;

  const int64_t send_span_us =
      std::chrono::duration_cast<std::chrono::microseconds>(last_sent->sent_at - earliest_sent).count();
  const int64_t recv_span_us = std::max<int64_t>(core::sat_sub(latest_arrival, first_arrived->arrival_us), 0);
  if (send_span_us < 1 || send_span_us > 1'000'000) return out;
  if (recv_span_us < 1 || recv_span_us > 1'000'000) return out;

  const double recv_bytes = static_cast<double>(bytes > first_arrived->size ? bytes - first_arrived->size : 0);
  const double send_bytes = static_cast<double>(bytes > last_sent->size ? bytes - last_sent->size : 0);
  const double recv_rate = recv_bytes * 8.0 * 1e6 / static_cast<double>(recv_span_us);
  const double send_rate = send_bytes * 8.0 * 1e6 / static_cast<double>(send_span_us);
  if (recv_rate > 2.0 * send_rate) return out;

  const double delivered = recv_rate < 0.9 * send_rate ? 0.95 * recv_rate : std::min(recv_rate, send_rate);
  out.delivered_bps = estimate_to_u32(delivered);
  return out;
}

uint64_t probe_burst_budget(uint32_t target_bps) {
  return static_cast<uint64_t>(target_bps) * 15'000 / 8'000'000;
}

int64_t probe_pacing_debt_ns(uint32_t size, uint32_t target_bps) {
  if (target_bps == 0) return 0;
  uint64_t scaled = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(size), uint64_t{8'000'000'000}, &scaled)) {
    return std::numeric_limits<int64_t>::max();
  }
  return core::sat_cast<int64_t>(scaled / target_bps);
}

}  // namespace vedur::capture::wire
