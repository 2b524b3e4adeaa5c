// The encode size of a share for a source size within the share's maximum size.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "capture/session/capture_session.h"

using vedur::capture::session::fit_capture_size;
using vedur::capture::session::SizeU32;

namespace {

struct FitCase {
  uint32_t w, h, max_w, max_h;
  std::optional<SizeU32> expected;
};

TEST(FitCaptureSize, Table) {
  constexpr uint32_t kMax = UINT32_MAX;
  const FitCase cases[] = {
      {2560, 1440, 1920, 1080, SizeU32{1920, 1080}},  // exact fit after scaling: even max
      {3440, 1440, 1920, 1080, SizeU32{1920, 800}},   // width-bound, height to a multiple of 16
      {1000, 3000, 1920, 1080, SizeU32{352, 1072}},   // height-bound
      {1921, 1081, 1920, 1080, SizeU32{1904, 1072}},  // rounds to 1919x1080: not exact, so 16s
      {1280, 720, 1920, 1080, SizeU32{1280, 720}},    // fits: unchanged
      {1279, 719, 1920, 1080, SizeU32{1278, 718}},    // fits: rounded down to even
      {1921, 1081, 1921, 1081, SizeU32{1920, 1080}},  // fits exactly: even
      {3841, 2161, 1921, 1081, SizeU32{1920, 1080}},  // scales to 1921x1081 exactly: even max
      {4000, 10, 1920, 1080, SizeU32{1920, 16}},      // a sliver: height floored at 16
      {100000, 1, 1920, 1080, SizeU32{1920, 16}},     // height rounds to 0: still 16
      {1, 1, 1920, 1080, std::nullopt},               // fits but 1 rounds down to 0
      {64, 64, 0, 0, std::nullopt},                   // no room at all
      {0, 720, 1920, 1080, std::nullopt},             // empty source
      {0, 2000, 0, 1080, std::nullopt},               // 0/0 width ratio: height ratio alone
      {kMax, kMax, kMax - 1, kMax - 1, SizeU32{kMax - 1, kMax - 1}},  // exact at the top
      {kMax, 2, kMax - 1, kMax, SizeU32{(kMax - 1) & ~15u, 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " into " << c.max_w << "x" << c.max_h);
    auto got = fit_capture_size(c.w, c.h, c.max_w, c.max_h);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->width, c.expected->width);
      EXPECT_EQ(got->height, c.expected->height);
    }
  }
}

}  // namespace
