// The AV1 software core: real temporal units that dav1d decodes strictly, key frames exactly
// where asked, L1T3 layering whose base layer decodes alone, 10-bit from P010, reference
// invalidation that a receiver missing the lost pictures survives, rate changes that show in the
// output, and refusal of what a hardware encoder refuses.

#include <gtest/gtest.h>

#include <set>

#include "os/encoders/soft/av1_core.h"
#include "os/encoders/pictures.h"

using namespace enc_test;

namespace {

std::unique_ptr<enc::Av1Core> make(uint32_t w, uint32_t h, uint32_t bps, bool layers = false,
                                   bool ten_bit = false) {
  auto c = config_of<enc::Av1Config>(w, h, bps);
  c.temporal_layers = layers;
  c.ten_bit = ten_bit;
  return make_core<enc::Av1Core>(c);
}

TEST(Av1Core, KeyFramesExactlyWhereAskedWithSequenceHeaders) {
  for (bool layers : {false, true}) {
    SCOPED_TRACE(layers ? "L1T3" : "one layer");
    auto core = make(160, 96, 300'000, layers);
    const std::set<int> keys = {0, 5, 9};
    auto units = run(*core, 0, 14, keys);
    ASSERT_EQ(units.size(), 14u);
    for (size_t i = 0; i < units.size(); ++i) {
      const bool want = keys.count(int(i)) > 0;
      EXPECT_EQ(units[i].keyframe, want) << "frame " << i;
      EXPECT_EQ(has_obu(units[i].data, kObuSequenceHeader), want) << "frame " << i;
      EXPECT_EQ(parse_obus(units[i].data).front().type, kObuTemporalDelimiter) << "frame " << i;
      EXPECT_EQ(units[i].pts, i);
      EXPECT_LE(units[i].qp, 255u);
    }
    auto decoded = vedur_peers::decode_av1(data_of(units));
    ASSERT_EQ(decoded.error, "");
    ASSERT_EQ(decoded.pictures.size(), units.size());
    for (size_t i = 0; i < units.size(); ++i) {
      EXPECT_EQ(decoded.pictures[i].width, 160);
      EXPECT_GT(luma_psnr(decoded.pictures[i], moving_picture(160, 96, int(i))), 30.0)
          << "frame " << i;
    }
    // The reported quantiser is the one in the frame header.
    auto deep = vedur_peers::decode_av1_deep(data_of(units));
    ASSERT_EQ(deep.pictures.size(), units.size());
    for (size_t i = 0; i < units.size(); ++i) {
      EXPECT_EQ(int(units[i].qp), deep.pictures[i].base_q_idx) << "frame " << i;
    }
    // A stream starting at a later key frame decodes on its own.
    EXPECT_EQ(vedur_peers::decode_av1(data_of(units, 5)).error, "");
  }
}

TEST(Av1Core, ThreeTemporalLayersCycleAndTheBaseLayerDecodesAlone) {
  auto core = make(160, 96, 300'000, true);
  // A key frame in mid-cycle restarts the cycle.
  auto units = run(*core, 0, 16, {7});
  ASSERT_EQ(units.size(), 16u);
  const std::vector<int> want = {0, 2, 1, 2, 0, 2, 1, 0, 2, 1, 2, 0, 2, 1, 2, 0};
  std::set<size_t> upper;
  for (size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(units[i].temporal_id, want[i]) << "frame " << i;
    for (const auto& o : parse_obus(units[i].data)) {
      if (o.type == kObuTemporalDelimiter || o.type == kObuSequenceHeader) continue;
      // A picture of the base layer may go without the extension (it is in every layer).
      ASSERT_TRUE(o.has_extension || want[i] == 0) << "frame " << i;
      EXPECT_EQ(o.temporal_id, want[i]) << "frame " << i;
    }
    if (want[i] != 0) upper.insert(i);
  }
  auto full = vedur_peers::decode_av1(data_of(units));
  ASSERT_EQ(full.error, "");
  auto base = vedur_peers::decode_av1(data_of(units, 0, upper));
  ASSERT_EQ(base.error, "");
  ASSERT_EQ(base.pictures.size(), units.size() - upper.size());
  // The base layer decodes to the very same pictures without the upper layers.
  size_t b = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    if (upper.count(i)) continue;
    EXPECT_TRUE(base.pictures[b] == full.pictures[i]) << "frame " << i;
    ++b;
  }
}

TEST(Av1Core, TenBitFromP010IsReallyTenBit) {
  auto core = make(160, 96, 800'000, false, true);
  auto units = run(*core, 0, 6, {0}, false, true);
  ASSERT_EQ(units.size(), 6u);
  auto decoded = vedur_peers::decode_av1_deep(data_of(units));
  ASSERT_EQ(decoded.error, "");
  ASSERT_EQ(decoded.pictures.size(), 6u);
  for (size_t i = 0; i < units.size(); ++i) {
    const auto& d = decoded.pictures[i];
    EXPECT_EQ(d.bit_depth, 10);
    const auto pic = moving_picture(160, 96, int(i), true);
    EXPECT_GT(psnr(d.y, pic.y, 1023.0), 30.0) << "frame " << i;
    EXPECT_GT(psnr(d.u, pic.u, 1023.0), 30.0) << "frame " << i;
    // The two low bits carry information: samples are not a scaled 8-bit picture.
    size_t fine = 0;
    for (uint16_t s : d.y) fine += (s & 3) != 0;
    EXPECT_GT(fine, d.y.size() / 3) << "frame " << i;
  }
  // The 8-bit decoder of the peer refuses it, as a check that depth is what differs.
  EXPECT_NE(vedur_peers::decode_av1(data_of(units)).error, "");
}

struct InvalidationCase {
  const char* name;
  bool layers;
  int encode_before;             // frames encoded before the report
  std::vector<uint64_t> report;  // invalidated timestamps
  uint32_t found;
  std::set<size_t> lost;         // what the receiver misses (the reported and their dependants)
  bool next_is_key;
};

TEST(Av1Core, InvalidatedPicturesAreNeverReferencedAgain) {
  const InvalidationCase cases[] = {
      // The long-term slot (frame 8) is still intact: the next picture predicts from it.
      {"one layer, recent loss", false, 12, {10}, 1, {10, 11}, false},
      {"one layer, two losses", false, 12, {9, 11}, 2, {9, 10, 11}, false},
      // Everything after the key frame depends on it: only a key frame can follow.
      {"one layer, key frame lost", false, 6, {0}, 1, {0, 1, 2, 3, 4, 5}, true},
      {"L1T3, base picture lost", true, 14, {12}, 1, {12, 13}, false},
      {"L1T3, top picture lost", true, 14, {13}, 1, {13}, false},
      {"unknown timestamp", false, 6, {77}, 0, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = make(160, 96, 300'000, c.layers);
    auto units = run(*core, 0, c.encode_before);
    EXPECT_EQ(core->invalidate(c.report), c.found);
    auto after = run(*core, c.encode_before, c.encode_before + 10);
    ASSERT_EQ(after.size(), 10u);
    EXPECT_EQ(after[0].keyframe, c.next_is_key);
    for (size_t i = 1; i < after.size(); ++i) EXPECT_FALSE(after[i].keyframe) << i;
    units.insert(units.end(), after.begin(), after.end());

    auto full = vedur_peers::decode_av1(data_of(units));
    ASSERT_EQ(full.error, "");
    std::set<size_t> lost = c.lost;
    if (lost.count(0)) lost.clear();  // nothing to show without the first key frame
    auto partial = vedur_peers::decode_av1(data_of(units, 0, lost));
    ASSERT_EQ(partial.error, "");
    ASSERT_EQ(partial.pictures.size(), units.size() - lost.size());
    // Every picture after the report decodes exactly as with nothing lost.
    const size_t n = partial.pictures.size();
    for (size_t k = 0; k < 10; ++k) {
      EXPECT_TRUE(partial.pictures[n - 10 + k] == full.pictures[units.size() - 10 + k])
          << "frame " << c.encode_before + int(k);
    }
  }
}

TEST(Av1Core, WithoutInvalidationALossCorruptsLaterPictures) {
  // The control for the test above: the same loss, not reported, shows in what follows.
  auto core = make(160, 96, 300'000);
  auto units = run(*core, 0, 22);
  auto full = vedur_peers::decode_av1(data_of(units));
  auto partial = vedur_peers::decode_av1(data_of(units, 0, {10, 11}));
  ASSERT_EQ(full.error, "");
  EXPECT_TRUE(partial.error != "" || !(partial.pictures.back() == full.pictures.back()));
}

TEST(Av1Core, BitrateReconfigureChangesTheOutputSize) {
  check_rate_table([](uint32_t rate) { return make(320, 180, rate); });
}

TEST(Av1Core, RefusesWhatAHardwareEncoderRefuses) {
  const RefusedConfig bad[] = {
      {"odd width", 161, 96, 30, 300'000},  {"odd height", 160, 95, 30, 300'000},
      {"too small", 8, 96, 30, 300'000},    {"too large", 8194, 96, 30, 300'000},
      {"no frame rate", 160, 96, 0, 300'000}, {"no bitrate", 160, 96, 30, 0},
  };
  expect_refused<enc::Av1Core, enc::Av1Config>(bad);
  auto core = make(160, 96, 300'000);
  EXPECT_FALSE(core->reconfigure(0, 30));
  EXPECT_FALSE(core->reconfigure(300'000, 0));
  auto ok = moving_picture(160, 96, 0);
  auto wrong_size = moving_picture(192, 96, 0);
  auto ten = moving_picture(160, 96, 0, true);
  auto short_plane = ok;
  short_plane.chroma.resize(short_plane.chroma.size() / 2);
  auto narrow = ok.view();
  narrow.luma_stride = 100;
  EXPECT_FALSE(core->encode(wrong_size.view(), 0, false));
  EXPECT_FALSE(core->encode(ten.view(), 0, false));
  EXPECT_FALSE(core->encode(short_plane.view(), 0, false));
  EXPECT_FALSE(core->encode(narrow, 0, false));
  // Refusals leave the session usable.
  auto unit = core->encode(ok.view(), 0, false);
  ASSERT_TRUE(unit) << unit.error();
  EXPECT_TRUE(unit->keyframe);
  auto ten_core = make(160, 96, 300'000, false, true);
  EXPECT_FALSE(ten_core->encode(ok.view(), 0, false));
}

}  // namespace
