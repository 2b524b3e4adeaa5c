#include "capture/pipeline/net_sender.h"

#include <gtest/gtest.h>

#include <map>

#include "capture/wire/counters.h"
#include "rtcp_writer.h"
#include "srtp_peer.h"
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
using vedur::test::be32;
using vedur::test::master_key;
using vedur::test::of_kind;
using vedur::test::RecordingSocket;
using vedur::test::srtp_context;
using vedur_peers::SrtpPeer;
namespace peer_rtcp = vedur_peers::rtcp;

namespace {

constexpr uint32_t kMain = 0x1000;
constexpr uint32_t kMainRtx = 0x1001;
constexpr uint32_t kLow = 0x2000;
constexpr uint32_t kLowRtx = 0x2001;
constexpr uint32_t kMid = 0x3000;
constexpr uint32_t kMidRtx = 0x3001;
constexpr uint32_t kServer = 0xBEEF;


// An H.264 access unit of one NAL unit (IDR when `idr`) of `size` bytes.
std::vector<uint8_t> h264_unit(size_t size, bool idr, uint8_t fill) {
  std::vector<uint8_t> au = {0, 0, 0, 1, static_cast<uint8_t>(idr ? 0x65 : 0x41)};
  au.resize(4 + size, fill);
  return au;
}

constexpr std::string_view kSenderLog = "app_lib::capture::pipeline::net_sender";
constexpr std::string_view kChatterLog = "app_lib::capture::pipeline::net_sender::chatter";

struct Harness {
  VirtualClock clock;
  std::shared_ptr<RecordingSocket> socket = std::make_shared<RecordingSocket>(clock);
  NetSender state;
  EventSender tx;
  EventReceiver rx;

  explicit Harness(bool rungs = false, bool srtp = false, bool rtx = true) {
    VideoStream main{wire::make_rtp_stream(socket, kMain, 96, clock), wire::new_h264_packetiser()};
    MainStreamSetup setup{3};
    if (rtx) setup.rtx = wire::RtxConfig{kMainRtx, 100, 97};
    if (srtp) {
      setup.srtp_send = srtp_context(1);
      setup.srtcp_receive = srtp_context(2);
    }
    if (auto ok = configure_main_stream(main, setup); !ok) throw std::logic_error(ok.error());
    std::optional<VideoStream> low, mid;
    if (rungs) {
      low = build_layer_stream(main, kLow, 96, kLowRtx);
      mid = build_layer_stream(main, kMid, 96, kMidRtx);
    }
    state = make_net_sender(std::move(main), std::move(low), std::move(mid),
                            wire::make_delay_estimator(4'000'000), kMain);
    auto [t, r] = vedur::core::channel<RtcpEvent>(kEventChannelCapacity);
    tx = std::move(t);
    rx = std::move(r);
    wire::capture_counters().reset();
  }

  wire::RtpStream& stream(uint8_t layer) {
    for (auto& s : state.streams) {
      if (s.layer == layer) return s.stream;
    }
    throw std::logic_error("no such layer");
  }

  // Sends one single-packet frame on a layer; answers the packet's sequence number.
  uint16_t frame(uint64_t ts, uint8_t layer = 0, uint8_t temporal_id = 0) {
    const uint16_t seq = stream(layer).seq;
    OutgoingFrame f;
    f.packet.data = h264_unit(300, false, static_cast<uint8_t>(ts));
    f.packet.timestamp = ts;
    f.packet.temporal_id = temporal_id;
    f.captured_at = clock.now();
    f.deadline = clock.now() + 100ms;
    f.layer = layer;
    send_frame_packets(state, std::move(f));
    return seq;
  }

  void feedback(std::vector<uint8_t> datagram) { socket->queue_incoming(std::move(datagram)); }
  void tick() { net_sender_tick(state, tx); }

  std::vector<RtcpEvent> events() { return vedur::test::drain_events(rx); }
};

std::vector<uint8_t> nack(uint32_t media, std::initializer_list<uint16_t> lost) {
  std::vector<uint16_t> l(lost);
  return peer_rtcp::generic_nack(kServer, media, l);
}

}  // namespace

