// OBU parsing, the temporal unit's OBU list and the packet plan, checked against an AV1 RTP
// depacketiser that shares no code with the packetiser.

#include <gtest/gtest.h>

#include "av1_depacketiser.h"
#include "capture/wire/av1_rtp.h"
#include "support/bytes.h"

using namespace vedur::capture::wire;
using vedur::test::hex;

namespace {

struct ParsedObu {
  uint8_t header;
  uint8_t type;
  std::vector<uint8_t> payload;
  bool operator==(const ParsedObu&) const = default;
};

std::vector<ParsedObu> parse(const std::vector<uint8_t>& data) {
  std::vector<Obu> obus;
  parse_obus(data, obus);
  std::vector<ParsedObu> out;
  for (const auto& o : obus) out.push_back({o.header, o.type, {o.payload.begin(), o.payload.end()}});
  return out;
}

// An OBU with a size field: header byte, LEB128 size, payload of `size` bytes.
std::vector<uint8_t> obu(uint8_t type, size_t size, uint8_t first = 0x40) {
  std::vector<uint8_t> out{static_cast<uint8_t>(type << 3 | 0x02)};
  size_t v = size;
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    out.push_back(v ? (b | 0x80) : b);
  } while (v);
  for (size_t i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(i == 0 ? first : i * 13 + 1));
  return out;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Runs the plan for the packetiser's current OBU list and feeds the payloads to the peer.
struct PlannedUnit {
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<std::vector<uint32_t>> element_sizes;  // per packet
};

PlannedUnit plan(std::span<const Obu> obus, bool new_sequence = false) {
  std::vector<Av1PacketPlan> plans;
  plan_av1_packets(obus, plans);
  PlannedUnit out;
  for (size_t i = 0; i < plans.size(); ++i) {
    std::vector<uint8_t> payload;
    append_av1_payload(obus, plans[i], new_sequence && i == 0, payload);
    out.payloads.push_back(std::move(payload));
    std::vector<uint32_t> sizes;
    for (uint8_t e = 0; e < plans[i].count; ++e) sizes.push_back(plans[i].elements[e].length);
    out.element_sizes.push_back(sizes);
  }
  return out;
}

// Feeds one unit's payloads to the depacketiser and answers the OBUs it rebuilt.
std::vector<std::vector<uint8_t>> reassemble(const PlannedUnit& unit, std::string* error) {
  vedur_peers::Av1Depacketiser peer;
  for (size_t i = 0; i < unit.payloads.size(); ++i) {
    vedur_peers::RtpPacket pkt;
    pkt.sequence = static_cast<uint16_t>(i);
    pkt.timestamp = 3000;
    pkt.marker = i + 1 == unit.payloads.size();
    pkt.payload = unit.payloads[i];
    if (!peer.push(pkt)) {
      *error = peer.error();
      return {};
    }
  }
  if (peer.units().size() != 1 || !peer.units()[0].marker_seen) {
    *error = "not one complete temporal unit";
    return {};
  }
  return peer.units()[0].obus;
}

// The OBUs as they should arrive: header without size field, then payload.
std::vector<std::vector<uint8_t>> wire_form(std::span<const Obu> obus) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& o : obus) {
    std::vector<uint8_t> e{o.header};
    if (o.has_extension) e.push_back(o.extension);
    e.insert(e.end(), o.payload.begin(), o.payload.end());
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

TEST(Av1Obus, ParseTable) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    std::vector<ParsedObu> expect;
  };
  const Case cases[] = {
      {"temporal delimiter and frame with size fields", hex("1200 3203 aabbcc"),
       {{0x10, 2, {}}, {0x30, 6, hex("aabbcc")}}},
      {"no size field: runs to the end", hex("30 aabbcc"), {{0x30, 6, hex("aabbcc")}}},
      {"extension header", hex("36 40 02 1122"), {{0x34, 6, hex("1122")}}},
      {"two-byte LEB128 size", cat({hex("3281 01"), std::vector<uint8_t>(129, 7)}),
       {{0x30, 6, std::vector<uint8_t>(129, 7)}}},
      {"payload past the end is cut", hex("3205 aabb"), {{0x30, 6, hex("aabb")}}},
      {"truncated size field is cut at the end", hex("1200 3280"), {{0x10, 2, {}}, {0x30, 6, {}}}},
      {"extension header past the end stops the walk", hex("1200 36"), {{0x10, 2, {}}}},
      // LEB128 size fields may take up to 8 bytes, zero groups included.
      {"five-byte LEB128 size", hex("3283 8080 8000 aabbcc 1200"),
       {{0x30, 6, hex("aabbcc")}, {0x10, 2, {}}}},
      {"eight-byte LEB128 size", hex("3282 8080 8080 8080 00 aabb 1200"),
       {{0x30, 6, hex("aabb")}, {0x10, 2, {}}}},
      {"largest legal size, cut at the end", hex("32ff ffff ff0f aabb"),
       {{0x30, 6, hex("aabb")}}},
      {"size field not ended within 8 bytes stops the walk",
       hex("1200 3281 8080 8080 8080 8000 aa"), {{0x10, 2, {}}}},
      {"size above 2^32 - 1 stops the walk", hex("1200 3280 8080 8010 aa"), {{0x10, 2, {}}}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.data), c.expect) << c.name;
}

