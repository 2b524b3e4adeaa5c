// The compound RTCP parser on hand-made fixtures (written from the RFCs), on bytes made by the
// independent writer peer, and on random and mutated input.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "capture/wire/rtcp.h"
#include "rtcp_writer.h"
#include "support/bytes.h"

using namespace vedur::capture::wire;
using vedur::test::hex;
namespace peer = vedur_peers::rtcp;

namespace {

constexpr uint32_t kMain = 0x11223344;
constexpr uint32_t kLow = 0x55667788;
constexpr uint32_t kMid = 0x99AABBCC;

// A feedback record as the net sender prepares it: one entry per rung.
RtcpFeedback fresh() {
  RtcpFeedback fb;
  fb.rung_feedback.push_back({{}, kLow, false});
  fb.rung_feedback.push_back({{}, kMid, false});
  return fb;
}

// Parses from an allocation of exactly the datagram's size, so that the sanitizer sees any
// read past its end.
RtcpFeedback parse(const std::vector<uint8_t>& bytes, RtcpFeedback fb = fresh()) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() ? bytes.size() : 1]);
  std::copy(bytes.begin(), bytes.end(), exact.get());
  parse_rtcp_compound({exact.get(), bytes.size()}, fb, kMain);
  return fb;
}

// 24-byte report block for `ssrc` with the given fraction lost.
std::string block(const char* ssrc, const char* fraction) {
  return std::string(ssrc) + fraction + "000001 00000064 00000000 00000000 00000000";
}

}  // namespace

namespace vedur::capture::wire {
void PrintTo(const TwccArrival& a, std::ostream* os) {
  *os << "{" << (a.received ? "received" : "lost") << " " << a.arrival_us << "us #" << a.twcc_seq
      << "}";
}
}  // namespace vedur::capture::wire

TEST(RtcpParse, ReceiverAndSenderReportsGiveFractionLost) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<uint8_t> before;  // fraction already found earlier in the poll
    std::optional<uint8_t> expect;
  };
  const Case cases[] = {
      {"rr second block is ours",
       "82c9000d aaaaaaaa" + block("01020304", "10") + block("11223344", "40"), {}, 0x40},
      {"rr one foreign block, nothing earlier", "81c90007 aaaaaaaa" + block("01020304", "10"), {},
       0x10},
      {"rr one foreign block keeps an earlier value", "81c90007 aaaaaaaa" + block("01020304", "10"),
       0x33, 0x33},
      {"rr block for us replaces an earlier value", "81c90007 aaaaaaaa" + block("11223344", "05"),
       0x33, 0x05},
      {"rr with count 0 reports nothing", "80c90001 aaaaaaaa", {}, {}},
      {"rr shorter than one block is skipped",
       "81c90006 aaaaaaaa 11223344 05000001 00000064 00000000 00000000", {}, {}},
      {"rr count larger than its blocks reads what is there",
       "9fc90007 aaaaaaaa" + block("11223344", "07"), {}, 0x07},
      {"sr with blocks",
       "82c8000c aaaaaaaa 00000001 00000002 00000003 00000004 00000005" + block("01020304", "20") +
           "",
       {}, 0x20},
      {"sr blocks start after the sender info",
       "82c80012 aaaaaaaa 11223344 00000002 00000003 00000004 00000005" + block("01020304", "20") +
           block("11223344", "60"),
       {}, 0x60},
      {"sr without blocks", "80c80006 aaaaaaaa 00000001 00000002 00000003 00000004 00000005", {},
       {}},
  };
  for (const auto& c : cases) {
    RtcpFeedback fb = fresh();
    fb.fraction_lost = c.before;
    EXPECT_EQ(parse(hex(c.bytes), fb).fraction_lost, c.expect) << c.name;
  }
}