TEST(NetSenderTick, KeyframeRequestsNameTheirStream) {
  Harness h(/*rungs=*/true);
  peer_rtcp::FirEntry fir[] = {{kLow, 1}};
  h.feedback(peer_rtcp::compound({peer_rtcp::picture_loss(kServer, kMain),
                                  peer_rtcp::full_intra_request(kServer, fir)}));
  h.feedback(peer_rtcp::picture_loss(kServer, kMid));
  h.tick();
  auto requests = of_kind<KeyframeRequest>(h.events());
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].ssrc, kMain);
  std::vector<uint32_t> rungs = {requests[1].ssrc, requests[2].ssrc};
  std::sort(rungs.begin(), rungs.end());
  EXPECT_EQ(rungs, (std::vector<uint32_t>{kLow, kMid}));
  EXPECT_EQ(wire::capture_counters().pli.load(), 3u);
}

TEST(NetSenderTick, FractionLostIsForwarded) {
  Harness h;
  peer_rtcp::ReportBlock blocks[] = {{.ssrc = 0x77, .fraction_lost = 9},
                                     {.ssrc = kMain, .fraction_lost = 51}};
  h.feedback(peer_rtcp::receiver_report(kServer, blocks));
  h.tick();
  auto lost = of_kind<FractionLost>(h.events());
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].fraction, 51);
}

TEST(NetSenderTick, SrtcpFeedbackIsVerifiedAndFailuresCounted) {
  Harness h(/*rungs=*/false, /*srtp=*/true);
  SrtpPeer server(master_key(2), SrtpPeer::Direction::Outbound);
  auto pli = peer_rtcp::picture_loss(kServer, kMain);
  ASSERT_EQ(server.protect_rtcp(pli), 0);
  auto forged = pli;
  forged.back() ^= 1;
  auto plain = peer_rtcp::picture_loss(kServer, kMain);  // not SRTCP at all
  h.feedback(pli);
  h.feedback(pli);  // replayed
  h.feedback(forged);
  h.feedback(std::vector<uint8_t>(pli.begin(), pli.begin() + 21));
  h.feedback(plain);
  h.tick();
  auto requests = of_kind<KeyframeRequest>(h.events());
  EXPECT_EQ(requests.size(), 1u) << "only the verified datagram counts";
  EXPECT_EQ(wire::capture_counters().srtp_drop.load(), 4u);
}

TEST(NetSenderTick, UnverifiedFeedbackIsRefusedWhileMediaIsEncrypted) {
  // A main stream that encrypts but has no receive context (start_net_sender refuses one; a
  // state built around it still must not act on feedback anybody could have sent).
  Harness h(/*rungs=*/false, /*srtp=*/true);
  h.stream(0).srtcp_rx.reset();
  const uint16_t seq = h.frame(1000);
  h.socket->take();
  h.feedback(peer_rtcp::compound({peer_rtcp::picture_loss(kServer, kMain), nack(kMain, {seq})}));
  h.feedback(nack(kMain, {seq}));
  h.tick();
  EXPECT_TRUE(h.events().empty());
  EXPECT_EQ(wire::capture_counters().srtp_drop.load(), 2u);
  EXPECT_EQ(wire::capture_counters().nack.load(), 0u);
  EXPECT_TRUE(h.socket->take().empty()) << "nothing resent";
}

