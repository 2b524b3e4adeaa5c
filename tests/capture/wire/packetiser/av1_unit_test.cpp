// Which OBUs of a temporal unit are sent: delimiters and padding dropped, the sequence header
// cached and repeated on keyframes that lack it, and never sent on a delta unit.

#include <gtest/gtest.h>

#include "capture/wire/av1_rtp.h"
#include "support/bytes.h"

using namespace vedur::capture::wire;
using vedur::test::hex;

namespace {

// The OBUs to send, each as header bytes then payload.
std::vector<std::vector<uint8_t>> sent(const Av1Packetiser& p) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& o : p.obus) {
    std::vector<uint8_t> e{o.header};
    if (o.has_extension) e.push_back(o.extension);
    e.insert(e.end(), o.payload.begin(), o.payload.end());
    out.push_back(e);
  }
  return out;
}

using Obus = std::vector<std::vector<uint8_t>>;

}  // namespace

TEST(Av1Unit, KeyframeIsAFrameOrFrameHeaderOfTypeKey) {
  struct Case {
    const char* name;
    std::vector<uint8_t> unit;
    bool key;
  };
  const Case cases[] = {
      {"frame OBU, key frame", hex("1200 3202 10aa"), true},
      {"frame header OBU, key frame", hex("1200 1a02 1faa"), true},
      {"frame OBU, inter frame", hex("1200 3202 30aa"), false},
      {"show existing frame", hex("1200 1a01 80"), false},
      {"frame OBU without payload", hex("1200 3200"), false},
      {"key byte in a metadata OBU", hex("1200 2a02 10aa"), false},
  };
  for (const auto& c : cases) {
    Av1Packetiser p = new_av1_packetiser();
    EXPECT_EQ(prepare_av1_unit(p, c.unit).keyframe, c.key) << c.name;
  }
}

TEST(Av1Unit, SequenceHeaderCachedForKeyframesAndDroppedFromDeltas) {
  Av1Packetiser p = new_av1_packetiser();

  // Key unit with its sequence header: delimiter and padding dropped, the rest as sent.
  auto key = hex("1200 0a03 000102 7a01 ff 3202 10aa");
  Av1UnitPlan plan = prepare_av1_unit(p, key);
  EXPECT_TRUE(plan.keyframe);
  EXPECT_TRUE(plan.has_sequence_header);
  EXPECT_EQ(sent(p), (Obus{hex("08 000102"), hex("30 10aa")}));
  EXPECT_EQ(p.seq_header_cache, hex("08 000102"));

  // Delta unit that repeats the sequence header: it is not sent.
  auto delta = hex("1200 0a03 000102 3202 30bb");
  plan = prepare_av1_unit(p, delta);
  EXPECT_FALSE(plan.keyframe);
  EXPECT_FALSE(plan.has_sequence_header);
  EXPECT_EQ(sent(p), (Obus{hex("30 30bb")}));

  // Key unit without a sequence header: the cached one goes first.
  auto bare_key = hex("1200 3202 10cc");
  plan = prepare_av1_unit(p, bare_key);
  EXPECT_TRUE(plan.has_sequence_header);
  EXPECT_EQ(sent(p), (Obus{hex("08 000102"), hex("30 10cc")}));

  // A new sequence header replaces the cache, even on a delta unit that does not send it.
  auto new_header = hex("0a02 0506 3202 30dd");
  prepare_av1_unit(p, new_header);
  EXPECT_EQ(p.seq_header_cache, hex("08 0506"));
  prepare_av1_unit(p, bare_key);
  EXPECT_EQ(sent(p), (Obus{hex("08 0506"), hex("30 10cc")}));
}

TEST(Av1Unit, KeyframeBeforeAnySequenceHeaderGoesOutAsItIs) {
  Av1Packetiser p = new_av1_packetiser();
  auto key = hex("3202 10aa");
  Av1UnitPlan plan = prepare_av1_unit(p, key);
  EXPECT_TRUE(plan.keyframe);
  EXPECT_FALSE(plan.has_sequence_header);
  EXPECT_EQ(sent(p), (Obus{hex("30 10aa")}));
}

TEST(Av1Unit, UnitOfOnlyDelimitersAndPaddingHasNothingToSend) {
  Av1Packetiser p = new_av1_packetiser();
  auto unit = hex("1200 7a02 0000");
  prepare_av1_unit(p, unit);
  EXPECT_TRUE(p.obus.empty());
}
