// The estimator and probe operations on the net sender's state, with feedback made by the
// independent receiver peer from the datagrams the sender actually sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "capture/pipeline/net_sender.h"
#include "capture/wire/bwe.h"
#include "rtcp_feedback_receiver.h"
#include "rtcp_writer.h"
#include "support/bytes.h"
#include "support/log_capture.h"
#include "support/recording_socket.h"
#include "support/rtcp_events.h"
#include "support/srtp_keys.h"

using namespace vedur::capture;
using namespace vedur::capture::pipeline;
using namespace std::chrono_literals;
using vedur::core::VirtualClock;
using vedur::test::be16;
using vedur::test::of_kind;
using vedur::test::RecordingSocket;
namespace peer = vedur_peers::rtcp;

namespace {

constexpr uint32_t kBweMain = 0x0A0B0C0D;
constexpr uint32_t kBweRtx = 0x0E0F1011;

struct BweHarness {
  VirtualClock clock;
  std::shared_ptr<RecordingSocket> socket = std::make_shared<RecordingSocket>(clock);
  NetSender state;
  EventSender events;
  EventReceiver received;

  explicit BweHarness(uint32_t target_bps = 4'000'000, bool rtx = true, uint8_t twcc_id = 3) {
    VideoStream main{wire::make_rtp_stream(socket, kBweMain, 96, clock), wire::new_h264_packetiser()};
    main.rtp.twcc_ext_id = twcc_id;
    if (rtx) main.rtp.rtx = wire::RtxConfig{kBweRtx, 1, 97};
    state = make_net_sender(std::move(main), std::nullopt, std::nullopt,
                            wire::make_delay_estimator(target_bps), kBweMain);
    auto [tx, rx] = vedur::core::channel<RtcpEvent>(kEventChannelCapacity);
    events = std::move(tx);
    received = std::move(rx);
  }

  wire::RtpStream& main() { return state.streams.at(0).stream; }

  // Sends `n` media packets of `size` bytes (header included) through the real send path.
  void send_media(int n, size_t size = 1100) {
    for (int i = 0; i < n; ++i) {
      std::vector<uint8_t> p;
      wire::write_rtp_header(main(), p, false, 9000);
      p.resize(size, 0x33);
      wire::send_rtp_packet(main(), p);
    }
  }

  std::vector<RtcpEvent> take_events() { return vedur::test::drain_events(received); }

  void use_srtp() {
    main().srtp = vedur::test::srtp_context();
    main().srtp_state = wire::SrtpSendState::for_ssrc(kBweMain);
  }
};

// A bottleneck of `bps` with a fixed one-way delay between the sender and the receiver peer:
// every datagram sent so far arrives in order, queued behind the ones before it.
struct SenderBottleneck {
  double bps;
  vedur::core::Duration delay = 20ms;
  int64_t busy_until_us = INT64_MIN;

  void deliver(std::vector<RecordingSocket::Sent> sent, peer::FeedbackReceiver& rx, vedur::core::Instant epoch) {
    for (const auto& d : sent) {
      const int64_t at_us =
          std::chrono::duration_cast<std::chrono::microseconds>(d.at - epoch + delay).count();
      const int64_t start = std::max(at_us, busy_until_us);
      busy_until_us = start + static_cast<int64_t>(static_cast<double>(d.bytes.size()) * 8e6 / bps);
      rx.on_datagram(d.bytes, busy_until_us);
    }
  }
};

peer::FeedbackReceiver bwe_receiver() {
  peer::FeedbackReceiverConfig cfg;
  cfg.media_ssrc = kBweMain;
  cfg.rtx_ssrc = kBweRtx;
  cfg.twcc_ext_id = 3;
  cfg.send_nacks = false;
  cfg.feedback_interval_us = 0;
  return peer::FeedbackReceiver(cfg);
}

}  // namespace