TEST(NetSenderTick, ThirdNackOfAPacketInvalidatesItsFrameOncePerTwoSeconds) {
  Harness h;
  const uint16_t a = h.frame(1000);
  const uint16_t b = h.frame(2000);
  const uint16_t c = h.frame(2000);  // a second packet of the same frame timestamp
  h.socket->take();

  auto nack_ticks = [&](uint16_t seq, int times) {
    std::vector<Invalidate> seen;
    for (int i = 0; i < times; ++i) {
      h.feedback(nack(kMain, {seq, seq}));  // duplicates in one list count once
      h.tick();
      for (auto& inv : of_kind<Invalidate>(h.events())) seen.push_back(inv);
    }
    return seen;
  };
  EXPECT_TRUE(nack_ticks(b, 2).empty());
  auto third = nack_ticks(b, 1);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].frame_timestamps, std::vector<uint64_t>{2000});
  EXPECT_EQ(wire::capture_counters().nack.load(), 3u);

  EXPECT_TRUE(nack_ticks(c, 3).empty()) << "the same frame within 2 s is not reported again";
  h.clock.advance(2s);
  auto again = nack_ticks(c, 3);
  ASSERT_EQ(again.size(), 1u) << "after 2 s it can be";
  EXPECT_EQ(again[0].frame_timestamps, std::vector<uint64_t>{2000});

  // A packet NACKed twice whose slot then holds a newer packet never invalidates anything.
  nack_ticks(a, 2);
  for (int i = 0; i < 4096; ++i) h.frame(5000);
  EXPECT_TRUE(nack_ticks(a, 3).empty());
}

TEST(NetSenderTick, FullNackCountMapIsClearedFirst) {
  Harness h;
  const uint16_t seq = h.frame(1000);
  const uint64_t packet = h.stream(0).rtx_history[seq & (wire::kRtxHistorySize - 1)].ext_seq;
  h.feedback(nack(kMain, {seq}));
  h.tick();
  h.feedback(nack(kMain, {seq}));
  h.tick();
  ASSERT_EQ(h.state.nack_counts.at(packet), 2);
  for (uint64_t s = 1'000'000; h.state.nack_counts.size() < kNackCountsLimit; ++s) {
    h.state.nack_counts[s] = 1;
  }
  h.feedback(nack(kMain, {seq}));
  h.tick();
  EXPECT_TRUE(of_kind<Invalidate>(h.events()).empty());
  EXPECT_EQ(h.state.nack_counts.size(), 1u);
  EXPECT_EQ(h.state.nack_counts.at(packet), 1);
}

TEST(NetSenderTick, NackCountsBelongToThePacketNotItsSequenceNumber) {
  // A number NACKed twice and repaired; 65,536 packets later another packet carries the same
  // number, and its first NACK must count as its first.
  Harness h;
  const uint16_t seq = h.frame(1000);
  for (int i = 0; i < 2; ++i) {
    h.feedback(nack(kMain, {seq}));
    h.tick();
  }
  for (int i = 0; i < 65'536; ++i) {
    h.frame(2000);
    if (i % 4096 == 0) h.socket->take();
  }
  h.socket->take();
  const auto& slot = h.stream(0).rtx_history[seq & (wire::kRtxHistorySize - 1)];
  ASSERT_EQ(slot.seq, seq);
  ASSERT_EQ(slot.frame_ts, 2000u) << "the number now names a newer packet";
  h.feedback(nack(kMain, {seq}));
  h.tick();
  EXPECT_TRUE(of_kind<Invalidate>(h.events()).empty());
  for (int i = 0; i < 2; ++i) {
    h.feedback(nack(kMain, {seq}));
    h.tick();
  }
  auto third = of_kind<Invalidate>(h.events());
  ASSERT_EQ(third.size(), 1u) << "the new packet's own third NACK";
  EXPECT_EQ(third[0].frame_timestamps, std::vector<uint64_t>{2000});
}

