// The H.264 software core: Annex B access units that libavcodec decodes strictly, IDR pictures
// with SPS and PPS exactly where asked, both profiles, BGRA input, reference invalidation that
// answers with an IDR, rate changes that show in the output, and refusals.

#include <gtest/gtest.h>

#include <set>

#include "h264_qp_probe.h"
#include "os/encoders/soft/h264_core.h"
#include "os/encoders/pictures.h"

using namespace enc_test;

namespace {

constexpr int kNalIdr = 5, kNalSps = 7, kNalPps = 8;

std::unique_ptr<enc::H264Core> make_h264_core(uint32_t w, uint32_t h, uint32_t bps, bool baseline = true) {
  auto c = config_of<enc::H264Config>(w, h, bps);
  c.baseline = baseline;
  return make_core<enc::H264Core>(c);
}

// profile_idc of the first SPS in an access unit.
int sps_profile(const std::vector<uint8_t>& au) {
  for (size_t i = 0; i + 4 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == kNalSps) {
      return au[i + 4];
    }
  }
  return -1;
}

TEST(H264Core, IdrPicturesExactlyWhereAskedWithParameterSets) {
  for (bool baseline : {true, false}) {
    SCOPED_TRACE(baseline ? "constrained baseline" : "main");
    auto core = make_h264_core(160, 96, 300'000, baseline);
    const std::set<int> idrs = {0, 4, 11};
    auto units = run(*core, 0, 14, idrs);
    ASSERT_EQ(units.size(), 14u);
    for (size_t i = 0; i < units.size(); ++i) {
      const bool want = idrs.count(int(i)) > 0;
      EXPECT_EQ(units[i].keyframe, want) << "frame " << i;
      EXPECT_EQ(has_nal(units[i].data, kNalIdr), want) << "frame " << i;
      EXPECT_EQ(has_nal(units[i].data, kNalSps), want) << "frame " << i;
      EXPECT_EQ(has_nal(units[i].data, kNalPps), want) << "frame " << i;
      EXPECT_EQ(units[i].pts, i);
      EXPECT_EQ(units[i].temporal_id, 0);
      EXPECT_GT(units[i].qp, 0u) << "frame " << i;
      EXPECT_LE(units[i].qp, 51u) << "frame " << i;
    }
    EXPECT_EQ(sps_profile(units[0].data), baseline ? 66 : 77);
    auto decoded = vedur_peers::decode_h264(data_of(units));
    ASSERT_EQ(decoded.error, "");
    ASSERT_EQ(decoded.pictures.size(), units.size());
    for (size_t i = 0; i < units.size(); ++i) {
      EXPECT_EQ(decoded.pictures[i].width, 160);
      EXPECT_GT(luma_psnr(decoded.pictures[i], moving_picture(160, 96, int(i))), 30.0)
          << "frame " << i;
    }
    // Joining at a later IDR works.
    EXPECT_EQ(vedur_peers::decode_h264(data_of(units, 4)).error, "");
  }
}

TEST(H264Core, ReportedQpIsWhatTheDecoderSees) {
  for (bool baseline : {true, false}) {
    SCOPED_TRACE(baseline ? "constrained baseline" : "main");
    auto core = make_h264_core(320, 180, 250'000, baseline);
    auto units = run(*core, 0, 30, {0, 20}, true);
    auto probe = vedur_peers::probe_h264_qp(data_of(units));
    ASSERT_EQ(probe.error, "");
    ASSERT_EQ(probe.pictures.size(), units.size());
    double reported = 0, decoded = 0;
    for (size_t i = 0; i < units.size(); ++i) {
      // The slice QP: the picture's first macroblock is coded with it.
      EXPECT_EQ(int(units[i].qp), probe.pictures[i].first_block_qp) << "frame " << i;
      reported += units[i].qp;
      decoded += probe.pictures[i].mean_block_qp;
    }
    // Over the stream it tracks the macroblocks' mean QP.
    EXPECT_NEAR(reported / 30, decoded / 30, 3.0);
  }
}

TEST(H264Core, BgraInputIsConvertedToStudioRangeBt709) {
  auto core = make_h264_core(160, 96, 500'000);
  // Left half white, right half black.
  std::vector<uint8_t> px(size_t(160) * 96 * 4, 0);
  for (uint32_t r = 0; r < 96; ++r) {
    for (uint32_t c = 0; c < 80; ++c) std::fill_n(&px[(size_t(r) * 160 + c) * 4], 4, uint8_t(255));
  }
  enc::FrameView view{gpu::Format::B8G8R8A8Unorm, 160, 96, px, 160 * 4, {}, 0};
  auto unit = core->encode(view, 0, false);
  ASSERT_TRUE(unit) << unit.error();
  auto decoded = vedur_peers::decode_h264({unit->data});
  ASSERT_EQ(decoded.error, "");
  ASSERT_EQ(decoded.pictures.size(), 1u);
  const auto& y = decoded.pictures[0].y;
  EXPECT_NEAR(y[48 * 160 + 20], 235, 3);
  EXPECT_NEAR(y[48 * 160 + 140], 16, 3);
  EXPECT_NEAR(decoded.pictures[0].u[24 * 80 + 10], 128, 3);
}

TEST(H264Core, InvalidationSinceTheLastIdrAnswersWithAnIdr) {
  struct Case {
    const char* name;
    std::vector<uint64_t> report;
    uint32_t found;
    bool next_is_idr;
  };
  // Frames 0-9 encoded, IDR at 0 and 5.
  const Case cases[] = {
      {"loss after the last IDR", {7}, 1, true},
      {"the last IDR lost", {5}, 1, true},
      {"loss before the last IDR", {3}, 1, false},
      {"unknown timestamp", {40}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = make_h264_core(160, 96, 300'000);
    auto units = run(*core, 0, 10, {0, 5});
    EXPECT_EQ(core->invalidate(c.report), c.found);
    auto after = run(*core, 10, 16);
    ASSERT_EQ(after.size(), 6u);
    EXPECT_EQ(after[0].keyframe, c.next_is_idr);
    for (size_t i = 1; i < after.size(); ++i) EXPECT_FALSE(after[i].keyframe);
    units.insert(units.end(), after.begin(), after.end());
    // A receiver that lost the reported picture and dropped what depended on it decodes on.
    std::set<size_t> lost;
    if (c.found && c.report[0] >= 5) {
      for (size_t i = c.report[0]; i < 10; ++i) lost.insert(i);
    }
    auto decoded = vedur_peers::decode_h264(data_of(units, 0, lost));
    ASSERT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.pictures.size(), units.size() - lost.size());
  }
}

TEST(H264Core, BitrateReconfigureChangesTheOutputSize) {
  check_rate_table([](uint32_t rate) { return make_h264_core(320, 180, rate); });
}

TEST(H264Core, RefusesWhatAHardwareEncoderRefuses) {
  const RefusedConfig bad[] = {
      {"odd width", 161, 96, 30, 300'000},  {"odd height", 160, 95, 30, 300'000},
      {"too small", 160, 8, 30, 300'000},   {"too large", 4098, 96, 30, 300'000},
      {"no frame rate", 160, 96, 0, 300'000}, {"no bitrate", 160, 96, 30, 999},
  };
  expect_refused<enc::H264Core, enc::H264Config>(bad);
  auto core = make_h264_core(160, 96, 300'000);
  EXPECT_FALSE(core->reconfigure(300'000, 1000));
  auto ten = moving_picture(160, 96, 0, true);
  auto wrong_size = moving_picture(160, 98, 0);
  EXPECT_FALSE(core->encode(ten.view(), 0, false));
  EXPECT_FALSE(core->encode(wrong_size.view(), 0, false));
  auto ok = moving_picture(160, 96, 0);
  auto unit = core->encode(ok.view(), 0, false);
  ASSERT_TRUE(unit) << unit.error();
  EXPECT_TRUE(unit->keyframe);
}

}  // namespace