TEST(Av1Obus, ExtensionByteIsKept) {
  std::vector<Obu> obus;
  auto data = hex("36 48 02 1122");
  parse_obus(data, obus);
  ASSERT_EQ(obus.size(), 1u);
  EXPECT_TRUE(obus[0].has_extension);
  EXPECT_EQ(obus[0].extension, 0x48);
  EXPECT_EQ(obus[0].size(), 4u);
}

TEST(Av1Plan, OneLargeFrameSplitsEvenly) {
  // One frame OBU of 3,000 bytes (header and 2,999 bytes of payload): budget 1,004.
  auto data = obu(kObuFrame, 2999);
  std::vector<Obu> obus;
  parse_obus(data, obus);
  PlannedUnit unit = plan(obus);
  EXPECT_EQ(unit.element_sizes, (std::vector<std::vector<uint32_t>>{{1004}, {1004}, {992}}));
  ASSERT_EQ(unit.payloads.size(), 3u);
  EXPECT_EQ(unit.payloads[0][0], 0x40 | 0x10) << "Y, W 1";
  EXPECT_EQ(unit.payloads[1][0], 0x80 | 0x40 | 0x10) << "Z, Y, W 1";
  EXPECT_EQ(unit.payloads[2][0], 0x80 | 0x10) << "Z, W 1";
  EXPECT_EQ(unit.payloads[0].size(), 1005u) << "no length field before a single element";
  std::string error;
  EXPECT_EQ(reassemble(unit, &error), wire_form(obus)) << error;
}

TEST(Av1Plan, AtMostTwoWholeObusBeforeAThird) {
  // Four small OBUs: the third is not the unit's last, so only its leading part joins the
  // first packet; the last OBU may join as a third whole element.
  auto data = cat({obu(kObuSequenceHeader, 9), obu(kObuFrameHeader, 9), obu(kObuFrameHeader, 9),
                   obu(kObuFrame, 9)});
  std::vector<Obu> obus;
  parse_obus(data, obus);
  PlannedUnit unit = plan(obus, true);
  EXPECT_EQ(unit.element_sizes, (std::vector<std::vector<uint32_t>>{{10, 10, 9}, {1, 10}}));
  EXPECT_EQ(unit.payloads[0][0], 0x40 | 0x30 | 0x08) << "Y, W 3, N";
  EXPECT_EQ(unit.payloads[1][0], 0x80 | 0x20) << "Z, W 2";
  std::string error;
  EXPECT_EQ(reassemble(unit, &error), wire_form(obus)) << error;

  // Three OBUs: the third is the last, so it goes whole.
  std::vector<Obu> three(obus.begin() + 1, obus.end());
  EXPECT_EQ(plan(three).element_sizes, (std::vector<std::vector<uint32_t>>{{10, 10, 10}}));
}

TEST(Av1Plan, UnitsOfManyShapesReassembleWithinTheMtuBudget) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> obus;
  };
  std::vector<Case> cases = {
      {"header-only OBUs", {obu(kObuFrameHeader, 0), obu(kObuFrameHeader, 0), obu(kObuFrameHeader, 0),
                            obu(kObuFrameHeader, 0), obu(kObuFrame, 0)}},
      {"sizes around the budget", {obu(kObuSequenceHeader, 11), obu(kObuFrame, 1150), obu(kObuFrame, 1152),
                                   obu(kObuFrame, 1)}},
      {"one byte more than a packet", {obu(kObuFrame, 1155)}},
      {"many medium OBUs", {}},
      {"a large OBU between small ones", {obu(kObuSequenceHeader, 12), obu(kObuFrame, 20000),
                                          obu(5, 3)}},
  };
  for (int i = 0; i < 40; ++i) cases[3].obus.push_back(obu(kObuFrame, static_cast<size_t>(100 + 37 * i)));
  for (const auto& c : cases) {
    std::vector<uint8_t> data;
    for (const auto& o : c.obus) data.insert(data.end(), o.begin(), o.end());
    std::vector<Obu> obus;
    parse_obus(data, obus);
    PlannedUnit unit = plan(obus);
    for (size_t p = 0; p < unit.payloads.size(); ++p) {
      EXPECT_LE(unit.payloads[p].size(), 1160u) << c.name << " packet " << p;
      EXPECT_GE(unit.element_sizes[p].size(), 1u) << c.name;
      EXPECT_LE(unit.element_sizes[p].size(), 3u) << c.name;
    }
    std::string error;
    EXPECT_EQ(reassemble(unit, &error), wire_form(obus)) << c.name << ": " << error;
  }
}

TEST(Av1Plan, CutsThePlacedElementWhenItsLengthFieldLeavesNoRoom) {
  // Elements of 1,003 and 1,997 bytes: budget 1,004. The first fits alone, but once a second
  // element follows it needs a 2-byte length field and no byte of the second fits: the first is
  // cut instead.
  auto data = cat({obu(kObuFrameHeader, 1002), obu(kObuFrame, 1996)});
  std::vector<Obu> obus;
  parse_obus(data, obus);
  PlannedUnit unit = plan(obus);
  EXPECT_EQ(unit.element_sizes, (std::vector<std::vector<uint32_t>>{{1002}, {1, 1002}, {995}}));
  std::string error;
  EXPECT_EQ(reassemble(unit, &error), wire_form(obus)) << error;
}
