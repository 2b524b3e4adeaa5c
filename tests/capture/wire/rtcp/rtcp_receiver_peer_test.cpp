// The parser reads what an independent receiver answers to a stream of RTP packets.

#include <gtest/gtest.h>

#include <algorithm>

#include "capture/wire/rtcp.h"
#include "rtcp_feedback_receiver.h"

using namespace vedur::capture::wire;
namespace peer = vedur_peers::rtcp;

namespace {

constexpr uint32_t kPeerMain = 0x0A0B0C0D;
constexpr uint32_t kRtx = 0x0E0F1011;

// An RTP packet with a two-byte-form header extension carrying the transport-wide number
// (id 3) first, as the sender writes it, and a small payload.
std::vector<uint8_t> rtp(uint32_t ssrc, uint16_t seq, uint32_t ts, uint16_t twcc,
                         const std::vector<uint8_t>& payload = {1, 2, 3, 4}) {
  std::vector<uint8_t> p;
  auto put = [&](uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) p.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(0x9060, 2);
  put(seq, 2);
  put(ts, 4);
  put(ssrc, 4);
  put(0x10000001, 4);
  put(0x0302, 2);
  put(twcc, 2);
  for (uint8_t b : payload) p.push_back(b);
  return p;
}

RtcpFeedback parse_all(const std::vector<peer::Bytes>& datagrams) {
  RtcpFeedback fb;
  for (const auto& d : datagrams) parse_rtcp_compound(d, fb, kPeerMain);
  return fb;
}

}  // namespace

TEST(RtcpReceiverPeer, LossesBecomeNacksReportsAndFeedback) {
  peer::FeedbackReceiverConfig cfg;
  cfg.media_ssrc = kPeerMain;
  cfg.rtx_ssrc = kRtx;
  cfg.twcc_ext_id = 3;
  peer::FeedbackReceiver rx(cfg);

  // Media 65530..65545 (wrapping), transport-wide 100..115, packets 65533, 0 and 1 lost.
  int64_t t = 1'000'000;
  std::vector<uint16_t> lost = {65533, 0, 1};
  std::vector<TwccArrival> expect_twcc;
  for (uint16_t i = 0; i < 16; ++i) {
    const uint16_t seq = static_cast<uint16_t>(65530 + i);
    const bool drop = std::find(lost.begin(), lost.end(), seq) != lost.end();
    if (!drop) {
      ASSERT_TRUE(rx.on_datagram(rtp(kPeerMain, seq, 3000 * i, 100 + i), t + 1000 * i));
    }
  }
  RtcpFeedback fb = parse_all(rx.poll(t + 20'000));
  EXPECT_EQ(fb.nacks, lost);
  // 3 of 16 lost: fraction 3 x 256 / 16 = 48.
  EXPECT_EQ(fb.fraction_lost, 48);
  ASSERT_EQ(fb.twcc.size(), 16u);
  for (uint16_t i = 0; i < 16; ++i) {
    const bool drop = i == 3 || i == 6 || i == 7;
    EXPECT_EQ(fb.twcc[i].twcc_seq, 100 + i);
    EXPECT_EQ(fb.twcc[i].received, !drop) << i;
    if (!drop) {
      EXPECT_EQ(fb.twcc[i].arrival_us, t + 1000 * i) << i;
    }
  }

  // Too early to ask again; one retransmission (RFC 4588: the original number first) repairs 0.
  EXPECT_TRUE(parse_all(rx.poll(t + 30'000)).nacks.empty());
  ASSERT_TRUE(rx.on_datagram(rtp(kRtx, 7, 0, 116, {0x00, 0x00, 9, 9}), t + 40'000));
  EXPECT_EQ(rx.stats().recovered, 1u);
  fb = parse_all(rx.poll(t + 70'000));
  EXPECT_EQ(fb.nacks, (std::vector<uint16_t>{65533, 1}));
  ASSERT_EQ(fb.twcc.size(), 1u);
  EXPECT_EQ(fb.twcc[0].twcc_seq, 116);
  EXPECT_FALSE(fb.fraction_lost);  // the next report is a second away

  // Something that is not our RTP is refused.
  EXPECT_FALSE(rx.on_datagram(rtp(0x12345678, 1, 0, 1), t));
  EXPECT_FALSE(rx.on_datagram(std::vector<uint8_t>{0x80, 0xC8, 0, 0}, t));
}

TEST(RtcpReceiverPeer, LongGapsSplitTheFeedback) {
  peer::FeedbackReceiverConfig cfg;
  cfg.media_ssrc = kPeerMain;
  cfg.twcc_ext_id = 3;
  cfg.send_nacks = false;
  peer::FeedbackReceiver rx(cfg);
  // 10 s between two arrivals does not fit a 16-bit delta of 250 us: two feedback packets.
  ASSERT_TRUE(rx.on_datagram(rtp(kPeerMain, 1, 0, 65535), 0));
  ASSERT_TRUE(rx.on_datagram(rtp(kPeerMain, 2, 0, 1), 10'000'000));
  auto datagrams = rx.poll(10'000'000);
  EXPECT_EQ(rx.stats().feedback_packets, 2u);
  RtcpFeedback fb = parse_all(datagrams);
  const std::vector<TwccArrival> expect = {{true, 0, 65535}, {false, 10'000'000 - 10'000'000 % 64'000, 0},
                                           {true, 10'000'000, 1}};
  EXPECT_EQ(fb.twcc, expect);
}
