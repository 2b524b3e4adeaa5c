// A deterministic bottleneck simulation in the spirit of RFC 8867 section 5.1 (variable
// available capacity with a single flow): one H.264 share through a drop-tail bottleneck whose
// capacity steps 1.0 -> 2.5 -> 0.6 -> 1.0 Mbit/s at 40, 60 and 80 s, 50 ms one-way propagation
// delay each way and a queue that holds at most 300 ms.
//
// Everything runs on one virtual clock: the real packetiser, pacer, RTX, net-sender tick,
// RTCP parser, delay estimator and probe clusters send into a discrete-event link model; an
// independent receiver peer turns what comes out of the link into transport-wide feedback,
// NACKs and receiver reports, whose bytes travel back to the sender's socket. The session's real
// bitrate controller drains the feedback events, sets the encoder's rate (an NVENC stand-in
// session), the pacing rate and the RTX budget and asks for probe clusters. It runs three times:
// with the controller seeing the NACK counter (loss cap and delay cap); with the counter withheld
// so the delay estimate alone steers; and withheld again with the delay estimate starting at
// 0.8 Mbit/s instead of the share's 3 Mbit/s. A share starts its estimate at its target, three
// times the first capacity here, and a 300 ms drop-tail queue fills in about 150 ms of that,
// before the estimator has the 20 delay samples of its first slope; once full, the queue holds
// every packet for the same 300 ms and the delay gradient is flat. The third run shows how the
// delay estimate alone meets a queue that builds from below (the capacity drops at 60 s).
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
#include <cstdlib>
#include <deque>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "capture/encode/encoder.h"
#include "capture/encode/keyframe_budget.h"
#include "capture/pipeline/net_sender.h"
#include "capture/platform/device.h"
#include "capture/session/bitrate_controller.h"
#include "capture/session/stats.h"
#include "capture/wire/bwe.h"
#include "capture/wire/counters.h"
#include "capture/wire/h264_rtp.h"
#include "core/math.h"
#include "os/dynlib/dynlib.h"
#include "os/sim/scenario.h"
#include "os/sim/world.h"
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

// The capture session's side of the feedback loop: the real bitrate controller and feedback
// drain, pushing into a real NVENC stand-in session (its accepted rate sets the frame sizes),
// the keyframe budget answering keyframe requests, and the control messages applied to the net
// sender. (Content adaptation and the simulcast rungs play no part here: the frames are not
// really encoded, so the encoder reports no QP.) In the run without loss adaptation the NACK
// counter is withheld from the controller, so the delay estimate alone steers.
class Session {
 public:
  Session(NetSender& state, EventSender& events, VirtualClock& clock, bool loss_adaptation)
      : state_(state),
        net_events_(events),
        clock_(clock),
        loss_adaptation_(loss_adaptation),
        rate_(session::rate_state_new(true, kCeilingBps, clock.now(), viewer_joined_,
                                      session::capture_stats().owner.load())),
        budget_(encode::keyframe_budget_new(clock)) {
    wire::capture_counters().reset();
    vedur::os::sim::World::global().load(vedur::os::sim::default_desktop());
    vedur::os::dynlib::reset_library_map();
    auto device = platform::create_d3d_device();
    if (!device) std::abort();
    device_ = std::move(*device);
    auto made = encode::create_video_encoder(true, 160, 96, static_cast<uint32_t>(kFps), kCeilingBps, device_,
                                             false, encode::BackendKind::Nvenc, false, false, 160, 96, false);
    if (!made || made->kind() != encode::BackendKind::Nvenc) std::abort();
    encoder_.emplace(std::move(*made));
    feedback_ = session::feedback_state_new(kCeilingBps, kSsrc, session::reference_invalidation_supported(*encoder_),
                                            clock.now());
  }
  ~Session() {
    encoder_.reset();
    device_ = {};
    encode::unload_nvenc_runtime();
  }

  // Before each frame: relays the net sender's feedback (counting probe measurements), drains
  // it through the controller and applies the control messages it sent.
  [[gnu::noinline]] void drain(EventReceiver& from_net) {
    while (auto e = from_net.try_recv()) {
      if (auto* pr = std::get_if<ProbeResult>(&*e); pr && pr->delivered_bps) ++probes_measured;
      (void)relay_.first.try_send(std::move(*e));
    }
    if (!loss_adaptation_) wire::capture_counters().nack.store(0);
    session::SessionFeedback s{clock_,        rate_.controller, feedback_,      budget_,  relay_.second,
                               control_.first, rungs_,          *encoder_,      viewer_joined_,
                               preview_keyframe_, watchers_,    bytes_sent};
    session::drain_session_feedback(s);
    while (auto m = control_.second.try_recv()) {
      if (std::holds_alternative<StartProbe>(*m)) ++probes;
      apply_control(state_, net_events_, *m);
    }
  }

