// A deterministic bottleneck simulation in the spirit of RFC 8867 section 5.1 (variable
// available capacity with a single flow): one H.264 share through a drop-tail bottleneck whose
// capacity steps 1.0 -> 2.5 -> 0.6 -> 1.0 Mbit/s at 40, 60 and 80 s, 50 ms one-way propagation
// delay each way and a queue that holds at most 300 ms.
//
// Everything runs on one virtual clock: the real packetiser, pacer, RTX, net-sender tick,
// RTCP parser, delay estimator and probe clusters send into a discrete-event link model; an
// independent receiver peer turns what comes out of the link into transport-wide feedback,
// NACKs and receiver reports, whose bytes travel back to the sender's socket. A small stand-in
// for the capture session sets the encoder target, the pacing rate and the RTX budget from the
// feedback events and asks for a probe cluster after a drop of the link. It runs twice: with the
// session's loss cap and delay cap, and with the delay estimate alone steering.
//
// Reported: link utilisation (delivered bits over capacity), the 95th percentile of the
// queueing delay, the time to settle after the capacity steps down (until the queueing delay
// stays below 100 ms for the rest of the phase) and up (until the link carries 85 % of the new
// capacity over one second; the phase length when it never does), the loss at the queue, and
// how many times faster than real time the simulation runs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <random>
#include <vector>

#include "capture/pipeline/net_sender.h"
#include "capture/session/counters.h"
#include "capture/wire/bwe.h"
#include "capture/wire/h264_rtp.h"
#include "core/math.h"
#include "rtcp_feedback_receiver.h"

using namespace vedur::capture;
using namespace vedur::capture::pipeline;
using vedur::core::Duration;
using vedur::core::Instant;
using vedur::core::VirtualClock;

namespace {

constexpr uint32_t kSsrc = 0x5EED0001;
constexpr uint32_t kRtxSsrc = 0x5EED0002;
constexpr uint32_t kCeilingBps = 3'000'000;  // the share's target: the estimate's ceiling
constexpr int64_t kOneWayUs = 50'000;
constexpr int64_t kQueueLimitUs = 300'000;
constexpr int64_t kRunUs = 100'000'000;
constexpr double kFps = 60.0;

struct Phase {
  int64_t from_us;
  double bps;
};
constexpr Phase kPhases[] = {{0, 1'000'000}, {40'000'000, 2'500'000}, {60'000'000, 600'000},
                             {80'000'000, 1'000'000}};

double capacity_at(int64_t t_us) {
  double bps = kPhases[0].bps;
  for (const auto& p : kPhases) {
    if (t_us >= p.from_us) bps = p.bps;
  }
  return bps;
}

// The bottleneck, seen from the sender as its UDP socket: a FIFO served at the capacity of the
// moment, dropping a datagram that would wait more than 300 ms; then the propagation delay.
// Feedback from the receiver comes back over an uncongested path of the same delay.
class BottleneckLink final : public vedur::os::net::UdpSocket {
 public:
  struct Packet {
    int64_t enqueued_us;
    int64_t service_start_us;
    int64_t departed_us;
    uint32_t size;
  };
  struct InFlight {
    int64_t arrival_us;
    std::vector<uint8_t> bytes;
  };

  BottleneckLink(VirtualClock& clock, Instant epoch) : clock_(clock), epoch_(epoch) {}

  int64_t now_us() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(clock_.now() - epoch_).count();
  }

  vedur::os::net::NetResult<size_t> send(std::span<const uint8_t> d) override {
    const int64_t t = now_us();
    const int64_t start = std::max(t, free_at_us_);
    if (start - t > kQueueLimitUs) {
      ++dropped;
      return d.size();  // sent as far as the sender can tell; lost in the queue
    }
    const auto service =
        static_cast<int64_t>(std::ceil(static_cast<double>(d.size()) * 8e6 / capacity_at(start)));
    free_at_us_ = start + service;
    packets.push_back({t, start, free_at_us_, static_cast<uint32_t>(d.size())});
    to_receiver.push_back({free_at_us_ + kOneWayUs, {d.begin(), d.end()}});
    return d.size();
  }

  vedur::os::net::NetResult<size_t> recv(std::span<uint8_t> buffer) override {
    if (to_sender.empty() || to_sender.front().arrival_us > now_us()) {
      return tl::unexpected(vedur::os::net::NetError{EAGAIN});
    }
    const auto d = std::move(to_sender.front().bytes);
    to_sender.pop_front();
    const size_t n = std::min(d.size(), buffer.size());
    std::copy_n(d.begin(), n, buffer.begin());
    return n;
  }

  vedur::os::net::NetResult<bool> poll_writable(Duration) override { return true; }

  std::vector<Packet> packets;
  std::deque<InFlight> to_receiver;
  std::deque<InFlight> to_sender;
  uint64_t dropped = 0;

 private:
  VirtualClock& clock_;
  Instant epoch_;
  int64_t free_at_us_ = 0;
};

// An H.264 access unit of about `size` bytes: one slice NAL unit in Annex B form.
std::vector<uint8_t> access_unit(size_t size, bool key) {
  std::vector<uint8_t> au = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41)};
  au.resize(std::max<size_t>(size, 16), 0xAB);
  return au;
}