TEST(UpdateDelayEstimate, JoinsFeedbackWithTheSendHistory) {
  BweHarness h;
  h.main().twcc_seq = 65534;
  h.send_media(3);  // transport-wide 65534, 65535, 0
  const wire::DelayEstimator before = h.state.estimator;
  // Nothing that joins: lost packets, numbers never sent, a slot that holds another number.
  update_delay_estimate(h.state, h.events, {{false, 0, 65534}, {true, 10, 500}, {true, 10, 8192}});
  EXPECT_TRUE(h.take_events().empty());
  EXPECT_FALSE(h.state.estimator.group);
  EXPECT_EQ(h.state.estimator.estimate_bps, before.estimate_bps);

  update_delay_estimate(h.state, h.events, {{true, 1000, 65535}, {true, 2000, 0}, {false, 0, 65534}});
  auto estimates = of_kind<Estimate>(h.take_events());
  ASSERT_EQ(estimates.size(), 1u);
  EXPECT_EQ(estimates[0].bps, wire::estimate_to_u32(h.state.estimator.estimate_bps));
  ASSERT_TRUE(h.state.estimator.group);
  EXPECT_EQ(h.state.estimator.group->arrival_us, 2000);
  EXPECT_EQ(h.state.estimator.group->first_sent, *h.main().twcc_history[65535 & 0x1fff].sent_at);
}

TEST(UpdateDelayEstimate, CongestedPathFromRealFeedbackLowersTheEstimate) {
  // 4 Mbit/s of media into a 2 Mbit/s bottleneck: the peer's feedback shows the queue growing
  // and the estimate falls; with the path wide open it climbs back to the ceiling. The first cut
  // starts from what the path delivered (the send history gives the sizes), not from the 3 Mbit/s
  // estimate.
  struct Outcome {
    uint32_t last = 0;
    std::optional<double> first_cut;
  };
  auto run = [](double link_bps) {
    BweHarness h(4'000'000);
    h.main().rate_bytes = 1e9;  // pacing out of the way: the link alone shapes arrivals
    h.main().burst = h.main().tokens = 1e9;
    auto rx = bwe_receiver();
    SenderBottleneck link{link_bps};
    const auto epoch = h.clock.now();
    h.state.estimator.estimate_bps = 3'000'000;
    Outcome out;
    for (int tick = 0; tick < 300; ++tick) {  // 3 s of 10 ms ticks
      h.send_media(5, 1000);                  // 4 Mbit/s
      h.clock.advance(10ms);
      link.deliver(h.socket->take(), rx, epoch);
      const int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(h.clock.now() - epoch).count();
      for (auto& fb : rx.poll(now_us)) {
        wire::RtcpFeedback parsed;
        wire::parse_rtcp_compound(fb, parsed, kBweMain);
        update_delay_estimate(h.state, h.events, parsed.twcc);
        if (!out.first_cut && h.state.estimator.usage == wire::BandwidthUsage::Overusing) {
          out.first_cut = h.state.estimator.estimate_bps;
        }
      }
      for (auto& e : of_kind<Estimate>(h.take_events())) out.last = e.bps;
    }
    return out;
  };
  const Outcome congested = run(2'000'000);
  EXPECT_LT(congested.last, 2'000'000u);
  ASSERT_TRUE(congested.first_cut);
  EXPECT_LE(*congested.first_cut, 0.85 * 2'000'000 * 1.02);
  EXPECT_EQ(run(100'000'000).last, 4'000'000u);
}

