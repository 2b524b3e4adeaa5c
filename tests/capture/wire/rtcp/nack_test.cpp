// Serving NACK lists from a stream's retransmission history.

#include <gtest/gtest.h>

#include "capture/wire/counters.h"
#include "capture/wire/rtcp.h"
#include "capture/wire/rtp.h"
#include "support/bytes.h"
#include "support/recording_socket.h"
#include "support/srtp_keys.h"

using namespace vedur::capture::wire;
using namespace std::chrono_literals;
using vedur::core::VirtualClock;
using vedur::test::be16;
using vedur::test::be32;
using vedur::test::RecordingSocket;

namespace {

constexpr uint32_t kRtxSsrc = 0x0E0F1011;

struct Fixture {
  VirtualClock clock;
  std::shared_ptr<RecordingSocket> socket = std::make_shared<RecordingSocket>(clock);
  RtpStream stream = make_rtp_stream(socket, 0x0A0B0C0D, 96, clock);

  explicit Fixture(bool rtx = true) {
    stream.seq = 65530;
    if (rtx) stream.rtx = RtxConfig{kRtxSsrc, 100, 97};
  }

  // Sends one packet of `payload` bytes for a frame of temporal layer `layer`; answers its seq.
  uint16_t send(uint8_t layer, size_t payload = 100) {
    stream.priority = layer;
    stream.frame_ts = 1000 + layer;
    std::vector<uint8_t> p;
    const uint16_t seq = stream.seq;
    write_rtp_header(stream, p, false, 9000);
    p.resize(p.size() + payload, 0x5A);
    send_rtp_packet(stream, p);
    return seq;
  }

  void use_srtp() {
    auto ctx = vedur::test::srtp_context();
    ASSERT_TRUE(ctx);
    stream.srtp = ctx;
    stream.srtp_state = SrtpSendState::for_ssrc(stream.ssrc);
    if (stream.rtx) stream.rtx_srtp_state = SrtpSendState::for_ssrc(stream.rtx->rtx_ssrc);
  }

  // The original sequence numbers of the retransmissions sent since the last call.
  std::vector<uint16_t> resent() {
    std::vector<uint16_t> osn;
    for (const auto& d : socket->take()) {
      EXPECT_EQ(be32(d.bytes, 8), kRtxSsrc);
      osn.push_back(be16(d.bytes, 12));  // no extensions: the OSN follows the 12-byte header
    }
    return osn;
  }
};

}  // namespace

TEST(HandleNack, ResendsBaseLayerFirstKeepingOrderWithinALayer) {
  struct Case {
    const char* name;
    std::vector<uint8_t> layers;   // temporal layer of each packet sent, from seq 65530 on
    std::vector<uint16_t> nacks;   // as the net sender passes them: ascending, unique
    std::vector<uint16_t> expect;  // resend order
  };
  const Case cases[] = {
      {"layers 2, 0, 1", {2, 0, 1}, {65530, 65531, 65532}, {65531, 65532, 65530}},
      {"ascending within a layer across the wrap", {1, 0, 1, 0, 1, 0, 2, 0},
       {0, 1, 65530, 65531, 65532, 65533, 65534, 65535}, {1, 65531, 65533, 65535, 65530, 65532, 65534, 0}},
      {"one entry", {2}, {65530}, {65530}},
      {"not in the history is skipped", {0, 0}, {7, 65530, 65531}, {65530, 65531}},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (uint8_t layer : c.layers) f.send(layer);
    f.socket->take();
    NackOutcome out = handle_nack(f.stream, c.nacks);
    EXPECT_EQ(f.resent(), c.expect) << c.name;
    EXPECT_EQ(out.rtx_sent, c.expect.size()) << c.name;
    EXPECT_EQ(out.rtx_dropped, 0u) << c.name;
    // Each copy is the 112-byte original plus the 2-byte original sequence number.
    EXPECT_EQ(out.rtx_bytes, 114u * c.expect.size()) << c.name;
  }
}

TEST(HandleNack, OverwrittenHistorySlotsAreIgnored) {
  Fixture f;
  const uint16_t first = f.send(0);
  for (int i = 0; i < 4096; ++i) f.send(0);  // the slot of `first` now holds first + 4096
  f.socket->take();
  const uint16_t nacks[] = {first};
  EXPECT_EQ(handle_nack(f.stream, nacks), (NackOutcome{0, 0, 0}));
  EXPECT_TRUE(f.socket->take().empty());
}