// A stand-in for the capture session's side of the feedback loop, after its bitrate
// controller: a delay cap from the estimates, a loss cap from the NACK rate (EWMA with an
// inherent-loss allowance, cut at most every 2 s, raised by 1/8 after 7 clean seconds), a start
// ramp from 2.5 Mbit/s, probe clusters after a drop of the link, and the RTX budget and pacing
// rate sent to the net sender. (Content adaptation and the simulcast rungs play no part here.)
// Without loss adaptation the loss cap stays at the target and the delay estimate alone steers.
struct SessionModel {
  NetSender& state;
  EventSender& events;
  const Instant started;
  const bool loss_adaptation;
  const uint32_t target = kCeilingBps;
  const uint32_t floor = std::min<uint32_t>(std::max<uint32_t>(kCeilingBps / 10, 500'000), kCeilingBps);
  const uint32_t ramp_base = std::max<uint32_t>(kCeilingBps / 10, 2'500'000);
  const int64_t ramp_ms = kCeilingBps > 2'500'000 ? 8000 : 0;
  uint32_t loss_cap = kCeilingBps;
  uint32_t delay_cap = kCeilingBps;
  uint32_t applied = kCeilingBps;
  double loss_ewma = 0;
  double inherent = 0;
  Instant last_loss_change, last_sample;
  uint64_t nack_prev = 0, bytes_prev = 0, bytes_sent = 0;
  // An instant that may be unset.
  struct Mark {
    bool set = false;
    Instant at{};
    explicit operator bool() const { return set; }
    Instant operator*() const { return at; }
    Mark& operator=(Instant t) {
      set = true;
      at = t;
      return *this;
    }
    void reset() { set = false; }
  };
  uint32_t high = 0;
  Mark high_since;
  uint32_t pre_drop = 0;
  Mark drop_since, hold_off, last_probe, probe_since;
  uint64_t probe_id = 0, next_id = 1;
  uint32_t pacing_sent = kCeilingBps, budget_sent = 0;
  bool keyframe_wanted = true;
  uint64_t probes = 0, probes_measured = 0;
  std::vector<RtcpEvent> batch;

  SessionModel(NetSender& s, EventSender& e, Instant now, bool with_loss)
      : state(s), events(e), started(now), loss_adaptation(with_loss), last_loss_change(now),
        last_sample(now) {
    session::capture_counters().reset();
    applied = ramped(now);
  }

  uint32_t link() const { return std::min(loss_cap, delay_cap); }

  uint32_t ramped(Instant now) const {
    const auto e = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
    if (ramp_ms == 0 || e >= ramp_ms) return target;
    const int64_t stepped = e / 500 * 500;
    return static_cast<uint32_t>(ramp_base + (int64_t{target} - ramp_base) * stepped / ramp_ms);
  }

  // Out of line: inlined into the simulation loop, GCC 12 reports a false maybe-uninitialized
  // inside the channel receive.
  [[gnu::noinline]] void drain(EventReceiver& rx, Instant now) {
    batch.clear();
    while (auto e = rx.try_recv()) batch.push_back(std::move(*e));
    for (const RtcpEvent& e : batch) take(e, now);
    steer(now);
  }

  void take(const RtcpEvent& e, Instant now) {
    if (auto* est = std::get_if<Estimate>(&e)) {
      delay_cap = vedur::core::clamp_checked(est->bps, floor, target);
    } else if (auto* pr = std::get_if<ProbeResult>(&e)) {
      if (probe_since && pr->cluster_id == probe_id) probe_since.reset();
      if (pr->delivered_bps) {
        ++probes_measured;
        const uint32_t d = std::min(*pr->delivered_bps, target);
        if (d > loss_cap) {
          loss_cap = d;
          last_loss_change = now;
        }
      }
    } else if (std::holds_alternative<KeyframeRequest>(e)) {
      keyframe_wanted = true;
    }
  }

  void steer(Instant now) {
    if (now - last_sample >= std::chrono::seconds(1)) sample_loss(now);
    const double excess = loss_adaptation ? std::max(loss_ewma - inherent, 0.0) : 0.0;

    // The recent high of the link, and the record of a drop below two thirds of it.
    const uint32_t l = link();
    if (!high_since || l >= high || now - *high_since > std::chrono::seconds(10)) {
      high = l;
      high_since = now;
    }
    if (drop_since && now - *drop_since > std::chrono::seconds(10)) drop_since.reset();
    if (!drop_since && (!hold_off || now >= *hold_off) && l < high * 0.66) {
      pre_drop = high;
      drop_since = now;
    }
    // A probe after a drop, towards 85 % of the level before it.
    if (probe_since && now - *probe_since > std::chrono::seconds(2)) probe_since.reset();
    const bool ramp_running = ramp_ms != 0 && now - started < std::chrono::milliseconds(ramp_ms);
    if (!probe_since && !ramp_running && excess < 0.01 && drop_since &&
        (!last_probe || now - *last_probe >= std::chrono::seconds(2))) {
      const uint32_t p = std::min<uint32_t>(target, static_cast<uint32_t>(0.85 * pre_drop));
      if (p > l + l / 10) {
        probe_id = next_id++;
        ++probes;
        probe_since = now;
        last_probe = now;
        drop_since.reset();
        hold_off = now + std::chrono::seconds(10);
        apply_control(state, events, StartProbe{p, probe_id});
      }
    }

    applied = vedur::core::clamp_checked(std::min({loss_cap, delay_cap, ramped(now)}), floor, target);
    const uint32_t budget = std::max<uint32_t>(applied / 4, 300'000);
    if (budget != budget_sent) {
      budget_sent = budget;
      apply_control(state, events, SetRtxBudget{0, budget});
    }
    if (link() != pacing_sent) {
      pacing_sent = link();
      apply_control(state, events, SetPacingRate{pacing_sent});
    }
  }

  void sample_loss(Instant now) {
    const uint64_t nacks = session::capture_counters().nack.load();
    const double dn = static_cast<double>(nacks - nack_prev);
    const uint64_t db = bytes_sent - bytes_prev;
    nack_prev = nacks;
    bytes_prev = bytes_sent;
    last_sample = now;
    const double packets = static_cast<double>(std::max<uint64_t>(db / 1160, 1));
    const double x = std::min(dn / packets, 1.0);
    loss_ewma = 0.7 * loss_ewma + 0.3 * x;
    if (inherent > x) {
      inherent += (x - inherent) * 0.05;
    } else {
      const double m = std::min(x, 0.08);
      if (m > inherent && (loss_cap <= floor + floor / 4 || 2.0 * loss_cap <= delay_cap)) {
        inherent += (m - inherent) * 0.05;
      }
    }
    const double excess = std::max(loss_ewma - inherent, 0.0);
    const auto t = std::chrono::duration_cast<std::chrono::seconds>(now - last_loss_change).count();
    if (!loss_adaptation) return;
    if (excess > 0.05 && t > 1) {
      const double sev = std::max(x - inherent, 0.0);
      if (sev >= 0.01) {
        loss_cap = std::max(floor, static_cast<uint32_t>(loss_cap * std::max(1.0 - 0.5 * sev, 0.75)));
        last_loss_change = now;
      }
    } else if (excess < 0.01 && t > 7 && loss_cap < target) {
      loss_cap = std::min(target, loss_cap + loss_cap / 8);
      last_loss_change = now;
    }
  }
};

struct Results {
  double utilisation = 0;
  double queue_p95_ms = 0;
  double queue_mean_ms = 0;
  double settle_down_s = 0;
  double settle_up_s = 0;
  double settle_up_late_s = 0;
  double loss_pct = 0;
  uint64_t probes = 0;
  uint64_t probes_measured = 0;
  uint64_t rtx_recovered = 0;
  std::vector<std::string> timeline;
};

// Seconds after `step_us` until the queueing delay stays below 100 ms for the rest of the phase.
double settle_after_down(const std::vector<BottleneckLink::Packet>& pk, int64_t step_us, int64_t end_us) {
  int64_t last_bad = step_us;
  for (const auto& p : pk) {
    if (p.enqueued_us < step_us || p.enqueued_us >= end_us) continue;
    if (p.service_start_us - p.enqueued_us >= 100'000) last_bad = p.enqueued_us;
  }
  return static_cast<double>(last_bad - step_us) / 1e6;
}

// Seconds after `step_us` until the link has carried 85 % of the new capacity over one second.
double settle_after_up(const std::vector<BottleneckLink::Packet>& pk, int64_t step_us, int64_t end_us) {
  constexpr int64_t kBin = 100'000;
  const size_t bins = static_cast<size_t>((end_us - step_us) / kBin);
  std::vector<double> bits(bins, 0.0);
  for (const auto& p : pk) {
    if (p.departed_us < step_us || p.departed_us >= end_us) continue;
    bits[static_cast<size_t>((p.departed_us - step_us) / kBin)] += p.size * 8.0;
  }
  const double need = 0.85 * capacity_at(step_us);
  double window = 0;
  for (size_t i = 0; i < bins; ++i) {
    window += bits[i];
    if (i >= 10) window -= bits[i - 10];
    if (i >= 9 && window >= need) return static_cast<double>((i + 1) * kBin) / 1e6;
  }
  return static_cast<double>(end_us - step_us) / 1e6;
}

Results simulate(bool loss_adaptation) {
  VirtualClock clock;
  const Instant epoch = clock.now();
  auto link = std::make_shared<BottleneckLink>(clock, epoch);

  VideoStream main{wire::make_rtp_stream(link, kSsrc, 96, clock), wire::new_h264_packetiser()};
  main.rtp.seq = 1000;  // a fixed start keeps runs identical (NACK lists sort by number)
  main.rtp.twcc_ext_id = 3;
  main.rtp.rtx = wire::RtxConfig{kRtxSsrc, 1, 97};
  NetSender state = make_net_sender(std::move(main), std::nullopt, std::nullopt,
                                    wire::make_delay_estimator(kCeilingBps), kSsrc);
  auto [events, received] = vedur::core::channel<RtcpEvent>(kEventChannelCapacity);

  vedur_peers::rtcp::FeedbackReceiverConfig cfg;
  cfg.media_ssrc = kSsrc;
  cfg.rtx_ssrc = kRtxSsrc;
  cfg.twcc_ext_id = 3;
  cfg.feedback_interval_us = 50'000;
  cfg.nack_retry_us = 400'000;  // beyond the round trip with a full queue
  cfg.max_nacks_per_packet = 3;
  vedur_peers::rtcp::FeedbackReceiver receiver(cfg);

  SessionModel session(state, events, clock.now(), loss_adaptation);
  Results r;
  std::mt19937 rng(8867);
  const Duration frame_interval = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / kFps));
  Instant next_frame = epoch;
  Instant next_tick = epoch + std::chrono::milliseconds(10);
  Instant next_poll = epoch + std::chrono::milliseconds(5);
  uint64_t frame_index = 0;
  struct Sample {
    int64_t at_us;
    uint32_t applied, loss_cap, delay_cap;
  };
  constexpr int64_t kLineUs = 5'000'000;
  std::vector<Sample> samples;
  int64_t next_line_us = kLineUs;

  while (link->now_us() < kRunUs) {
    const Instant due = std::min({next_frame, next_tick, next_poll});
    if (clock.now() < due) clock.advance(due - clock.now());
    const int64_t now = link->now_us();

    // What has come out of the link reaches the receiver at its own arrival time.
    while (!link->to_receiver.empty() && link->to_receiver.front().arrival_us <= now) {
      receiver.on_datagram(link->to_receiver.front().bytes, link->to_receiver.front().arrival_us);
      link->to_receiver.pop_front();
    }

    if (due == next_poll) {
      for (auto& d : receiver.poll(now)) link->to_sender.push_back({now + kOneWayUs, std::move(d)});
      next_poll += std::chrono::milliseconds(5);
    } else if (due == next_tick) {
      net_sender_tick(state, events);
      next_tick = clock.now() + std::chrono::milliseconds(10);  // missed ticks do not pile up
    } else {
      // The session drains feedback before each frame; the encoder makes frames around the
      // applied rate, a keyframe (3x) on request.
      session.drain(received, clock.now());
      const bool key = session.keyframe_wanted;
      session.keyframe_wanted = false;
      const double noise = 0.75 + 0.5 * (rng() / 4294967296.0);
      const auto size = static_cast<size_t>(session.applied / 8.0 / kFps * noise * (key ? 3.0 : 1.0));
      session.bytes_sent += size;
      OutgoingFrame f;
      f.packet.data = access_unit(size, key);
      f.packet.timestamp = frame_index++ * 166'667;
      f.packet.keyframe = key;
      f.captured_at = next_frame;
      f.deadline = next_frame + std::chrono::milliseconds(100);
      send_frame_packets(state, std::move(f));
      next_frame += frame_interval;
    }

    if (now >= next_line_us) {
      samples.push_back({now, session.applied, session.loss_cap, session.delay_cap});
      next_line_us += kLineUs;
    }
  }

  // Figures.
  double delivered_bits = 0;
  std::vector<double> waits;
  waits.reserve(link->packets.size());
  for (const auto& p : link->packets) {
    if (p.departed_us <= kRunUs) delivered_bits += p.size * 8.0;
    waits.push_back(static_cast<double>(p.service_start_us - p.enqueued_us) / 1000.0);
  }
  double capacity_bits = 0;
  for (size_t i = 0; i < std::size(kPhases); ++i) {
    const int64_t end = i + 1 < std::size(kPhases) ? kPhases[i + 1].from_us : kRunUs;
    capacity_bits += kPhases[i].bps * static_cast<double>(end - kPhases[i].from_us) / 1e6;
  }
  r.utilisation = delivered_bits / capacity_bits;
  std::sort(waits.begin(), waits.end());
  r.queue_p95_ms = waits.empty() ? 0 : waits[waits.size() * 95 / 100];
  for (double w : waits) r.queue_mean_ms += w / static_cast<double>(waits.size());
  r.settle_down_s = settle_after_down(link->packets, 60'000'000, 80'000'000);
  r.settle_up_s = settle_after_up(link->packets, 40'000'000, 60'000'000);
  r.settle_up_late_s = settle_after_up(link->packets, 80'000'000, kRunUs);
  r.loss_pct = 100.0 * static_cast<double>(link->dropped) /
               static_cast<double>(link->dropped + link->packets.size());
  r.rtx_recovered = receiver.stats().recovered;
  r.probes = session.probes;
  for (const auto& sm : samples) {
    double bits = 0;
    std::vector<double> w;
    for (const auto& p : link->packets) {
      if (p.departed_us >= sm.at_us - kLineUs && p.departed_us < sm.at_us) bits += p.size * 8.0;
      if (p.enqueued_us >= sm.at_us - kLineUs && p.enqueued_us < sm.at_us) {
        w.push_back(static_cast<double>(p.service_start_us - p.enqueued_us) / 1000.0);
      }
    }
    std::sort(w.begin(), w.end());
    char line[200];
    std::snprintf(line, sizeof line,
                  "%3.0f s  capacity %4.0f  carried %4.0f  applied %4u  loss cap %4u  delay cap %4u kbit/s"
                  "  queue p95 %3.0f ms",
                  static_cast<double>(sm.at_us) / 1e6, capacity_at(sm.at_us - 1) / 1e3,
                  bits / static_cast<double>(kLineUs) * 1e3, sm.applied / 1000, sm.loss_cap / 1000,
                  sm.delay_cap / 1000, w.empty() ? 0.0 : w[w.size() * 95 / 100]);
    r.timeline.emplace_back(line);
  }
  r.probes_measured = session.probes_measured;
  return r;
}

void BM_BottleneckVariableCapacity(benchmark::State& state) {
  Results r;
  double wall_s = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    r = simulate(state.range(0) != 0);
    wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  // Simulated seconds per second of wall time.
  state.counters["x_realtime"] = static_cast<double>(kRunUs) / 1e6 / wall_s;
  state.counters["utilisation_pct"] = 100.0 * r.utilisation;
  state.counters["queue_p95_ms"] = r.queue_p95_ms;
  state.counters["queue_mean_ms"] = r.queue_mean_ms;
  state.counters["settle_down_s"] = r.settle_down_s;
  state.counters["settle_up_s"] = r.settle_up_s;
  state.counters["settle_up2_s"] = r.settle_up_late_s;
  state.counters["loss_pct"] = r.loss_pct;
  state.counters["probes"] = static_cast<double>(r.probes);
  state.counters["probes_measured"] = static_cast<double>(r.probes_measured);
  state.counters["rtx_recovered"] = static_cast<double>(r.rtx_recovered);
  std::printf("%s:\n", state.range(0) ? "session with loss and delay caps" : "delay estimate alone");
  for (const auto& line : r.timeline) std::printf("  %s\n", line.c_str());
}
BENCHMARK(BM_BottleneckVariableCapacity)
    ->ArgName("loss_cap")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