TEST(NetSenderTick, NackedPacketsAreServedOldestFirstAcrossTheWrap) {
  // A budget for two retransmissions and four NACKed packets either side of the wrap: the two
  // oldest, 65534 and 65535, are the ones resent.
  Harness h;
  h.stream(0).seq = 65534;
  std::vector<uint16_t> seqs;
  for (int i = 0; i < 4; ++i) seqs.push_back(h.frame(1000 + i));
  ASSERT_EQ(seqs, (std::vector<uint16_t>{65534, 65535, 0, 1}));
  h.socket->take();
  const size_t copy = h.stream(0).rtx_history[65534 & (wire::kRtxHistorySize - 1)].packet->size() + 2;
  apply_control(h.state, h.tx, SetRtxBudget{0, static_cast<uint32_t>(copy * 2 * 8 + 7)});
  h.feedback(nack(kMain, {0, 1, 65534, 65535}));
  h.tick();
  std::vector<uint16_t> resent;
  for (const auto& s : h.socket->take()) {
    if (s.bytes[1] != 0xC8) resent.push_back(be16(s.bytes, wire::rtp_header_length(s.bytes)));
  }
  EXPECT_EQ(resent, (std::vector<uint16_t>{65534, 65535}));
  EXPECT_EQ(h.state.rtx_dropped_total, 2u);
}

// A receiver may ask for a packet it expects before the packet was sent. Such entries (the
// next numbers, and numbers from before the stream's first packet) are neither resent nor
// counted as loss; once the packet went out, a NACK of it is both.
TEST(NetSenderTick, NacksOfPacketsNotSentYetAreNeitherResentNorCounted) {
  for (uint8_t layer : {0, 1}) {
    SCOPED_TRACE(layer == 0 ? "main stream" : "low rung");
    Harness h(/*rungs=*/true);
    const uint32_t ssrc = layer == 0 ? kMain : kLow;
    const uint32_t rtx_ssrc = layer == 0 ? kMainRtx : kLowRtx;
    h.feedback(nack(ssrc, {h.stream(layer).seq}));
    h.tick();
    EXPECT_EQ(wire::capture_counters().nack.load(), 0u) << "nothing sent yet";
    const uint16_t first = h.frame(1000, layer);
    const uint16_t second = h.frame(1001, layer);
    h.socket->take();
    const uint16_t next = h.stream(layer).seq;
    const auto resent = [&] {
      std::vector<uint16_t> seqs;
      for (const auto& d : h.socket->take()) {
        if (d.bytes[1] != 0xC8 && be32(d.bytes, 8) == rtx_ssrc) {
          seqs.push_back(be16(d.bytes, wire::rtp_header_length(d.bytes)));
        }
      }
      return seqs;
    };
    h.feedback(nack(ssrc, {static_cast<uint16_t>(first - 1), first, next, static_cast<uint16_t>(next + 1),
                           static_cast<uint16_t>(next + 300)}));
    h.tick();
    EXPECT_EQ(resent(), std::vector<uint16_t>{first});
    EXPECT_EQ(wire::capture_counters().nack.load(), 1u) << "only the packet that went out is lost";
    EXPECT_EQ(h.state.nacks_unsent, 5u);  // the one before anything was sent, and four now

    // The packets asked for early go out; asked for again now, they are lost and repaired.
    const uint16_t third = h.frame(1002, layer);
    const uint16_t fourth = h.frame(1003, layer);
    ASSERT_EQ(third, next);
    h.socket->take();
    h.feedback(nack(ssrc, {second, third, fourth}));
    h.tick();
    EXPECT_EQ(resent(), (std::vector<uint16_t>{second, third, fourth}));
    EXPECT_EQ(wire::capture_counters().nack.load(), 4u);
    EXPECT_EQ(h.state.nacks_unsent, 5u);
  }
}

TEST(NetSenderTick, DrainReadsABoundedNumberOfDatagramsPerTick) {
  Harness h;
  std::vector<uint16_t> seqs;
  for (size_t i = 0; i < kMaxRtcpDatagramsPerTick + 8; ++i) seqs.push_back(h.frame(1000 + i));
  for (uint16_t seq : seqs) h.feedback(nack(kMain, {seq}));
  h.tick();
  EXPECT_EQ(wire::capture_counters().nack.load(), kMaxRtcpDatagramsPerTick);
  EXPECT_EQ(h.socket->incoming.size(), 8u) << "the rest wait for the next tick";
  h.tick();
  EXPECT_EQ(wire::capture_counters().nack.load(), kMaxRtcpDatagramsPerTick + 8);
  EXPECT_TRUE(h.socket->incoming.empty());
}