  // Whether this frame is a keyframe: the first one, then the ones the budget serves.
  bool keyframe() {
    const bool first = std::exchange(first_frame_, false);
    return encode::serve_keyframe_budget(budget_, clock_.now()) != encode::ServedKeyframe::None || first;
  }

  // The rate the encoder accepted last.
  uint32_t encoder_rate() const { return std::get<encode::NvencSession>(encoder_->backend).target_bps; }
  const session::BitrateController& controller() const { return rate_.controller; }

  std::atomic<uint64_t> bytes_sent{0};
  uint64_t probes = 0, probes_measured = 0;

 private:
  NetSender& state_;
  EventSender& net_events_;
  VirtualClock& clock_;
  const bool loss_adaptation_;
  std::atomic<bool> viewer_joined_{false};
  std::atomic<bool> preview_keyframe_{false};
  std::atomic<uint32_t> watchers_{1};
  session::RateStateNew rate_;
  session::FeedbackState feedback_;
  encode::KeyframeBudget budget_;
  std::pair<EventSender, EventReceiver> relay_ = vedur::core::channel<RtcpEvent>(kEventChannelCapacity);
  std::pair<ControlSender, ControlReceiver> control_ = vedur::core::channel<SenderControl>(kControlChannelCapacity);
  std::vector<encode::SimRung> rungs_;
  platform::D3dDevice device_;
  std::optional<encode::EncoderBackend> encoder_;
  bool first_frame_ = true;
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

Results simulate(bool loss_adaptation, bool estimate_below_path) {
  VirtualClock clock;
  const Instant epoch = clock.now();
  auto link = std::make_shared<BottleneckLink>(clock, epoch);

  VideoStream main{wire::make_rtp_stream(link, kSsrc, 96, clock), wire::new_h264_packetiser()};
  main.rtp.seq = 1000;  // a fixed start keeps runs identical (NACK lists sort by number)
  main.rtp.twcc_ext_id = 3;
  main.rtp.rtx = wire::RtxConfig{kRtxSsrc, 1, 97};
  wire::DelayEstimator estimator = wire::make_delay_estimator(kCeilingBps);
  if (estimate_below_path) estimator.estimate_bps = 0.8 * kPhases[0].bps;
  NetSender state = make_net_sender(std::move(main), std::nullopt, std::nullopt, std::move(estimator), kSsrc);
  auto [events, received] = vedur::core::channel<RtcpEvent>(kEventChannelCapacity);

  vedur_peers::rtcp::FeedbackReceiverConfig cfg;
  cfg.media_ssrc = kSsrc;
  cfg.rtx_ssrc = kRtxSsrc;
  cfg.twcc_ext_id = 3;
  cfg.feedback_interval_us = 50'000;
  cfg.nack_retry_us = 400'000;  // beyond the round trip with a full queue
  cfg.max_nacks_per_packet = 3;
  vedur_peers::rtcp::FeedbackReceiver receiver(cfg);

  Session session(state, events, clock, loss_adaptation);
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
      session.drain(received);
      const bool key = session.keyframe();
      const double noise = 0.75 + 0.5 * (rng() / 4294967296.0);
      const auto size = static_cast<size_t>(session.encoder_rate() / 8.0 / kFps * noise * (key ? 3.0 : 1.0));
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
      const auto& c = session.controller();
      samples.push_back({now, session.encoder_rate(), c.loss_cap, c.delay_cap});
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
    r = simulate(state.range(0) != 0, state.range(1) != 0);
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
  std::printf("%s%s:\n",
              state.range(0) ? "bitrate controller with loss and delay caps"
                             : "bitrate controller, NACK counter withheld (delay estimate alone)",
              state.range(1) ? ", delay estimate starting at 0.8 Mbit/s" : "");
  for (const auto& line : r.timeline) std::printf("  %s\n", line.c_str());
}
BENCHMARK(BM_BottleneckVariableCapacity)
    ->ArgNames({"loss_cap", "low_start"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
