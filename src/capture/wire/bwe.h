#pragma once
// Delay-based bandwidth estimation from transport-wide feedback, and probe clusters.
//
// Packets are grouped by send time (5 ms groups); the growth of one-way delay between groups is
// accumulated, smoothed and fitted with a line over the last 20 samples; the slope, scaled by
// the number of samples, is compared with an adaptive threshold to detect over-use; a rate
// controller lowers the estimate by 15 % on over-use (from the rate the path delivered lately
// when that is lower) and raises it slowly otherwise, between a floor and a ceiling. A probe
// cluster is a short burst of retransmission copies whose delivery rate, read from the
// feedback, may lift the estimate.
//
// The pure parts here take instants and numbers so tests can drive them without a thread or a
// socket; the operations on the net sender's state join them with its streams.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "capture/wire/rtcp.h"
#include "core/clock.h"

namespace vedur::capture::wire {

using core::Instant;

// Packets sent within 5 ms of the group's first packet.
struct PacketGroup {
  int64_t arrival_us = 0;  // latest arrival of its packets
  Instant first_sent{};
  Instant last_sent{};
};

// One fed-back packet joined with its send time and size.
struct FeedbackSample {
  int64_t arrival_us = 0;
  Instant sent_at{};
  uint32_t size = 0;  // bytes on the wire
};

// One point of the delay trend: x is the arrival time in ms since the first sample, y the
// smoothed accumulated delay in ms.
struct DelayPoint {
  double x_ms = 0.0;
  double delay_ms = 0.0;
};

// The last `kCapacity` delay points, oldest first.
class DelayWindow {
 public:
  static constexpr size_t kCapacity = 20;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return kCapacity; }
  // i = 0 is the oldest point.
  const DelayPoint& operator[](size_t i) const { return points_[(head_ + i) % kCapacity]; }
  // Appends; a full window drops its oldest point.
  void push(DelayPoint p);

 private:
  std::array<DelayPoint, kCapacity> points_{};
  size_t head_ = 0;
  size_t size_ = 0;
};

// The packets that the feedback reported as received lately (at most `kCapacity`), for the rate
// the path delivered.
class DeliveryWindow {
 public:
  static constexpr size_t kCapacity = 1024;
  // Packets that arrived more than this before the latest one do not count.
  static constexpr int64_t kSpanUs = 500'000;
  // Less arrival time than this gives no rate.
  static constexpr int64_t kMinSpanUs = 100'000;

  size_t size() const { return entries_.size(); }
  void push(int64_t arrival_us, uint32_t size);
  // Bits per second delivered over the packets that arrived within kSpanUs of the latest one:
  // their bytes, less those of the earliest arrival, over the time from the earliest arrival
  // to the latest. Absent when that time is below kMinSpanUs or no bytes count.
  std::optional<double> rate_bps() const;

 private:
  struct Entry {
    int64_t arrival_us = 0;
    uint32_t size = 0;
  };
  std::vector<Entry> entries_;  // a ring once it holds kCapacity
  size_t next_ = 0;
};

enum class BandwidthUsage : uint8_t { Normal = 0, Underusing = 1, Overusing = 2 };
enum class RateControlState : uint8_t { Hold = 0, Increase = 1, Decrease = 2 };

// The share's estimator and rate controller; created with the share's target bitrate, owned by
// the net-sender thread.
struct DelayEstimator {
  std::optional<int64_t> first_arrival_us;
  DelayWindow samples;
  double accumulated_delay_ms = 0.0;
  double smoothed_delay_ms = 0.0;
  double trend = 0.0;
  uint64_t sample_count = 0;
  std::optional<Instant> last_threshold_update;
  double threshold = 25.0;
  double prev_modified_trend = 0.0;
  double overuse_time_ms = -1.0;  // negative: no over-use building up
  uint32_t overuse_count = 0;
  BandwidthUsage usage = BandwidthUsage::Normal;
  std::optional<Instant> last_rate_update;
  double estimate_bps = 0.0;
  double min_bps = 0.0;  // floor
  double max_bps = 0.0;  // ceiling: the share's starting target
  RateControlState rate_state = RateControlState::Hold;
  std::optional<PacketGroup> group;
  std::optional<PacketGroup> prev_group;
  // What the path delivered lately: a decrease starts from it when the estimate is higher.
  DeliveryWindow delivered;
};

