// The estimator's and the probe's operations on the net sender's state: joining transport-wide
// feedback with the main stream's send history, and sending, marking and measuring probe
// clusters. The mathematics they use is in wire/bwe.cpp.

#include <algorithm>
#include <array>
#include <chrono>

#include "capture/pipeline/net_sender.h"
#include "capture/wire/bwe.h"
#include "capture/wire/rtp.h"
#include "core/log.h"

namespace vedur::capture::pipeline {

namespace {

constexpr auto kProbeMaxBurst = std::chrono::milliseconds(25);
constexpr auto kProbeMinSleep = std::chrono::milliseconds(1);

void refuse_probe(NetSender& state, EventSender& events, uint64_t cluster_id) {
  forward_rtcp_event(state, events, ProbeResult{std::nullopt, cluster_id});
}

bool holds(const wire::RtpStream& s, uint16_t seq) {
  const wire::RtxSlot& slot = s.rtx_history[seq & (wire::kRtxHistorySize - 1)];
  return slot.packet && slot.seq == seq;
}

}  // namespace

void update_delay_estimate(NetSender& state, EventSender& events,
                           const std::vector<wire::TwccArrival>& twcc) {
  if (twcc.empty()) return;
  StreamSlot* main = main_slot(state);
  if (!main) return;
  const auto& history = main->stream.twcc_history;
  std::vector<wire::FeedbackSample>& joined = state.joined_scratch;
  joined.clear();
  for (const wire::TwccArrival& a : twcc) {
    if (!a.received) continue;
    const wire::TwccSlot& slot = history[a.twcc_seq & (wire::kTwccHistorySize - 1)];
    if (slot.sent_at && slot.twcc_seq == a.twcc_seq) joined.push_back({a.arrival_us, *slot.sent_at, slot.size});
  }
  if (joined.empty()) return;
  const Instant now = state.clock->now();
  const uint32_t estimate = wire::apply_feedback_samples(state.estimator, joined, now);
  forward_rtcp_event(state, events, Estimate{estimate});
}

void mark_probe_packets(NetSender& state, const std::vector<wire::TwccArrival>& twcc) {
  if (!state.probe || twcc.empty()) return;
  wire::mark_probe_feedback(*state.probe, twcc);
}

void evaluate_probe(NetSender& state, EventSender& events) {
  if (!state.probe) return;
  if (!wire::probe_due(*state.probe, state.clock->now())) return;
  const wire::ProbeCluster cluster = std::move(*state.probe);
  state.probe.reset();

  const wire::ProbeMeasurement m = wire::measure_probe(cluster);
  if (m.delivered_bps) {
    const uint32_t delivered = *m.delivered_bps;
    const uint32_t estimate = wire::lift_estimate(state.estimator, delivered);
    LOG_INFO(kNetSenderLog, "[NetSender] Probe cluster #{} delivered {} kbps (delay estimate now {} kbps)",
             cluster.cluster_id, delivered / 1000, estimate / 1000);
    forward_rtcp_event(state, events, Estimate{estimate});
    forward_rtcp_event(state, events, ProbeResult{delivered, cluster.cluster_id});
  } else {
    LOG_INFO(kNetSenderLog, "[NetSender] Probe cluster #{} unmeasurable ({}/{} pkts arrived{}) — no lift",
             cluster.cluster_id, m.arrived, m.sent, m.timed_out ? ", timed out" : "");
    forward_rtcp_event(state, events, ProbeResult{std::nullopt, cluster.cluster_id});
  }
}

void start_probe(NetSender& state, EventSender& events, uint32_t target_bps, uint64_t cluster_id) {
  StreamSlot* main = main_slot(state);
  if (state.probe || !main || target_bps == 0) return refuse_probe(state, events, cluster_id);
  wire::RtpStream& s = main->stream;
  // Probe copies must carry a transport-wide number to be measured, and a same-SSRC copy
  // under SRTP would leave unprotected.
  if (s.twcc_ext_id == 0 || (s.srtp && !s.rtx)) return refuse_probe(state, events, cluster_id);

  // The newest packets still in the retransmission history, newest first.
  std::array<uint16_t, wire::kProbeMaxPackets> candidates{};
  size_t count = 0;
  for (size_t k = 1; k <= wire::kProbeCandidateLookback && count < candidates.size(); ++k) {
    const auto seq = static_cast<uint16_t>(s.seq - k);
    if (holds(s, seq)) candidates[count++] = seq;
  }
  if (count < wire::kProbeMinPackets) return refuse_probe(state, events, cluster_id);

  // The burst holds the thread: refuse a target so low that even the fewest copies could not go
  // out within the burst's time.
  const size_t overhead = (s.srtp ? wire::kSrtpTagLen : 0) + (s.rtx ? 2 : 0);
  size_t fewest_bytes = 0;
  for (size_t i = 0; i < wire::kProbeMinPackets; ++i) {
    const wire::RtxSlot& slot = s.rtx_history[candidates[i] & (wire::kRtxHistorySize - 1)];
    fewest_bytes += slot.packet->size() + overhead;
  }
  const auto fewest_take = core::Duration(wire::probe_pacing_debt_ns(
      static_cast<uint32_t>(std::min<size_t>(fewest_bytes, UINT32_MAX)), target_bps));
  if (fewest_take > kProbeMaxBurst) return refuse_probe(state, events, cluster_id);

  core::Clock& clock = *state.clock;
  const uint64_t budget = wire::probe_burst_budget(target_bps);
  const Instant start = clock.now();
  std::vector<wire::ProbePacket> packets;
  packets.reserve(wire::kProbeMaxPackets);
  uint64_t bytes = 0;
  core::Duration debt{0};

  bool done = false;
  while (!done) {
    size_t sent_this_walk = 0;
    for (size_t i = 0; i < count; ++i) {
      const size_t n = packets.size();
      if (n >= wire::kProbeMinPackets &&
          (bytes >= budget || clock.now() - start >= kProbeMaxBurst || n >= wire::kProbeMaxPackets)) {
        done = true;
        break;
      }
      const uint16_t seq = candidates[i];
      if (!holds(s, seq)) continue;
      const wire::RtxSlot& slot = s.rtx_history[seq & (wire::kRtxHistorySize - 1)];
      s.rtx_scratch.assign(slot.packet->begin(), slot.packet->end());
      const auto sent = wire::send_rtx_copy(s);
      if (!sent) continue;
      packets.push_back(wire::ProbePacket{false, 0, clock.now(), sent->size,
                                          sent->twcc_seq.value_or(0), false});
      ++sent_this_walk;
      bytes += sent->size;
      // Pace at the target rate; sleep only once a millisecond of sending time has built up, and
      // carry a short sleep's remainder to the next packet.
      debt += core::Duration(wire::probe_pacing_debt_ns(sent->size, target_bps));
      if (debt >= kProbeMinSleep) {
        const Instant before = clock.now();
        clock.sleep_for(debt);
        const core::Duration slept = clock.now() - before;
        debt = slept >= debt ? core::Duration{0} : debt - slept;
      }
    }
    if (sent_this_walk == 0) done = true;
  }

  if (packets.size() < wire::kProbeMinPackets) return refuse_probe(state, events, cluster_id);
  LOG_INFO(kNetSenderLog, "[NetSender] Probe cluster #{}: {} pkts / {} bytes at {} kbps target", cluster_id,
           packets.size(), bytes, target_bps / 1000);
  state.probe = wire::ProbeCluster{std::move(packets), clock.now(), cluster_id};
}

}  // namespace vedur::capture::pipeline