TEST(StartProbe, RefusalsAnswerAtOnce) {
  struct Case {
    const char* name;
    std::function<void(BweHarness&)> setup;
    uint32_t target;
  };
  const Case cases[] = {
      {"target 0", [](BweHarness&) {}, 0},
      {"no transport-wide numbers", [](BweHarness& h) { h.main().twcc_ext_id = 0; }, 4'000'000},
      {"srtp without rtx", [](BweHarness& h) { h.main().rtx.reset(); h.use_srtp(); }, 4'000'000},
      {"fewer than 5 packets in the history",
       [](BweHarness& h) { h.main().seq = static_cast<uint16_t>(h.main().seq - 4); }, 4'000'000},
      {"probe in flight", [](BweHarness& h) { h.state.probe = wire::ProbeCluster{{}, {}, 1}; }, 4'000'000},
      {"no main stream", [](BweHarness& h) { h.state.streams.clear(); }, 4'000'000},
      // Five 1,102-byte copies take 44 s at 1 kbit/s, and still 25.04 ms at 1,760,000 bit/s:
      // the burst would hold the thread past its 25 ms.
      {"five copies need over 25 ms at 1 kbit/s", [](BweHarness&) {}, 1'000},
      {"five copies need over 25 ms just above the limit", [](BweHarness&) {}, 1'760'000},
  };
  for (const auto& c : cases) {
    BweHarness h;
    h.send_media(8);
    h.socket->take();
    const bool had_probe = c.name == std::string("probe in flight");
    c.setup(h);
    const auto before = h.clock.now();
    start_probe(h.state, h.events, c.target, 77);
    EXPECT_EQ(h.clock.now(), before) << c.name << ": a refusal never waits";
    auto results = of_kind<ProbeResult>(h.take_events());
    ASSERT_EQ(results.size(), 1u) << c.name;
    EXPECT_EQ(results[0].cluster_id, 77u) << c.name;
    EXPECT_FALSE(results[0].delivered_bps) << c.name;
    EXPECT_TRUE(h.socket->take().empty()) << c.name;
    EXPECT_EQ(h.state.probe.has_value(), had_probe) << c.name;
  }
}

TEST(StartProbe, BurstSizeAndOrder) {
  struct Case {
    const char* name;
    int in_history;
    uint32_t target;
    size_t copies;
  };
  const Case cases[] = {
      // 1102-byte copies against a budget of 7,500 bytes (15 ms at 4 Mbit/s).
      {"about 15 ms at the target", 60, 4'000'000, 7},
      {"at least 5 copies", 60, 2'000'000, 5},
      {"the fewest copies in exactly 25 ms", 60, 1'763'200, 5},
      {"at most 48 copies", 200, 100'000'000, 48},
      {"few candidates are cycled", 5, 40'000'000, 48},
  };
  for (const auto& c : cases) {
    BweHarness h;
    h.send_media(c.in_history);
    h.socket->take();
    const uint16_t next = h.main().seq;
    const uint16_t next_twcc = h.main().twcc_seq;
    const auto begin = h.clock.now();
    start_probe(h.state, h.events, c.target, 5);
    EXPECT_TRUE(h.take_events().empty()) << c.name;
    auto sent = h.socket->take();
    ASSERT_EQ(sent.size(), c.copies) << c.name;
    ASSERT_TRUE(h.state.probe) << c.name;
    const auto& probe = *h.state.probe;
    ASSERT_EQ(probe.packets.size(), c.copies) << c.name;
    EXPECT_EQ(probe.cluster_id, 5u);
    const size_t candidates = std::min(c.in_history, 48);
    for (size_t i = 0; i < sent.size(); ++i) {
      // Newest first, cycling; each copy an RTX packet with its own transport-wide number.
      EXPECT_EQ(be16(sent[i].bytes, 20), static_cast<uint16_t>(next - 1 - i % candidates)) << c.name;
      EXPECT_EQ(probe.packets[i].twcc_seq, static_cast<uint16_t>(next_twcc + i)) << c.name;
      EXPECT_EQ(probe.packets[i].size, 1102u) << c.name;
      EXPECT_FALSE(probe.packets[i].fed_back);
    }
    // Paced at the target rate: the burst lasts what its bytes take, within a millisecond.
    const double expect_ms = static_cast<double>(1102 * 8 * c.copies) * 1000.0 / c.target;
    const double took_ms = std::chrono::duration<double, std::milli>(probe.burst_end - begin).count();
    EXPECT_NEAR(took_ms, expect_ms, 1.0 + 0.01 * expect_ms) << c.name;
  }
}

TEST(Probe, MeasuredThroughTheBottleneckLiftsTheEstimate) {
  vedur::test::LogCapture logs;
  BweHarness h(8'000'000);
  h.state.estimator.estimate_bps = 1'000'000;
  h.send_media(60);
  h.socket->take();
  auto rx = bwe_receiver();
  SenderBottleneck link{3'000'000};
  const auto epoch = h.clock.now();
  start_probe(h.state, h.events, 6'000'000, 42);
  ASSERT_TRUE(h.state.probe);
  link.deliver(h.socket->take(), rx, epoch);
  h.clock.advance(100ms);
  const int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(h.clock.now() - epoch).count();
  for (auto& fb : rx.poll(now_us)) h.socket->queue_incoming(fb);
  net_sender_tick(h.state, h.events);

  const auto events = h.take_events();
  auto results = of_kind<ProbeResult>(events);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].cluster_id, 42u);
  ASSERT_TRUE(results[0].delivered_bps);
  // Sent at 6 Mbit/s, received at 3: the delivered rate is 95 % of the received rate.
  EXPECT_NEAR(*results[0].delivered_bps, 2'850'000, 60'000);
  EXPECT_FALSE(h.state.probe);
  // The Estimate after the measurement carries the lifted value.
  auto estimates = of_kind<Estimate>(events);
  ASSERT_FALSE(estimates.empty());
  EXPECT_EQ(estimates.back().bps, wire::estimate_to_u32(h.state.estimator.estimate_bps));
  EXPECT_GE(estimates.back().bps, *results[0].delivered_bps);

  auto sent_line = logs.matching("[NetSender] Probe cluster #42: ");
  ASSERT_EQ(sent_line.size(), 1u);
  EXPECT_EQ(sent_line[0].target, "app_lib::capture::pipeline::net_sender");
  EXPECT_EQ(sent_line[0].message, "[NetSender] Probe cluster #42: 11 pkts / 12122 bytes at 6000 kbps target");
  auto result_line = logs.matching("[NetSender] Probe cluster #42 delivered");
  ASSERT_EQ(result_line.size(), 1u);
  EXPECT_EQ(result_line[0].level, vedur::core::log::Level::Info);
  EXPECT_EQ(result_line[0].message,
            fmt::format("[NetSender] Probe cluster #42 delivered {} kbps (delay estimate now {} kbps)",
                        *results[0].delivered_bps / 1000, estimates.back().bps / 1000));
}

