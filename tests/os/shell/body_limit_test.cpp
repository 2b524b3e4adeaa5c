// The raw body limit a VEDUR_LARGEST_CLIP text gives: a plain decimal byte count within bounds,
// from 1 MiB to the real limit; anything else is refused with a text naming the setting.

#include <gtest/gtest.h>

#include "os/shell/body_limit.h"

namespace vedur::os::shell {
namespace {

TEST(RawBodySetting, TakesOnlyADecimalCountFromOneMebibyteToTheRealLimit) {
  const struct {
    const char* text;
    std::optional<size_t> limit;
  } cases[] = {
      {"1048576", size_t{1} << 20},   {"6291456", size_t{6} << 20}, {"1610612736", kMaxRawBodyBytes},
      {"1048575", std::nullopt},      {"1610612737", std::nullopt}, {"0", std::nullopt},
      {"6M", std::nullopt},           {" 6291456", std::nullopt},   {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_raw_body_setting(c.text);
    if (c.limit) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.limit);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "VEDUR_LARGEST_CLIP: \"" + std::string(c.text) +
                                 "\" is not a clip size: give a decimal byte count from 1048576 (1 MiB) to "
                                 "1610612736 (1536 MiB); clips and raw bodies keep the limit of 1610612736 bytes");
    }
  }
}

}  // namespace
}  // namespace vedur::os::shell
