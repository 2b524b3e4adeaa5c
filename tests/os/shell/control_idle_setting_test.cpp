// The control socket's time limits a VEDUR_CONTROL_IDLE text gives: a plain decimal count of
// milliseconds from 1 s to the 30 s the limits are; anything else is refused with a text naming
// the setting. Both the idle limit and the minimum rate's window follow it.

#include <gtest/gtest.h>

#include "os/shell/headless/control_idle_setting.h"

namespace vedur::os::shell::headless {
namespace {

TEST(ControlIdleSetting, TakesOnlyADecimalCountOfMillisecondsFromOneToThirtySeconds) {
  using std::chrono::milliseconds;
  const struct {
    const char* text;
    std::optional<core::Duration> span;
  } cases[] = {
      {"1000", milliseconds(1000)}, {"4500", milliseconds(4500)}, {"30000", milliseconds(30000)},
      {"999", std::nullopt},        {"30001", std::nullopt},      {"0", std::nullopt},
      {"5s", std::nullopt},         {" 5000", std::nullopt},      {"-5000", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_control_idle_setting(c.text);
    if (c.span) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.span);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "VEDUR_CONTROL_IDLE: \"" + std::string(c.text) +
                                 "\" is not a span: give a decimal count of milliseconds from 1000 to 30000; the "
                                 "control socket keeps its limits of 30 s");
    }
  }
  // Unset, the program's limits are the ones stated.
  const ControlLimits limits = program_control_limits(size_t{1} << 20);
  EXPECT_EQ(limits.idle, std::chrono::seconds(30));
  EXPECT_EQ(limits.rate_window, std::chrono::seconds(30));
  EXPECT_EQ(limits.min_rate, size_t{1} << 20);
  EXPECT_EQ(limits.max_line, control_limits_for_body(size_t{1} << 20).max_line);
}

}  // namespace
}  // namespace vedur::os::shell::headless