TEST(NetSenderTick, NackedPacketsGoBackOverRtxOnTheirOwnStream) {
  Harness h(/*rungs=*/true);
  const uint16_t m = h.frame(1000, 0);
  const uint16_t l = h.frame(1000, 1);
  h.socket->take();
  h.feedback(peer_rtcp::compound({nack(kMain, {m}), nack(kLow, {l}), nack(0x4242, {m})}));
  h.tick();
  std::map<uint32_t, uint16_t> rtx;  // RTX SSRC -> original sequence number
  for (const auto& s : h.socket->take()) {
    if (s.bytes[1] == 0xC8) continue;
    rtx[be32(s.bytes, 8)] = be16(s.bytes, wire::rtp_header_length(s.bytes));
  }
  EXPECT_EQ(rtx.size(), 2u);
  EXPECT_EQ(rtx.at(kMainRtx), m);
  EXPECT_EQ(rtx.at(kLowRtx), l);
  EXPECT_EQ(wire::capture_counters().nack.load(), 2u) << "an unknown SSRC's NACK joins main's";
  EXPECT_GT(wire::capture_counters().rtx_bytes.load(), 600u);
}

TEST(NetSenderTick, RefusedRetransmissionsAreLoggedAtCountsPassingMultiplesOf512) {
  Harness h(/*rungs=*/false, /*srtp=*/true, /*rtx=*/false);
  std::vector<uint16_t> sent;
  for (int i = 0; i < 1200; ++i) sent.push_back(h.frame(1000 + i));
  h.socket->take();
  vedur::test::LogCapture log;
  SrtpPeer server(master_key(2), SrtpPeer::Direction::Outbound);
  for (int tick = 0; tick < 4; ++tick) {
    const std::vector<uint16_t> lost(sent.begin() + tick * 300, sent.begin() + (tick + 1) * 300);
    auto datagram = peer_rtcp::generic_nack(kServer, kMain, lost);
    ASSERT_EQ(server.protect_rtcp(datagram), 0);
    h.feedback(datagram);
    h.tick();
  }
  EXPECT_EQ(h.state.rtx_dropped_total, 1200u);
  std::vector<std::string> expected;
  for (int total : {300, 600, 1200}) {
    expected.push_back(fmt::format(
        "[NativeCapture] RTX budget exceeded — dropped 300 NACKed seq(s) this poll ({} total); "
        "receiver re-NACKs what it still needs",
        total));
  }
  EXPECT_EQ(log.messages(kSenderLog), expected);
}

TEST(NetSenderTick, UnreadEventsAreDroppedAndCounted) {
  Harness h;
  vedur::test::LogCapture log;
  for (int i = 0; i < 256 + 1024; ++i) forward_rtcp_event(h.state, h.tx, Estimate{uint32_t(i)});
  EXPECT_EQ(h.state.events_dropped, 1024u);
  EXPECT_EQ(log.messages(kSenderLog),
            (std::vector<std::string>{
                "[NativeCapture] control side not draining RTCP events (1 dropped)",
                "[NativeCapture] control side not draining RTCP events (512 dropped)",
                "[NativeCapture] control side not draining RTCP events (1024 dropped)"}));
  auto queued = h.events();
  ASSERT_EQ(queued.size(), 256u);
  EXPECT_EQ(std::get<Estimate>(queued.back()).bps, 255u) << "the first 256 were kept";
}

TEST(NetSenderTick, StatisticsLineCadence) {
  Harness h;
  vedur::test::LogCapture log;
  h.clock.advance(1999ms);
  h.tick();
  EXPECT_TRUE(log.messages(kChatterLog).empty());
  h.clock.advance(1ms);
  h.tick();
  ASSERT_EQ(log.messages(kChatterLog).size(), 1u);
  EXPECT_EQ(log.messages(kChatterLog)[0], "[NetSender] tx 0 frames / 0 kbps over 2s, last frame 2000ms ago");

  // While frames flow, every 10 s.
  h.state.window_frames = 600;
  h.state.window_bytes = 1'250'000;
  h.clock.advance(9s);
  h.tick();
  EXPECT_EQ(log.messages(kChatterLog).size(), 1u);
  h.state.last_frame_at = h.clock.now() - 15ms;
  h.clock.advance(1s);
  h.tick();
  ASSERT_EQ(log.messages(kChatterLog).size(), 2u);
  EXPECT_EQ(log.messages(kChatterLog)[1], "[NetSender] tx 600 frames / 1000 kbps over 10s, last frame 1015ms ago");
  EXPECT_EQ(h.state.window_frames, 0u);
  EXPECT_EQ(h.state.window_bytes, 0u);
}

