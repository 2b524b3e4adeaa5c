// Splitting access units into NAL units, FU-A fragmentation and the parameter-set cache,
// checked with an RFC 6184 depacketiser that shares no code with the packetiser.

#include <gtest/gtest.h>

#include "capture/wire/h264_rtp.h"
#include "h264_depacketiser.h"
#include "support/bytes.h"

using namespace vedur::capture::wire;
using vedur::test::hex;

namespace {

using Units = std::vector<std::vector<uint8_t>>;

std::vector<std::vector<uint8_t>> split(const std::vector<uint8_t>& au) {
  NalList nals;
  split_h264_access_unit(au, nals);
  std::vector<std::vector<uint8_t>> out;
  for (auto n : nals) out.emplace_back(n.begin(), n.end());
  return out;
}

// The payloads one NAL unit goes out as.
std::vector<std::vector<uint8_t>> payloads_of(const std::vector<uint8_t>& nal) {
  H264Fragments f = h264_fragments(nal.size());
  std::vector<std::vector<uint8_t>> out(f.count);
  for (size_t i = 0; i < f.count; ++i) append_h264_payload(nal, f, i, out[i]);
  return out;
}

std::vector<uint8_t> nal_of(size_t length, uint8_t header) {
  std::vector<uint8_t> nal(length);
  nal[0] = header;
  for (size_t i = 1; i < length; ++i) nal[i] = static_cast<uint8_t>(i * 7 + 3);
  return nal;
}

}  // namespace

TEST(H264Split, AccessUnitFormsTable) {

  struct Case {
    const char* name;
    std::vector<uint8_t> au;
    Units expect;
  };
  const Case cases[] = {
      {"empty frame", {}, {}},
      {"one byte", hex("65"), {hex("65")}},
      {"three bytes", hex("000000"), {hex("000000")}},
      {"bare 3-byte start code", hex("000001"), {}},
      {"bare 4-byte start code", hex("00000001"), {}},
      {"annex b, 3- and 4-byte start codes",
       hex("00000001 6742 000001 68ce 00000001 6588"),
       {hex("6742"), hex("68ce"), hex("6588")}},
      {"annex b, empty units skipped", hex("000001 000001 0000000141 000001"), {hex("41")}},
      {"length prefixed", hex("00000002 6742 00000003 659911"), {hex("6742"), hex("659911")}},
      {"length prefix stops at a zero length", hex("00000002 6742 00000000 00000001 68"), {hex("6742")}},
      {"length prefix stops at a unit past the end", hex("00000002 6742 00000009 6899"), {hex("6742")}},
      {"length prefix stops with fewer than 4 bytes left", hex("00000002 6742 000000"), {hex("6742")}},
      {"four zero bytes: not annex b, first length 0, one unit",
       hex("00000000 65aa"), {hex("00000000 65aa")}},
      {"no valid length prefix: one unit", hex("65 01 02 03 04"), {hex("65 01 02 03 04")}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.au), c.expect) << c.name;
}

TEST(H264Fragmentation, SizesAtTheSingleNalLimit) {
  struct Case {
    size_t length;
    std::vector<size_t> payload_sizes;
  };
  const Case cases[] = {
      {1, {1}},
      {1160, {1160}},
      {1161, {582, 582}},            // pieces of 580
      {2318, {775, 775, 773}},       // pieces of 773, 773, 771
      {2320, {775, 775, 775}},
      {3475, {1160, 1160, 1160}},    // 3474 bytes after the header, 3 pieces of 1158
      {3476, {871, 871, 871, 870}},  // one more byte needs a fourth piece
  };
  for (const auto& c : cases) {
    auto payloads = payloads_of(nal_of(c.length, 0x65));
    std::vector<size_t> sizes;
    for (const auto& p : payloads) sizes.push_back(p.size());
    EXPECT_EQ(sizes, c.payload_sizes) << c.length;
  }
}

TEST(H264Fragmentation, FuAHeadersCarryTheNalHeader) {
  // F bit clear, NRI 2, type 1 (non-IDR slice).
  auto payloads = payloads_of(nal_of(3000, 0x41));
  ASSERT_EQ(payloads.size(), 3u);
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(payloads[i][0], 0x40 | 28) << "FU indicator keeps NRI, type 28";
    uint8_t expect = 0x01 | (i == 0 ? 0x80 : 0) | (i == 2 ? 0x40 : 0);
    EXPECT_EQ(payloads[i][1], expect) << "S on the first, E on the last, original type";
  }
}

TEST(H264Fragmentation, EveryLengthReassemblesWithinTheMtuBudget) {
  // Lengths around each piece-count step, through an independent depacketiser.
  std::vector<size_t> lengths;
  for (size_t n = 1; n <= 6; ++n) {
    for (size_t d : {0, 1, 2}) lengths.push_back(n * 1158 + d);
  }
  lengths.push_back(200'000);
  uint16_t seq = 100;
  for (size_t len : lengths) {
    auto nal = nal_of(len, 0x65);
    auto payloads = payloads_of(nal);
    vedur_peers::H264Depacketiser peer;
    for (size_t i = 0; i < payloads.size(); ++i) {
      EXPECT_LE(payloads[i].size(), 1160u) << len;
      vedur_peers::RtpPacket pkt;
      pkt.sequence = seq++;
      pkt.timestamp = 9000;
      pkt.marker = i + 1 == payloads.size();
      pkt.payload = payloads[i];
      ASSERT_TRUE(peer.push(pkt)) << len << ": " << peer.error();
    }
    ASSERT_EQ(peer.units().size(), 1u);
    ASSERT_EQ(peer.units()[0].nals.size(), 1u);
    EXPECT_EQ(peer.units()[0].nals[0], nal) << len;
  }
}

TEST(H264ParameterSets, IdrWithoutSpsGetsTheCachedSetsFirst) {
  H264Packetiser p = new_h264_packetiser();
  auto plan = [&p](const std::vector<uint8_t>& au) {
    plan_h264_access_unit(p, au);
    std::vector<std::vector<uint8_t>> out;
    for (auto n : p.to_send) out.emplace_back(n.begin(), n.end());
    return out;
  };
  // A unit with SPS, PPS and an IDR slice goes out as it is and fills the cache.
  EXPECT_EQ(plan(hex("00000001 6742 00000001 68ce 00000001 6588")),
            (Units{hex("6742"), hex("68ce"), hex("6588")}));
  // A non-IDR unit goes out alone.
  EXPECT_EQ(plan(hex("00000001 4101")), (Units{hex("4101")}));
  // An IDR unit without parameter sets is preceded by the cached ones; its SEI stays in place.
  EXPECT_EQ(plan(hex("00000001 0605 00000001 6589")),
            (Units{hex("6742"), hex("68ce"), hex("0605"), hex("6589")}));
  // New parameter sets (here two PPS) replace the whole cache.
  EXPECT_EQ(plan(hex("00000001 6743 00000001 68aa 00000001 68bb 00000001 4102")),
            (Units{hex("6743"), hex("68aa"), hex("68bb"), hex("4102")}));
  EXPECT_EQ(plan(hex("0000000165 8a")),
            (Units{hex("6743"), hex("68aa"), hex("68bb"), hex("658a")}));
}

TEST(H264ParameterSets, IdrBeforeAnySpsGoesOutAlone) {
  H264Packetiser p = new_h264_packetiser();
  auto au = hex("00000001 6588");
  plan_h264_access_unit(p, au);
  ASSERT_EQ(p.to_send.size(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(p.to_send[0].begin(), p.to_send[0].end()), hex("6588"));
}
