#include "core/duration_text.h"

#include <gtest/gtest.h>

using namespace vedur::core;
using std::chrono::nanoseconds;

TEST(DebugDuration, PicksTheLargestUnitAndTrimsTheFraction) {
  struct Case {
    int64_t ns;
    const char* text;
  };
  const Case cases[] = {
      {0, "0ns"},
      {999, "999ns"},
      {1'000, "1µs"},
      {250'500, "250.5µs"},
      {12'500'000, "12.5ms"},
      {1'000'000, "1ms"},
      {100'000'001, "100.000001ms"},
      {1'500'000'000, "1.5s"},
      {1'000'000'001, "1.000000001s"},
      {62'000'000'000, "62s"},
      {-12'500'000, "-12.5ms"},
      {INT64_MIN, "-9223372036.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_duration(nanoseconds(c.ns)), c.text) << c.ns;
}

TEST(RoundedDuration, RoundsToTheMillisecondOrBelowOneToTheMicrosecond) {
  struct Case {
    int64_t ns;
    const char* text;
  };
  const Case cases[] = {
      {5'405'615'574, "5.406s"},
      {1'000'000'001, "1s"},
      {30'000'000'000, "30s"},
      {12'500'000, "13ms"},
      {12'499'999, "12ms"},
      {999'500, "1ms"},
      {999'499, "999µs"},
      {780'560, "781µs"},
      {400, "0µs"},
      {0, "0µs"},
      {-12'500'000, "-13ms"},
      {INT64_MAX, "9223372036.855s"},
      {INT64_MIN, "-9223372036.855s"},
  };
  for (const auto& c : cases) EXPECT_EQ(rounded_duration(nanoseconds(c.ns)), c.text) << c.ns;
}
