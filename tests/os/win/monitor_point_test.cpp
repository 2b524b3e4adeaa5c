// MonitorFromPoint over the simulated desktop: the monitor under a point, and the fallbacks for
// a point over no monitor.

#include <gtest/gtest.h>

#include "os/sim/scenario.h"
#include "os/sim/world.h"
#include "os/win/monitor.h"

using namespace vedur::os;
using namespace vedur::os::win;

namespace {

class MonitorAtPoint : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Desktop d;
    d.monitors.push_back({.handle = 2001, .device = u"\\\\.\\DISPLAY1", .rect = {0, 0, 640, 480}, .primary = true});
    d.monitors.push_back({.handle = 2002, .device = u"\\\\.\\DISPLAY2", .rect = {640, 0, 1040, 300}});
    sim::World::global().load(d);
  }
  void TearDown() override { sim::World::global().load(sim::default_desktop()); }
};

TEST_F(MonitorAtPoint, FindsTheMonitorUnderThePointOrFallsBack) {
  struct Row {
    Point point;
    uint32_t flags;
    Hmonitor want;
  };
  const Row rows[] = {
      {{0, 0}, kMonitorDefaultToNull, Hmonitor{2001}},
      {{639, 479}, kMonitorDefaultToNull, Hmonitor{2001}},
      {{640, 0}, kMonitorDefaultToNull, Hmonitor{2002}},
      {{1039, 299}, kMonitorDefaultToNull, Hmonitor{2002}},
      {{1040, 0}, kMonitorDefaultToNull, Hmonitor{}},      // right of every monitor
      {{-5, -5}, kMonitorDefaultToNull, Hmonitor{}},
      {{-5, -5}, kMonitorDefaultToPrimary, Hmonitor{2001}},
      {{2000, 100}, kMonitorDefaultToPrimary, Hmonitor{2001}},
      {{2000, 100}, kMonitorDefaultToNearest, Hmonitor{2002}},
      {{-300, 10}, kMonitorDefaultToNearest, Hmonitor{2001}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(MonitorFromPoint(r.point, r.flags), r.want) << r.point.x << "," << r.point.y << " flags " << r.flags;
  }
}

}  // namespace