TEST(RtcpParse, GenericNackListsGoToTheirStream) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<uint16_t> main, low, mid;
  };
  const Case cases[] = {
      {"pid and bitmask, wrapping", "81cd0003 aaaaaaaa 11223344 ffff0003", {65535, 0, 1}, {}, {}},
      {"every bit of the mask", "81cd0003 aaaaaaaa 11223344 0010ffff",
       {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32}, {}, {}},
      {"two entries in order", "81cd0004 aaaaaaaa 11223344 00640000 00c80001",
       {100, 200, 201}, {}, {}},
      {"rung ssrc", "81cd0003 aaaaaaaa 55667788 00070000", {}, {7}, {}},
      {"mid rung ssrc", "81cd0003 aaaaaaaa 99aabbcc 00090000", {}, {}, {9}},
      {"unknown ssrc goes to the main list", "81cd0003 aaaaaaaa deadbeef 00050000", {5}, {}, {}},
      {"no fci entries", "81cd0002 aaaaaaaa 11223344", {}, {}, {}},
      {"too short to name the media", "81cd0001 aaaaaaaa", {}, {}, {}},
  };
  for (const auto& c : cases) {
    RtcpFeedback fb = parse(hex(c.bytes));
    EXPECT_EQ(fb.nacks, c.main) << c.name;
    EXPECT_EQ(fb.rung_feedback[0].nacks, c.low) << c.name;
    EXPECT_EQ(fb.rung_feedback[1].nacks, c.mid) << c.name;
  }
}