TEST(HandleNack, BudgetStopsRetransmissionsForTheRestOfTheSecond) {
  Fixture f;
  f.stream.seq = 0;
  // 200 packets of 1000 bytes: 1012 with the header, 1014 as RTX copies.
  std::vector<uint16_t> all;
  for (int i = 0; i < 200; ++i) all.push_back(f.send(0, 1000));
  f.socket->take();
  f.stream.rtx_budget_bps = 1'000'000;  // 125,000 bytes a second
  f.stream.rtx_window_start = f.clock.now();

  const uint64_t before = vedur::capture::wire::capture_counters().rtx_pkts.load();
  NackOutcome out = handle_nack(f.stream, all);
  EXPECT_EQ(out.rtx_sent, 123u);  // 123 x 1014 = 124,722; one more would pass 125,000
  EXPECT_EQ(out.rtx_dropped, 77u);
  EXPECT_EQ(out.rtx_bytes, 123u * 1014);
  EXPECT_EQ(vedur::capture::wire::capture_counters().rtx_pkts.load() - before, 123u);

  // Later in the same second: nothing fits.
  f.clock.advance(500ms);
  const uint16_t one[] = {all[150]};
  EXPECT_EQ(handle_nack(f.stream, one), (NackOutcome{0, 0, 1}));
  // A new second opens a new window.
  f.clock.advance(600ms);
  f.socket->take();
  EXPECT_EQ(handle_nack(f.stream, one), (NackOutcome{1014, 1, 0}));
  EXPECT_EQ(f.resent(), std::vector<uint16_t>{all[150]});

  // A budget of 0 is unlimited.
  f.stream.rtx_budget_bps = 0;
  EXPECT_EQ(handle_nack(f.stream, all).rtx_sent, 200u);
}

TEST(HandleNack, SrtpWithoutRtxRefusesAndCountsOnce) {
  Fixture f(/*rtx=*/false);
  f.use_srtp();
  std::vector<uint16_t> nacks;
  for (int i = 0; i < 5; ++i) nacks.push_back(f.send(0));
  f.socket->take();
  const uint64_t failures = srtp_failure_count();
  EXPECT_EQ(handle_nack(f.stream, nacks), (NackOutcome{0, 0, 5}));
  EXPECT_EQ(srtp_failure_count(), failures + 1);
  EXPECT_TRUE(f.socket->take().empty());
  // An empty list (every tick calls with one) is no refusal.
  EXPECT_EQ(handle_nack(f.stream, {}), (NackOutcome{0, 0, 0}));
  EXPECT_EQ(srtp_failure_count(), failures + 1);
}

TEST(HandleNack, BudgetCountsTheWireSize) {
  // Under SRTP with RTX a copy costs its stored length + 10 (tag) + 2 (original number).
  Fixture f;
  f.use_srtp();
  f.stream.seq = 0;
  std::vector<uint16_t> all;
  for (int i = 0; i < 3; ++i) all.push_back(f.send(0, 88));  // 100 bytes stored
  f.socket->take();
  f.stream.rtx_budget_bps = 224 * 8;  // two copies of 112 bytes
  f.stream.rtx_window_start = f.clock.now();
  NackOutcome out = handle_nack(f.stream, all);
  EXPECT_EQ(out, (NackOutcome{224, 2, 1}));
  for (const auto& d : f.socket->take()) EXPECT_EQ(d.bytes.size(), 112u);
}

TEST(HandleNack, SameSsrcResendWithoutSrtp) {
  Fixture f(/*rtx=*/false);
  const uint16_t seq = f.send(0);
  auto original = f.socket->take().at(0).bytes;
  f.stream.frame_wait = 40ms;  // left from the frame: retransmissions get their own allowance
  const uint16_t nacks[] = {seq};
  EXPECT_EQ(handle_nack(f.stream, nacks), (NackOutcome{original.size(), 1, 0}));
  EXPECT_EQ(f.socket->take().at(0).bytes, original);
  EXPECT_LT(f.stream.frame_wait, 40ms);
}
