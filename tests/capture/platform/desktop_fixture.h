#pragma once
// A simulated desktop for the capture-source tests: each test loads its own, runs on a virtual
// clock with an empty fault plan, and ends by checking that the stand-ins were left as found:
// no GDI object or handle left alive and nothing misused.

#include <gtest/gtest.h>

#include <string>

#include "core/clock.h"
#include "os/kernel/kernel.h"
#include "os/sim/fault_plan.h"
#include "os/sim/scenario.h"
#include "os/sim/world.h"
#include "support/machine_clean.h"
#include "support/wait.h"

namespace vedur::testing {

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    os::sim::FaultPlan::global().clear();
    os::sim::World::global().set_clock(&clock_);
    before_ = test::machine_counts();
  }

  void TearDown() override {
    os::sim::FaultPlan::global().clear();
    os::sim::World::global().set_clock(nullptr);
    test::expect_left_clean(before_);
  }

  void load(const std::string& scenario) {
    auto d = os::sim::parse_scenario_text(scenario);
    ASSERT_TRUE(d) << d.error();
    os::sim::World::global().load(std::move(*d));
  }

  static os::sim::World& world() { return os::sim::World::global(); }

  core::VirtualClock clock_;

 private:
  test::MachineCounts before_;
};

}  // namespace vedur::testing