TEST(Probe, UnmeasurableOrTimedOut) {
  vedur::test::LogCapture logs;
  // 10 copies of which only 7 arrive: answered as unmeasurable once all were fed back.
  BweHarness h;
  h.send_media(60);
  h.socket->take();
  start_probe(h.state, h.events, 5'600'000, 3);  // a budget of 10,500 bytes
  ASSERT_TRUE(h.state.probe);
  ASSERT_EQ(h.state.probe->packets.size(), 10u);
  const uint16_t base = h.state.probe->packets.front().twcc_seq;
  peer::TransportFeedback fb(1, kBweMain, base, 0, 0);
  for (uint16_t i = 0; i < 7; ++i) ASSERT_TRUE(fb.add_received(static_cast<uint16_t>(base + i), 100 + 1000 * i));
  ASSERT_TRUE(fb.add_lost_through(static_cast<uint16_t>(base + 9)));
  h.socket->queue_incoming(fb.build());
  net_sender_tick(h.state, h.events);
  auto results = of_kind<ProbeResult>(h.take_events());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].delivered_bps);
  EXPECT_FALSE(h.state.probe);

  // No feedback at all: nothing before a second has passed, then a timed-out answer.
  start_probe(h.state, h.events, 7'000'000, 4);
  ASSERT_TRUE(h.state.probe);
  h.clock.advance(990ms);
  net_sender_tick(h.state, h.events);
  EXPECT_TRUE(of_kind<ProbeResult>(h.take_events()).empty());
  h.clock.advance(10ms);
  net_sender_tick(h.state, h.events);
  results = of_kind<ProbeResult>(h.take_events());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].cluster_id, 4u);
  EXPECT_FALSE(results[0].delivered_bps);

  ASSERT_EQ(logs.matching("unmeasurable").size(), 2u);
  EXPECT_EQ(logs.matching("unmeasurable")[0].message,
            "[NetSender] Probe cluster #3 unmeasurable (7/10 pkts arrived) — no lift");
  EXPECT_EQ(logs.matching("unmeasurable")[1].message,
            "[NetSender] Probe cluster #4 unmeasurable (0/12 pkts arrived, timed out) — no lift");
}

TEST(Probe, DeliveredBelowTheEstimateLeavesIt) {
  BweHarness h(8'000'000);
  h.state.estimator.estimate_bps = 5'000'000;
  h.send_media(60);
  h.socket->take();
  auto rx = bwe_receiver();
  SenderBottleneck link{2'000'000};
  const auto epoch = h.clock.now();
  start_probe(h.state, h.events, 6'000'000, 8);
  link.deliver(h.socket->take(), rx, epoch);
  h.clock.advance(100ms);
  const auto probe = *h.state.probe;
  wire::RtcpFeedback parsed;
  for (auto& d : rx.poll(100'000)) wire::parse_rtcp_compound(d, parsed, kBweMain);
  mark_probe_packets(h.state, parsed.twcc);
  evaluate_probe(h.state, h.events);
  const auto events = h.take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<Estimate>(events[0]).bps, 5'000'000u);
  ASSERT_TRUE(std::get<ProbeResult>(events[1]).delivered_bps);
  EXPECT_LT(*std::get<ProbeResult>(events[1]).delivered_bps, 2'200'000u);
}
