// The "[DDTrace]" lines: one per keyframe (per unit when tracing), and the 5-second summary.

#include <gtest/gtest.h>

#include "capture/wire/av1_rtp.h"
#include "core/log.h"
#include "support/log_capture.h"

using namespace vedur::capture::wire;
using namespace vedur::core;
using std::chrono::milliseconds;

namespace {

// Captures the global logger's records at info level for the life of the fixture.
class DdTraceLog : public testing::Test {
 protected:
  // One unit: descriptor bookkeeping as the sender does it, then the trace.
  void unit(Av1Packetiser& p, bool key, uint8_t layer, size_t bytes, Instant now, milliseconds age) {
    if (p.dd) advance_dd_state(*p.dd, key, layer);
    trace_av1_unit(p, key, layer, bytes, now - age, now);
  }

  std::vector<vedur::test::LogCapture::Line> lines() const { return logged.lines(); }

  vedur::test::LogCapture logged{log::Level::Info};
  Instant t0 = Instant{} + std::chrono::hours(1);
};

}  // namespace

TEST_F(DdTraceLog, KeyframesAlwaysLogAndTheWindowSummarisesEveryFiveSeconds) {
  Av1Packetiser p = new_av1_packetiser();
  p.trace_every_unit = false;
  p.dd = new_dd_state(kL1T3DependencyStructure);
  p.obus.resize(2);  // the unit's OBUs to send
  // Eleven units every 500 ms, 1,000 bytes each, capture ages 10..20 ms; the first is key.
  for (int i = 0; i <= 10; ++i) {
    unit(p, i == 0, static_cast<uint8_t>(i % 2 ? 2 : 0), 1000, t0 + milliseconds(500 * i),
         milliseconds(20 - i));
  }
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[0].target, "app_lib::capture::wire::av1_rtp::chatter");
  EXPECT_EQ(lines()[0].message,
            "[DDTrace] fn=0 tid=0 tmpl=0 class=key key=true bytes=1000 obus=2 pts_age_ms=20");
  EXPECT_EQ(lines()[1].target, "app_lib::capture::wire::av1_rtp");
  EXPECT_EQ(lines()[1].message,
            "[DDTrace] 11 frames / 18 kbps over 5.0s, tail fn=10 class=steady, pts_age 10..20ms");

  // The window starts again with the next unit.
  logged.clear();
  for (int i = 11; i <= 21; ++i) {
    unit(p, false, 0, 500, t0 + milliseconds(500 * i), milliseconds(7));
  }
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].message,
            "[DDTrace] 11 frames / 9 kbps over 5.0s, tail fn=21 class=steady, pts_age 7..7ms");
}

TEST_F(DdTraceLog, TracingLogsEveryUnitAndNoSummary) {
  Av1Packetiser p = new_av1_packetiser();
  p.trace_every_unit = true;
  p.obus.resize(1);
  for (int i = 0; i <= 12; ++i) unit(p, false, 1, 300, t0 + milliseconds(500 * i), milliseconds(3));
  ASSERT_EQ(lines().size(), 13u);
  EXPECT_EQ(lines()[12].message,
            "[DDTrace] fn=0 tid=1 tmpl=0 class=none key=false bytes=300 obus=1 pts_age_ms=3")
      << "without a descriptor the class is none, frame number and template 0";
}