TEST(NetSenderTick, SenderReportsOnlyForStreamsThatCarriedFrames) {
  Harness h(/*rungs=*/true);
  h.frame(1000, 1);  // the low rung's first report goes out with its first frame
  h.socket->take();
  h.clock.advance(2s);
  h.tick();
  auto sent = h.socket->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes[1], 0xC8);
  EXPECT_EQ(be32(sent[0].bytes, 4), kLow);
  h.tick();
  EXPECT_TRUE(h.socket->take().empty()) << "not twice within 2 s";
}

TEST(NetSenderControl, PacingRateAppliesToEveryStream) {
  struct Case {
    uint32_t bps;
    double rate_bytes;
    double burst;
  } cases[] = {{0, 0.25, 0.01}, {1'000'000, 312'500.0, 12'500.0}, {8'000'000, 2'500'000.0, 63'000.0}};
  for (const auto& c : cases) {
    Harness h(/*rungs=*/true);
    apply_control(h.state, h.tx, SetPacingRate{c.bps});
    for (const auto& slot : h.state.streams) {
      EXPECT_EQ(slot.stream.rate_bps, std::max<uint32_t>(c.bps, 1)) << c.bps;
      EXPECT_DOUBLE_EQ(slot.stream.rate_bytes, c.rate_bytes) << c.bps;
      EXPECT_DOUBLE_EQ(slot.stream.burst, c.burst) << c.bps;
      EXPECT_DOUBLE_EQ(slot.stream.tokens, c.burst) << "a full bucket is cut to the new burst";
    }
  }
}

TEST(NetSenderControl, RtxBudgetGoesToTheLayersStreamOnly) {
  Harness h(/*rungs=*/true);
  apply_control(h.state, h.tx, SetRtxBudget{1, 300'000});
  EXPECT_EQ(h.stream(1).rtx_budget_bps, 300'000u);
  EXPECT_EQ(h.stream(0).rtx_budget_bps, 0u);
  EXPECT_EQ(h.stream(2).rtx_budget_bps, 0u);

  Harness single;
  apply_control(single.state, single.tx, SetRtxBudget{2, 300'000});
  EXPECT_EQ(single.stream(0).rtx_budget_bps, 0u) << "a layer without a stream changes nothing";
}

TEST(NetSenderControl, RtxBudgetLimitsRetransmissionsPerSecond) {
  Harness h;
  apply_control(h.state, h.tx, SetRtxBudget{0, 100'000});  // 12,500 bytes per second
  std::vector<uint16_t> seqs;
  for (int i = 0; i < 60; ++i) seqs.push_back(h.frame(1000 + i));
  h.socket->take();
  auto resend_all = [&] {
    h.feedback(peer_rtcp::generic_nack(kServer, kMain, seqs));
    h.tick();
    size_t bytes = 0;
    for (const auto& s : h.socket->take()) {
      if (s.bytes[1] != 0xC8) bytes += s.bytes.size();
    }
    return bytes;
  };
  const size_t first = resend_all();
  EXPECT_LE(first * 8, 100'000u);
  EXPECT_GT(first * 8, 100'000u - 8 * 400) << "the budget is used up";
  h.clock.advance(500ms);
  EXPECT_EQ(resend_all(), 0u) << "the rest of the second sends nothing";
  h.clock.advance(500ms);
  EXPECT_EQ(resend_all(), first) << "a new window";
}
