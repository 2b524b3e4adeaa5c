// The delay-based estimator and the probe measurement, driven by instants and numbers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "capture/wire/bwe.h"

using namespace vedur::capture::wire;
using std::chrono::microseconds;
using std::chrono::milliseconds;

namespace {

const Instant kT0 = Instant{} + std::chrono::hours(1);

Instant at_ms(double ms) {
  return kT0 + std::chrono::duration_cast<Instant::duration>(
                   std::chrono::duration<double, std::milli>(ms));
}

// Feeds one update of (send ms, arrival us) pairs at `now_ms`.
uint32_t feed(DelayEstimator& est, std::vector<std::pair<double, int64_t>> packets, double now_ms) {
  std::vector<FeedbackSample> samples;
  for (auto [sent, arrival] : packets) samples.push_back({arrival, at_ms(sent)});
  return apply_feedback_samples(est, samples, at_ms(now_ms));
}

bool all_finite(const DelayEstimator& e) {
  for (double v : {e.accumulated_delay_ms, e.smoothed_delay_ms, e.trend, e.threshold,
                   e.prev_modified_trend, e.overuse_time_ms, e.estimate_bps}) {
    if (!std::isfinite(v)) return false;
  }
  for (size_t i = 0; i < e.samples.size(); ++i) {
    if (!std::isfinite(e.samples[i].x_ms) || !std::isfinite(e.samples[i].delay_ms)) return false;
  }
  return true;
}


// One sender of 1200-byte packets, a frame every 1/60 s sent back to back, through a FIFO
// bottleneck with 20 ms of propagation delay that drops what would queue for more than 300 ms.
// Every `feedback_ms` the receiver reports what arrived since its last report, and the
// estimator takes it as one update.
struct Bottleneck {
  double capacity_bps;
  double feedback_ms;
  std::function<double(double)> send_bps;  // the sender's rate at a time in ms

  static constexpr double kFrameMs = 1000.0 / 60.0;
  static constexpr double kPropagationMs = 20.0;
  static constexpr double kQueueLimitMs = 300.0;
  static constexpr uint32_t kPacket = 1200;

  double link_free_ms = 0;
  double next_frame_ms = 0;
  double credit_bytes = 0;  // what the sender's rate allows beyond the packets sent
  std::vector<FeedbackSample> in_flight;

  double queue_ms(double t) const { return std::max(link_free_ms - t, 0.0); }

  // Sends the frames due up to `t` into the link.
  void send_until(double t) {
    for (; next_frame_ms <= t; next_frame_ms += kFrameMs) {
      credit_bytes += send_bps(next_frame_ms) / 8.0 * kFrameMs / 1000.0;
      for (; credit_bytes >= kPacket; credit_bytes -= kPacket) {
        const double start = std::max(next_frame_ms, link_free_ms);
        if (start - next_frame_ms > kQueueLimitMs) continue;
        link_free_ms = start + kPacket * 8.0 / capacity_bps * 1000.0;
        const auto arrival_us = static_cast<int64_t>((link_free_ms + kPropagationMs) * 1000.0);
        in_flight.push_back({arrival_us, at_ms(next_frame_ms), kPacket});
      }
    }
  }

  // Runs until `until_ms` or until `stop` (called after each update with the update's time)
  // answers true; answers the time it stopped.
  double run(DelayEstimator& est, double until_ms, const std::function<bool(double)>& stop) {
    for (double t = feedback_ms; t <= until_ms; t += feedback_ms) {
      send_until(t);
      std::vector<FeedbackSample> report, later;
      for (const FeedbackSample& s : in_flight) {
        (static_cast<double>(s.arrival_us) <= t * 1000.0 ? report : later).push_back(s);
      }
      in_flight = std::move(later);
      if (report.empty()) continue;
      apply_feedback_samples(est, report, at_ms(t + kPropagationMs));
      if (stop(t)) return t;
    }
    return until_ms;
  }
};

}  // namespace