TEST(RtcpParse, TransportWideFeedback) {
  using A = TwccArrival;
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<TwccArrival> expect;
  };
  // Reference time 16 x 64 ms = 1,024,000 us.
  const Case cases[] = {
      {"run-length chunk of small deltas", "afcd0006 aaaaaaaa 11223344 0064 0003 000010 00 2003 040404 000003",
       {A{true, 1'025'000, 100}, A{true, 1'026'000, 101}, A{true, 1'027'000, 102}}},
      {"two-bit status vector, count stops at 7", "8fcd0005 aaaaaaaa 11223344 0064 0007 000010 00 d400 0804",
       {A{true, 1'026'000, 100}, A{true, 1'027'000, 101}, A{false, 1'027'000, 102},
        A{false, 1'027'000, 103}, A{false, 1'027'000, 104}, A{false, 1'027'000, 105},
        A{false, 1'027'000, 106}}},
      {"two-bit vector, count cuts it short", "8fcd0005 aaaaaaaa 11223344 0064 0003 000010 00 d400 0804",
       {A{true, 1'026'000, 100}, A{true, 1'027'000, 101}, A{false, 1'027'000, 102}}},
      {"one-bit status vector", "8fcd0005 aaaaaaaa 11223344 0001 0004 000000 00 a800 0101",
       {A{true, 250, 1}, A{false, 250, 2}, A{true, 500, 3}, A{false, 500, 4}}},
      {"large and negative deltas", "afcd0006 aaaaaaaa 11223344 0000 0002 000001 00 4002 1000 fc00 0002",
       {A{true, 64'000 + 4096 * 250, 0}, A{true, 64'000 + 4096 * 250 - 1024 * 250, 1}}},
      {"negative reference time", "8fcd0005 aaaaaaaa 11223344 0000 0001 ffffff 00 2001 04000000",
       {A{true, -64'000 + 1000, 0}}},
      {"sequence numbers wrap", "afcd0006 aaaaaaaa 11223344 fffe 0003 000000 00 2003 010101 000003",
       {A{true, 250, 65534}, A{true, 500, 65535}, A{true, 750, 0}}},
      {"deltas run out", "8fcd0005 aaaaaaaa 11223344 0064 0003 000000 00 2003 0101",
       {A{true, 250, 100}, A{true, 500, 101}}},
      {"lost packets need no delta", "8fcd0005 aaaaaaaa 11223344 0064 0004 000000 00 0004 00000000",
       {A{false, 0, 100}, A{false, 0, 101}, A{false, 0, 102}, A{false, 0, 103}}},
      {"chunks run past the end", "8fcd0004 aaaaaaaa 11223344 0064 0064 000000 00",
       {}},
      // With a count above what the chunks hold, the delta bytes are read as chunks.
      {"status count above the chunks", "8fcd0005 aaaaaaaa 11223344 0064 0064 000000 00 2002 0101",
       {}},
      {"too short for the header", "8fcd0003 aaaaaaaa 11223344 0064 0003", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(hex(c.bytes)).twcc, c.expect) << c.name;
  }
}

TEST(RtcpParse, KeyframeRequestsFindTheirStream) {
  struct Case {
    const char* name;
    std::string bytes;
    bool main, low, mid;
  };
  const Case cases[] = {
      {"pli for us", "81ce0002 aaaaaaaa 11223344", true, false, false},
      {"pli for a rung", "81ce0002 aaaaaaaa 55667788", false, true, false},
      {"pli for an unknown ssrc", "81ce0002 aaaaaaaa 01010101", true, false, false},
      {"pli without a media ssrc", "81ce0001 aaaaaaaa", true, false, false},
      {"fir names its target in the fci", "84ce0004 aaaaaaaa 00000000 99aabbcc 01000000", false,
       false, true},
      {"fir ignores the media field", "84ce0004 aaaaaaaa 55667788 11223344 01000000", true, false,
       false},
      {"fir with several targets", "84ce0006 aaaaaaaa 00000000 55667788 01000000 11223344 02000000",
       true, true, false},
      {"fir without entries falls back to the media field", "84ce0002 aaaaaaaa 55667788", false,
       true, false},
      {"other payload feedback is ignored", "8fce0002 aaaaaaaa 11223344", false, false, false},
  };
  for (const auto& c : cases) {
    RtcpFeedback fb = parse(hex(c.bytes));
    EXPECT_EQ(fb.keyframe_requested, c.main) << c.name;
    EXPECT_EQ(fb.rung_feedback[0].keyframe_requested, c.low) << c.name;
    EXPECT_EQ(fb.rung_feedback[1].keyframe_requested, c.mid) << c.name;
  }
}

TEST(RtcpParse, WalkStopsAtBrokenPackets) {
  const std::string pli = "81ce0002 aaaaaaaa 11223344";
  const std::string nack = "81cd0003 aaaaaaaa 11223344 00070000";
  struct Case {
    const char* name;
    std::string bytes;
    bool keyframe;
    std::vector<uint16_t> nacks;
  };
  const Case cases[] = {
      {"empty datagram", "", false, {}},
      {"three bytes", "81ce00", false, {}},
      {"rr then a zero byte 0", "80c90001 aaaaaaaa 00" + nack, false, {}},
      {"version 1 stops the walk", pli + "41cd0003 aaaaaaaa 11223344 00070000", true, {}},
      {"version 3 stops the walk", "c1ce0002 aaaaaaaa 11223344" + nack, false, {}},
      {"length past the datagram", pli + "81cd0009 aaaaaaaa 11223344 00070000", true, {}},
      {"length of 0xffff", "81cdffff aaaaaaaa 11223344 00070000", false, {}},
      {"unknown packet types are skipped", "80cc0001 aaaaaaaa" + nack + pli, true, {7}},
      {"zero-length packets are walked over", "80c90000 80c90000" + nack, false, {7}},
      {"trailing bytes after the last packet", nack + "81", false, {7}},
  };
  for (const auto& c : cases) {
    RtcpFeedback fb = parse(hex(c.bytes));
    EXPECT_EQ(fb.keyframe_requested, c.keyframe) << c.name;
    EXPECT_EQ(fb.nacks, c.nacks) << c.name;
    EXPECT_FALSE(fb.fraction_lost) << c.name;
  }
}

TEST(RtcpParse, HugeTransportWideCountStaysBounded) {
  // A status count of 65535 and run-length chunks of 8191 "not received" (40,964 symbols): the
  // walk yields no more than the send history holds, all without deltas, from the base on.
  std::string bytes = "8fcd0007 aaaaaaaa 11223344 fff0 ffff 000000 00";
  for (int i = 0; i < 4; ++i) bytes += "1fff";
  bytes += "7fff ffff";  // a run of "reserved", then a two-bit vector of them
  RtcpFeedback fb = parse(hex(bytes));
  ASSERT_EQ(fb.twcc.size(), kMaxTwccArrivalsPerDatagram);
  ASSERT_EQ(kMaxTwccArrivalsPerDatagram, 8192u);
  for (const auto& a : fb.twcc) ASSERT_FALSE(a.received);
  EXPECT_EQ(fb.twcc.front().twcc_seq, 0xfff0);
  EXPECT_EQ(fb.twcc.back().twcc_seq, static_cast<uint16_t>(0xfff0 + 8192 - 1));
}

TEST(RtcpParse, DatagramFullOfHugeTransportWideFeedbackAddsAtMostTheHistorySize) {
  // 41 feedback packets of 36 bytes in one 1,476-byte datagram, each describing 65,528 packets
  // with eight run-length chunks of "not received": 2.7 million arrivals if taken at their word.
  std::string lost = "8fcd0008 aaaaaaaa 11223344 0000 fff8 000000 00";
  for (int i = 0; i < 8; ++i) lost += "1fff";
  std::string bytes;
  for (int i = 0; i < 41; ++i) bytes += lost;
  ASSERT_EQ(hex(bytes).size(), 1476u);
  RtcpFeedback fb = parse(hex(bytes));
  ASSERT_EQ(fb.twcc.size(), kMaxTwccArrivalsPerDatagram);
  EXPECT_EQ(fb.twcc.back().twcc_seq, 8191);

  // A second datagram in the same poll has its own allowance.
  parse_rtcp_compound(hex(bytes), fb, kMain);
  EXPECT_EQ(fb.twcc.size(), 2 * kMaxTwccArrivalsPerDatagram);
}

// --- bytes from the independent writer peer ---------------------------------------------------

TEST(RtcpParse, ReadsWriterCompound) {
  const peer::ReportBlock blocks[] = {{0x01020304, 9, 3, 1000, 0, 0, 0},
                                      {kMain, 77, -1, 2000, 5, 6, 7}};
  const uint16_t lost[] = {10, 12, 26, 27, 400};
  const uint16_t lost_low[] = {65535, 0};
  const peer::FirEntry fir[] = {{kMid, 3}};
  peer::TransportFeedback twcc(0xaaaaaaaa, kMain, 65534, 5'000'000, 1);
  ASSERT_TRUE(twcc.add_received(65534, 5'000'100));
  ASSERT_TRUE(twcc.add_received(1, 5'090'000));    // 65535 and 0 lost; a large delta
  ASSERT_TRUE(twcc.add_received(2, 5'089'000));    // arrives earlier: negative delta
  auto datagram = peer::compound({peer::receiver_report(0xaaaaaaaa, blocks),
                                  peer::generic_nack(0xaaaaaaaa, kMain, lost),
                                  peer::generic_nack(0xaaaaaaaa, kLow, lost_low),
                                  peer::picture_loss(0xaaaaaaaa, kLow),
                                  peer::full_intra_request(0xaaaaaaaa, fir), twcc.build()});
  RtcpFeedback fb = parse(datagram);
  EXPECT_EQ(fb.fraction_lost, 77);
  EXPECT_EQ(fb.nacks, (std::vector<uint16_t>{10, 12, 26, 27, 400}));
  EXPECT_EQ(fb.rung_feedback[0].nacks, (std::vector<uint16_t>{65535, 0}));
  EXPECT_TRUE(fb.rung_feedback[0].keyframe_requested);
  EXPECT_TRUE(fb.rung_feedback[1].keyframe_requested);
  EXPECT_FALSE(fb.keyframe_requested);
  // 5,000,000 us lies in the 64 ms slot starting at 4,992,000; times come back in 250 us steps.
  const std::vector<TwccArrival> expect = {{true, 5'000'000, 65534},
                                           {false, 5'000'000, 65535},
                                           {false, 5'000'000, 0},
                                           {true, 5'090'000, 1},
                                           {true, 5'089'000, 2}};
  EXPECT_EQ(fb.twcc, expect);
}

TEST(RtcpParse, WriterTransportFeedbackRoundTrips) {
  // Random arrival patterns (losses, bursts, reordering, long gaps) through every chunk kind.
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 200; ++round) {
    const uint16_t base = static_cast<uint16_t>(rng());
    int64_t t = static_cast<int64_t>(rng() % 2'000'000'000) - 1'000'000'000;
    peer::TransportFeedback w(1, kMain, base, t, static_cast<uint8_t>(round));
    std::vector<TwccArrival> expect;
    const int64_t ref = (t >= 0 ? t / 64'000 : (t - 63'999) / 64'000) * 64'000;
    int64_t quantized = ref;
    const size_t count = 1 + rng() % 300;
    const int loss_pct = static_cast<int>(rng() % 60);
    for (size_t i = 0; i < count; ++i) {
      const uint16_t seq = static_cast<uint16_t>(base + i);
      if (static_cast<int>(rng() % 100) < loss_pct && i > 0) {
        expect.push_back({false, quantized, seq});
        continue;
      }
      const int64_t step = (rng() % 10 == 0) ? static_cast<int64_t>(rng() % 4'000'000) - 1'000'000
                                             : static_cast<int64_t>(rng() % 3'000);
      const int64_t arrival = t + step;
      if (!w.add_received(seq, arrival)) break;  // delta beyond 16 bits: a new feedback
      t = arrival;
      quantized = (arrival >= 0 ? arrival / 250 : (arrival - 249) / 250) * 250;
      expect.push_back({true, quantized, seq});
    }
    while (!expect.empty() && !expect.back().received) expect.pop_back();
    RtcpFeedback fb = parse(w.build());
    ASSERT_EQ(fb.twcc, expect) << "round " << round;
  }
}

TEST(RtcpParse, WriterNackRoundTrips) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 100; ++round) {
    std::vector<uint16_t> lost;
    uint16_t seq = static_cast<uint16_t>(rng());
    const size_t n = 1 + rng() % 60;
    for (size_t i = 0; i < n; ++i) {
      seq = static_cast<uint16_t>(seq + 1 + rng() % 20);
      lost.push_back(seq);
    }
    EXPECT_EQ(parse(peer::generic_nack(1, kMain, lost)).nacks, lost) << "round " << round;
  }
}

// --- robustness --------------------------------------------------------------------------------

TEST(RtcpParse, RandomAndMutatedDatagramsStayInBounds) {
  std::mt19937_64 rng(0x5eed);
  const peer::ReportBlock blocks[] = {{kMain, 1, 0, 0, 0, 0, 0}, {kLow, 2, 0, 0, 0, 0, 0}};
  const uint16_t lost[] = {1, 2, 3, 40, 41, 1000};
  const peer::FirEntry fir[] = {{kMain, 1}, {kLow, 2}};
  peer::TransportFeedback twcc(1, kMain, 100, 0, 0);
  for (uint16_t s = 100; s < 160; s += 1 + s % 3) twcc.add_received(s, s * 700);
  const auto valid = peer::compound({peer::receiver_report(1, blocks),
                                     peer::generic_nack(1, kMain, lost), peer::picture_loss(1, kMid),
                                     peer::full_intra_request(1, fir), twcc.build()});

  for (int round = 0; round < 20'000; ++round) {
    std::vector<uint8_t> bytes;
    if (round % 4 == 0) {
      bytes.resize(rng() % 200);
      for (auto& b : bytes) b = static_cast<uint8_t>(rng());
      if (!bytes.empty()) bytes[0] = static_cast<uint8_t>(0x80 | (bytes[0] & 0x3f));
    } else {
      bytes = valid;
      const int edits = 1 + static_cast<int>(rng() % 6);
      for (int e = 0; e < edits; ++e) {
        const size_t at = rng() % bytes.size();
        switch (rng() % 4) {
          case 0: bytes[at] = static_cast<uint8_t>(rng()); break;
          case 1: bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
          case 2: bytes.resize(at); break;
          default: bytes.insert(bytes.begin() + static_cast<long>(at), static_cast<uint8_t>(rng())); break;
        }
        if (bytes.empty()) break;
      }
    }
    RtcpFeedback fb = parse(bytes);
    // Each 4 bytes of NACK carry at most 17 numbers; each 2 bytes of chunk at most 8191 symbols,
    // and no packet more than 65535.
    EXPECT_LE(fb.nacks.size() + fb.rung_feedback[0].nacks.size() + fb.rung_feedback[1].nacks.size(),
              17 * (bytes.size() / 4));
    EXPECT_LE(fb.twcc.size(), 65535 * (bytes.size() / 20));
  }
}