// The estimator for a share that starts at `target_bps`: estimate and ceiling at the target,
// floor at a tenth of it but at least 500,000 bit/s, and never above the ceiling, so a target
// below 500,000 bit/s gives floor = ceiling = target.
DelayEstimator make_delay_estimator(uint32_t target_bps);

// An estimate in bits per second as the 32-bit value the session is sent: clamped to
// [0, 4294967295] and truncated; not-a-number becomes 0.
uint32_t estimate_to_u32(double bps);

// Groups the joined samples, takes delay samples and runs the detector, the threshold and the
// rate controller once. `samples` is sorted by send time here (ties keep their order). Answers
// the estimate to forward. The caller makes sure at least one sample joined.
uint32_t apply_feedback_samples(DelayEstimator& est, std::vector<FeedbackSample>& samples,
                                Instant now);

// The steps of one update, for callers that test them alone.
// The modified trend of the current state: min(sample_count, 60) x trend x 4.
double modified_trend(const DelayEstimator& est);
// Over-use detection with the modified trend m and the send time that the update's delay
// samples cover (the sum of their send gaps, each at least 1 ms).
void detect_overuse(DelayEstimator& est, double m, double send_time_ms);
// Moves the threshold towards |m|.
void adapt_threshold(DelayEstimator& est, double m, Instant now);
// Applies the usage to the estimate; answers the estimate to forward. Over-use lowers the
// estimate to 85 % of itself or of the rate the path delivered lately, whichever is lower.
uint32_t update_rate(DelayEstimator& est, Instant now);

// Raises the estimate to a probe's delivered rate when that is higher (within floor and
// ceiling); answers the estimate to forward.
uint32_t lift_estimate(DelayEstimator& est, uint32_t delivered_bps);

// One retransmission copy sent in a probe cluster.
struct ProbePacket {
  bool received = false;
  int64_t arrival_us = 0;  // meaningful when received
  Instant sent_at{};
  uint32_t size = 0;  // bytes on the wire
  uint16_t twcc_seq = 0;
  bool fed_back = false;
};

// The probe in flight.
struct ProbeCluster {
  std::vector<ProbePacket> packets;  // in send order
  Instant burst_end{};
  uint64_t cluster_id = 0;
};

// Records what the feedback says of the cluster's packets; a later report of a packet
// overwrites an earlier one.
void mark_probe_feedback(ProbeCluster& probe, std::span<const TwccArrival> twcc);

// True once every packet was fed back, or 1 s after the burst ended.
bool probe_due(const ProbeCluster& probe, Instant now);

struct ProbeMeasurement {
  size_t sent = 0;
  size_t arrived = 0;
  bool timed_out = false;  // some packet was never fed back
  // The delivered rate; absent when the cluster is not measurable.
  std::optional<uint32_t> delivered_bps;
};

// Measures a cluster: it is measurable when at least 80 % of its packets and of its bytes
// arrived, the send and arrival spans of what arrived lie within (0, 1 s], and the arrival rate
// is at most twice the send rate.
ProbeMeasurement measure_probe(const ProbeCluster& probe);

// Burst sizing and pacing of a probe.
inline constexpr size_t kProbeMinPackets = 5;
inline constexpr size_t kProbeMaxPackets = 48;
inline constexpr size_t kProbeCandidateLookback = 128;
// Bytes that 15 ms carry at the target rate.
uint64_t probe_burst_budget(uint32_t target_bps);
// Sending time of `size` bytes at the target rate, in nanoseconds.
int64_t probe_pacing_debt_ns(uint32_t size, uint32_t target_bps);

}  // namespace vedur::capture::wire