TEST(DelayEstimator, StartsAtTheTargetWithFloorNeverAboveCeiling) {
  struct Case {
    uint32_t target;
    double floor, ceiling;
  };
  const Case cases[] = {
      {4'000'000, 500'000, 4'000'000},
      {8'000'000, 800'000, 8'000'000},
      {5'000'009, 500'000, 5'000'009},
      {500'000, 500'000, 500'000},
      {300'000, 300'000, 300'000},  // below the usual floor: the ceiling wins
      {0, 0, 0},
      {4'294'967'295u, 429'496'729, 4'294'967'295.0},
  };
  for (const auto& c : cases) {
    DelayEstimator e = make_delay_estimator(c.target);
    EXPECT_EQ(e.min_bps, c.floor) << c.target;
    EXPECT_EQ(e.max_bps, c.ceiling) << c.target;
    EXPECT_EQ(e.estimate_bps, c.ceiling) << c.target;
    EXPECT_LE(e.min_bps, e.max_bps) << c.target;
    EXPECT_EQ(e.threshold, 25.0);
    EXPECT_EQ(e.overuse_time_ms, -1.0);
    EXPECT_TRUE(e.samples.empty());
    EXPECT_EQ(e.samples.capacity(), 20u);
    EXPECT_FALSE(e.group || e.prev_group || e.first_arrival_us || e.last_rate_update);
    EXPECT_EQ(e.rate_state, RateControlState::Hold);
  }
}

TEST(DelayEstimator, RateControllerSteps) {
  struct Case {
    const char* name;
    uint32_t target;
    double estimate;
    BandwidthUsage usage;
    std::optional<double> last_update_ms_ago;
    uint32_t expect;
  };
  const Case cases[] = {
      {"over-use cuts by 15 %", 4'000'000, 2'000'000, BandwidthUsage::Overusing, 100, 1'700'000},
      {"half a second of normal use", 4'000'000, 2'000'000, BandwidthUsage::Normal, 500, 2'150'000},
      {"growth is capped at one second", 4'000'000, 2'000'000, BandwidthUsage::Normal, 2000, 2'300'000},
      {"at least 30 ms of growth", 4'000'000, 2'000'000, BandwidthUsage::Normal, 10, 2'009'000},
      {"first update grows as 30 ms", 4'000'000, 2'000'000, BandwidthUsage::Normal, {}, 2'009'000},
      {"under-use holds", 4'000'000, 2'000'000, BandwidthUsage::Underusing, 500, 2'000'000},
      {"never above the starting target", 4'000'000, 3'900'000, BandwidthUsage::Normal, 1000, 4'000'000},
      {"never below the floor", 4'000'000, 550'000, BandwidthUsage::Overusing, 100, 500'000},
      {"small target: floor = ceiling", 300'000, 300'000, BandwidthUsage::Overusing, 100, 300'000},
      {"small target grows no further", 300'000, 300'000, BandwidthUsage::Normal, 1000, 300'000},
  };
  for (const auto& c : cases) {
    DelayEstimator e = make_delay_estimator(c.target);
    e.estimate_bps = c.estimate;
    e.usage = c.usage;
    const Instant now = at_ms(5000);
    if (c.last_update_ms_ago) e.last_rate_update = now - microseconds(static_cast<int64_t>(*c.last_update_ms_ago * 1000));
    EXPECT_EQ(update_rate(e, now), c.expect) << c.name;
    EXPECT_NE(e.rate_state, RateControlState::Decrease) << c.name;
    EXPECT_EQ(e.last_rate_update, now) << c.name;
  }
}

TEST(DelayEstimator, DecreaseStartsFromTheDeliveredRate) {
  // Packets of `bytes` every 10 ms for `ms`: 1250 bytes make 1 Mbit/s.
  struct Arrivals {
    uint32_t bytes;
    int ms;
  };
  struct Case {
    const char* name;
    double estimate;
    BandwidthUsage usage;
    std::vector<Arrivals> arrivals;
    uint32_t expect;
  };
  const auto O = BandwidthUsage::Overusing, N = BandwidthUsage::Normal;
  const Case cases[] = {
      {"estimate far above the delivered rate", 3'000'000, O, {{1250, 600}}, 850'000},
      {"delivered rate above the estimate", 2'000'000, O, {{5000, 600}}, 1'700'000},
      {"too short to measure", 2'000'000, O, {{1250, 50}}, 1'700'000},
      {"no delivery seen", 2'000'000, O, {}, 1'700'000},
      {"only the last half second counts", 3'000'000, O, {{5000, 2000}, {750, 600}}, 510'000},
      {"never below the floor", 3'000'000, O, {{250, 600}}, 500'000},
      {"growth is not bounded by it", 2'000'000, N, {{1250, 600}}, 2'150'000},
  };
  for (const auto& c : cases) {
    DelayEstimator e = make_delay_estimator(3'000'000);
    e.estimate_bps = c.estimate;
    e.usage = c.usage;
    int64_t arrival = 0;
    for (const Arrivals& a : c.arrivals) {
      for (int ms = 0; ms < a.ms; ms += 10, arrival += 10'000) e.delivered.push(arrival, a.bytes);
    }
    const Instant now = at_ms(5000);
    e.last_rate_update = now - milliseconds(500);
    EXPECT_EQ(update_rate(e, now), c.expect) << c.name;
  }

  // More packets than the window holds: the rate comes from the newest ones.
  DeliveryWindow w;
  for (int64_t i = 0; i < 3000; ++i) w.push(i * 200, 250);  // 250 bytes every 0.2 ms: 10 Mbit/s
  EXPECT_EQ(w.size(), DeliveryWindow::kCapacity);
  ASSERT_TRUE(w.rate_bps());
  EXPECT_NEAR(*w.rate_bps(), 10'000'000, 1);
}

TEST(DelayEstimator, QueueBehindAnEstimateAtTheCeilingIsCutToThePathRate) {
  // The estimate sits at its 3 Mbit/s ceiling while the sender, held back by something else,
  // sends 0.8 Mbit/s over a 1 Mbit/s path, then 1.3 Mbit/s. The over-use that follows must take
  // the estimate below what the path carries; 15 % off the ceiling would leave it at 2.55 Mbit/s
  // and the queue growing.
  DelayEstimator e = make_delay_estimator(3'000'000);
  Bottleneck link{1'000'000, 50, [](double t) { return t < 3000 ? 800'000.0 : 1'300'000.0; }};
  link.run(e, 3000, [](double) { return false; });
  ASSERT_EQ(e.estimate_bps, 3'000'000);
  double queue_at_overuse = -1;
  link.run(e, 8000, [&](double now) {
    if (e.usage != BandwidthUsage::Overusing) return false;
    queue_at_overuse = link.queue_ms(now);
    return true;
  });
  ASSERT_GE(queue_at_overuse, 0) << "no over-use";
  EXPECT_LT(queue_at_overuse, Bottleneck::kQueueLimitMs);
  EXPECT_LE(e.estimate_bps, 0.85 * 1'000'000 * 1.01);
  EXPECT_GE(e.estimate_bps, 0.85 * 1'000'000 * 0.9);
}

TEST(DelayEstimator, OveruseNeedsTheSameSendTimeWhateverTheFeedbackInterval) {
  // A 1 Mbit/s path carries 0.8 Mbit/s for 3 s, then more than it can. Over-use must take about
  // the same send time to show however many groups each feedback reports: at most one feedback
  // interval later than with one group per update. Up to 1.5 times the path rate it shows
  // before the queue reaches its 300 ms limit.
  const double intervals[] = {1000.0 / 60.0, 50.0, 100.0};
  for (double load : {1.2, 1.5, 2.0}) {
    double reference_ms = 0;
    for (double interval : intervals) {
      DelayEstimator e = make_delay_estimator(3'000'000);
      Bottleneck link{1'000'000, interval, [load](double t) { return t < 3000 ? 800'000.0 : 1'000'000.0 * load; }};
      double queue_at_overuse = -1;
      const double found = link.run(e, 8000, [&](double now) {
        if (e.usage != BandwidthUsage::Overusing) return false;
        queue_at_overuse = link.queue_ms(now);
        return true;
      });
      ASSERT_GE(queue_at_overuse, 0) << "no over-use at load " << load << ", feedback every " << interval << " ms";
      if (interval == intervals[0]) reference_ms = found;
      EXPECT_LE(found, reference_ms + interval) << "load " << load << ", feedback every " << interval << " ms";
      if (load <= 1.5) {
        EXPECT_LT(queue_at_overuse, Bottleneck::kQueueLimitMs) << "load " << load << ", feedback every " << interval << " ms";
      }
    }
  }
}

TEST(DelayEstimator, OveruseNeedsTimeRepetitionAndNoFallingTrend) {
  struct Step {
    double m;
    double gap_ms;
    BandwidthUsage expect;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const auto N = BandwidthUsage::Normal, O = BandwidthUsage::Overusing, U = BandwidthUsage::Underusing;
  const Case cases[] = {
      {"one update above the threshold", {{40, 300, N}}},
      {"two updates over 100 ms", {{40, 100, N}, {41, 60, O}}},
      {"not yet 100 ms", {{40, 100, N}, {41, 40, N}}},
      {"falling trend", {{40, 100, N}, {39, 60, N}}},
      {"a dip resets the build-up", {{40, 100, N}, {20, 60, N}, {41, 100, N}}},
      {"far below is under-use", {{-30, 10, U}, {-10, 10, N}}},
      {"over-use stays until the trend drops", {{40, 150, N}, {41, 60, O}, {42, 10, O}, {0, 10, N}}},
  };
  for (const auto& c : cases) {
    DelayEstimator e = make_delay_estimator(4'000'000);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      detect_overuse(e, c.steps[i].m, c.steps[i].gap_ms);
      e.prev_modified_trend = c.steps[i].m;
      EXPECT_EQ(e.usage, c.steps[i].expect) << c.name << " step " << i;
    }
  }
}

TEST(DelayEstimator, ThresholdAdapts) {
  struct Case {
    const char* name;
    double threshold, m;
    std::optional<double> since_ms;
    double expect;
  };
  const Case cases[] = {
      {"falls towards a small trend", 25, 12, 10, 19.93},
      {"negative trends count by size", 25, -12, 10, 19.93},
      {"rises slowly towards a larger one", 25, 30, 10, 25.435},
      {"an outlier leaves it", 25, 45, 10, 25},
      {"floor of 10", 25, 12, 50, 10},
      {"gaps over 100 ms count as 100", 25, 30, 5000, 25 + 5 * 0.0087 * 100},
      {"ceiling of 600", 599, 610, 100, 600},
      {"first update does not move it", 25, 12, {}, 25},
  };
  for (const auto& c : cases) {
    DelayEstimator e = make_delay_estimator(4'000'000);
    e.threshold = c.threshold;
    const Instant now = at_ms(10'000);
    if (c.since_ms) e.last_threshold_update = now - microseconds(static_cast<int64_t>(*c.since_ms * 1000));
    adapt_threshold(e, c.m, now);
    EXPECT_NEAR(e.threshold, c.expect, 1e-9) << c.name;
    EXPECT_EQ(e.prev_modified_trend, c.m) << c.name;
    EXPECT_EQ(e.last_threshold_update, now) << c.name;
  }
}

TEST(DelayEstimator, GroupsBySendTime) {
  DelayEstimator e = make_delay_estimator(4'000'000);
  // 0 and 4 ms share a group; 6 ms opens the second; 12 ms the third.
  feed(e, {{0, 1000}, {4, 6000}, {6, 7000}, {12, 13000}}, 20);
  ASSERT_TRUE(e.prev_group && e.group);
  EXPECT_EQ(e.prev_group->first_sent, at_ms(6));
  EXPECT_EQ(e.group->first_sent, at_ms(12));
  // The first completed pair (0-4 ms, then 6 ms) gave one delay sample: arrivals 6 -> 7 ms over
  // a send gap of 4 -> 6 ms add (1 - 2) ms.
  EXPECT_EQ(e.sample_count, 1u);
  EXPECT_DOUBLE_EQ(e.accumulated_delay_ms, -1.0);
  EXPECT_DOUBLE_EQ(e.smoothed_delay_ms, 0.09999999999999998 * -1.0);
  EXPECT_EQ(e.first_arrival_us, 13000);  // the arrival of the sample that closed the pair
  // Feedback order does not matter within an update: sorted by send time first.
  DelayEstimator f = make_delay_estimator(4'000'000);
  feed(f, {{12, 13000}, {6, 7000}, {4, 6000}, {0, 1000}}, 20);
  EXPECT_EQ(f.accumulated_delay_ms, e.accumulated_delay_ms);
  EXPECT_EQ(f.sample_count, e.sample_count);
}

TEST(DelayEstimator, SendTimeJumpsAndLateFeedback) {
  DelayEstimator e = make_delay_estimator(4'000'000);
  feed(e, {{0, 0}, {10, 10'000}, {20, 20'000}}, 30);
  ASSERT_EQ(e.sample_count, 1u);
  // A send gap above one second yields no sample, but the groups move on.
  // (The first packet closes the pair 10 -> 20 ms, which still gives a sample.)
  feed(e, {{1500, 1'500'000}, {1510, 1'510'000}}, 1520);
  EXPECT_EQ(e.sample_count, 2u);
  EXPECT_EQ(e.prev_group->first_sent, at_ms(1500));
  feed(e, {{1520, 1'520'000}}, 1530);
  EXPECT_EQ(e.sample_count, 3u);
  // A packet reported late, sent before the open group, joins that group.
  const Instant open = e.group->first_sent;
  feed(e, {{1000, 1'600'000}}, 1600);
  EXPECT_EQ(e.group->first_sent, open);
  EXPECT_EQ(e.group->arrival_us, 1'600'000);
  EXPECT_EQ(e.sample_count, 3u);
}

TEST(DelayEstimator, SteadyPathGrowsToTheCeilingAndQueueingCutsIt) {
  // Constant delay: after 20 samples the slope is 0 and the estimate climbs to the ceiling.
  DelayEstimator e = make_delay_estimator(2'000'000);
  e.estimate_bps = 1'000'000;
  uint32_t last = 0;
  double t = 0;
  for (int update = 0; update < 80; ++update) {
    std::vector<std::pair<double, int64_t>> pk;
    for (int i = 0; i < 10; ++i, t += 10) pk.push_back({t, static_cast<int64_t>(t * 1000) + 30'000});
    uint32_t now = feed(e, pk, t);
    EXPECT_GE(now, last);
    last = now;
    EXPECT_EQ(e.usage, BandwidthUsage::Normal);
  }
  EXPECT_EQ(last, 2'000'000u);
  EXPECT_NEAR(e.trend, 0.0, 1e-9);

  // A queue builds: each packet arrives 10 ms later than the one before relative to its send
  // time. The detector finds over-use and the estimate falls.
  int64_t queue_us = 0;
  bool saw_overuse = false;
  for (int update = 0; update < 30; ++update) {
    std::vector<std::pair<double, int64_t>> pk;
    for (int i = 0; i < 10; ++i, t += 10) {
      queue_us += 10'000;
      pk.push_back({t, static_cast<int64_t>(t * 1000) + 30'000 + queue_us});
    }
    last = feed(e, pk, t);
    saw_overuse |= e.usage == BandwidthUsage::Overusing;
  }
  EXPECT_TRUE(saw_overuse);
  EXPECT_GT(e.trend, 0.4);
  EXPECT_LT(last, 2'000'000u);
  EXPECT_GE(last, 500'000u);
}

TEST(DelayEstimator, HostileArrivalTimesStayFinite) {
  const int64_t extremes[] = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                              0, -1, std::numeric_limits<int64_t>::max() / 2};
  DelayEstimator e = make_delay_estimator(3'000'000);
  double t = 0;
  for (int update = 0; update < 50; ++update) {
    std::vector<std::pair<double, int64_t>> pk;
    for (int i = 0; i < 5; ++i, t += 7) pk.push_back({t, extremes[(update * 5 + i) % 5]});
    const uint32_t out = feed(e, pk, t);
    ASSERT_TRUE(all_finite(e)) << "update " << update;
    EXPECT_GE(out, 500'000u);
    EXPECT_LE(out, 3'000'000u);
  }
  EXPECT_EQ(e.samples.size(), 20u);
  EXPECT_EQ(estimate_to_u32(std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(estimate_to_u32(std::numeric_limits<double>::infinity()), 4'294'967'295u);
  EXPECT_EQ(estimate_to_u32(-5.0), 0u);
  EXPECT_EQ(estimate_to_u32(1234.9), 1234u);
}

TEST(DelayEstimator, NoTrendBeforeTwentySamples) {
  // Delay grows 5 ms per 10 ms packet: no slope until the window holds 20 samples, so the
  // first 19 updates still raise the estimate.
  DelayEstimator e = make_delay_estimator(4'000'000);
  e.estimate_bps = 1'000'000;
  double t = 0;
  int64_t arrival = 0;
  for (int i = 0; i < 21; ++i, t += 10, arrival += 15'000) {
    const double before = e.estimate_bps;
    feed(e, {{t, arrival}}, t + 50);
    if (e.samples.size() < 20) {
      EXPECT_EQ(e.trend, 0.0) << i;
      EXPECT_GT(e.estimate_bps, before) << i;
    }
  }
  EXPECT_EQ(e.sample_count, 19u);
  EXPECT_EQ(e.trend, 0.0);
  feed(e, {{t, arrival}}, t + 50);
  EXPECT_EQ(e.samples.size(), 20u);
  EXPECT_GT(e.trend, 0.2);
}

TEST(DelayEstimator, EqualArrivalsGiveNoSlope) {
  // Twenty and more samples on one arrival instant: the x values are all equal, so the trend
  // keeps its value.
  DelayEstimator e = make_delay_estimator(3'000'000);
  e.trend = 0.25;
  double t = 0;
  std::vector<std::pair<double, int64_t>> pk;
  for (int i = 0; i < 30; ++i, t += 10) pk.push_back({t, 777});
  feed(e, pk, t);
  EXPECT_EQ(e.samples.size(), 20u);
  EXPECT_EQ(e.trend, 0.25);
}

TEST(DelayEstimator, ProbeLiftOnlyRaises) {
  struct Case {
    uint32_t target;
    double estimate;
    uint32_t delivered;
    uint32_t expect;
  };
  const Case cases[] = {
      {4'000'000, 2'000'000, 3'000'000, 3'000'000},
      {4'000'000, 2'000'000, 1'000'000, 2'000'000},
      {4'000'000, 2'000'000, 9'000'000, 4'000'000},
      {300'000, 300'000, 9'000'000, 300'000},
  };
  for (const auto& c : cases) {
    DelayEstimator e = make_delay_estimator(c.target);
    e.estimate_bps = c.estimate;
    EXPECT_EQ(lift_estimate(e, c.delivered), c.expect);
  }
}

// --- probe clusters ------------------------------------------------------------------------------

namespace {

// n packets of `size` bytes, sent every `send_us` and arriving every `recv_us`; `arrived` of
// them received (the first ones), the rest reported lost.
ProbeCluster cluster(size_t n, uint32_t size, int64_t send_us, int64_t recv_us, size_t arrived) {
  ProbeCluster c;
  c.cluster_id = 9;
  for (size_t i = 0; i < n; ++i) {
    ProbePacket p;
    p.sent_at = kT0 + microseconds(send_us * static_cast<int64_t>(i));
    p.size = size;
    p.twcc_seq = static_cast<uint16_t>(65530 + i);
    p.fed_back = true;
    p.received = i < arrived;
    p.arrival_us = 5'000'000 + recv_us * static_cast<int64_t>(i);
    c.packets.push_back(p);
  }
  c.burst_end = c.packets.back().sent_at;
  return c;
}

}  // namespace

TEST(ProbeCluster, Measurement) {
  struct Case {
    const char* name;
    ProbeCluster c;
    std::optional<uint32_t> delivered;
    size_t arrived;
  };
  const Case cases[] = {
      // 10 x 1700 bytes = 136,000 bits over 68 ms sent (2 Mbit/s) and 80 ms received (1.7).
      {"slower arrival than sending", cluster(11, 1700, 6800, 8000, 11), 1'615'000, 11},
      // 10 x 1900 bytes = 152,000 bits over 76 ms (2 Mbit/s) and 80 ms (1.9).
      {"nearly the send rate", cluster(11, 1900, 7600, 8000, 11), 1'900'000, 11},
      {"arrival faster than sending", cluster(11, 1900, 7600, 7000, 11), 2'000'000, 11},
      {"arrival above twice the send rate", cluster(11, 1900, 7600, 3000, 11), {}, 11},
      {"7 of 10 arrived", cluster(10, 1000, 1000, 1000, 7), {}, 7},
      {"8 of 10 arrived", cluster(10, 1000, 1000, 1000, 8), 8'000'000, 8},
      {"sent in one instant", cluster(10, 1000, 0, 1000, 10), {}, 10},
      {"arrived in one instant", cluster(10, 1000, 1000, 0, 10), {}, 10},
      {"spread over more than a second", cluster(10, 1000, 120'000, 1000, 10), {}, 10},
  };
  for (const auto& c : cases) {
    ProbeMeasurement m = measure_probe(c.c);
    EXPECT_EQ(m.delivered_bps, c.delivered) << c.name;
    EXPECT_EQ(m.arrived, c.arrived) << c.name;
    EXPECT_EQ(m.sent, c.c.packets.size()) << c.name;
    EXPECT_FALSE(m.timed_out) << c.name;
  }
}

TEST(ProbeCluster, ByteShareCountsToo) {
  // 9 of 10 packets arrived, but the one lost is most of the bytes.
  ProbeCluster c = cluster(10, 100, 1000, 1000, 10);
  c.packets[9].size = 10'000;
  c.packets[9].received = false;
  EXPECT_FALSE(measure_probe(c).delivered_bps);
  EXPECT_EQ(measure_probe(c).arrived, 9u);
}

TEST(ProbeCluster, FeedbackMarksAndDueTime) {
  ProbeCluster c = cluster(5, 1000, 1000, 1000, 0);
  for (auto& p : c.packets) p.fed_back = false;
  EXPECT_FALSE(probe_due(c, c.burst_end + milliseconds(999)));
  EXPECT_TRUE(probe_due(c, c.burst_end + milliseconds(1000)));

  // Wrapping numbers 65530..65534; unknown numbers are ignored; a later report wins.
  const TwccArrival first[] = {{true, 100, 65530}, {false, 0, 65531}, {true, 300, 7}};
  mark_probe_feedback(c, first);
  EXPECT_TRUE(c.packets[0].fed_back && c.packets[0].received);
  EXPECT_EQ(c.packets[0].arrival_us, 100);
  EXPECT_TRUE(c.packets[1].fed_back && !c.packets[1].received);
  EXPECT_FALSE(c.packets[2].fed_back);
  EXPECT_FALSE(probe_due(c, c.burst_end));
  const TwccArrival second[] = {{true, 200, 65531}, {true, 300, 65532}, {true, 400, 65533},
                                {true, 500, 65534}};
  mark_probe_feedback(c, second);
  EXPECT_TRUE(c.packets[1].received);
  EXPECT_TRUE(probe_due(c, c.burst_end));

  // Timed out with no feedback at all.
  ProbeCluster silent = cluster(6, 1000, 1000, 1000, 0);
  for (auto& p : silent.packets) p.fed_back = false;
  ProbeMeasurement m = measure_probe(silent);
  EXPECT_TRUE(m.timed_out);
  EXPECT_EQ(m.arrived, 0u);
  EXPECT_FALSE(m.delivered_bps);
}

TEST(ProbeCluster, BurstSizing) {
  EXPECT_EQ(probe_burst_budget(4'000'000), 7500u);
  EXPECT_EQ(probe_burst_budget(4'294'967'295u), 8'053'063u);
  EXPECT_EQ(probe_pacing_debt_ns(1100, 4'000'000), 2'200'000);
  EXPECT_EQ(probe_pacing_debt_ns(4'294'967'295u, 1), std::numeric_limits<int64_t>::max());
}
