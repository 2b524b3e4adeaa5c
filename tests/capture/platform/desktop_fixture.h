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
#include "os/win/gdi.h"
#include "os/win/process.h"

namespace vedur::testing {

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    os::sim::FaultPlan::global().clear();
    os::sim::World::global().set_clock(&clock_);
    gdi_ = os::win::gdi_stats();
    handles_ = os::win::handle_stats();
    kernel_misuse_ = os::kernel::misuse_count();
  }

  void TearDown() override {
    os::sim::FaultPlan::global().clear();
    os::sim::World::global().set_clock(nullptr);
    const auto gdi = os::win::gdi_stats();
    EXPECT_EQ(gdi.live(), gdi_.live()) << "GDI objects left alive";
    EXPECT_EQ(gdi.misuse, gdi_.misuse) << (os::win::gdi_misuse_log().empty() ? "" : os::win::gdi_misuse_log().back());
    const auto handles = os::win::handle_stats();
    EXPECT_EQ(handles.live, handles_.live) << "handles left open";
    EXPECT_EQ(handles.misuse, handles_.misuse);
    EXPECT_EQ(os::kernel::misuse_count(), kernel_misuse_) << "kernel handles misused";
  }

  void load(const std::string& scenario) {
    auto d = os::sim::parse_scenario_text(scenario);
    ASSERT_TRUE(d) << d.error();
    os::sim::World::global().load(std::move(*d));
  }

  static os::sim::World& world() { return os::sim::World::global(); }

  core::VirtualClock clock_;

 private:
  os::win::GdiStats gdi_;
  os::win::HandleStats handles_;
  uint64_t kernel_misuse_ = 0;
};

}  // namespace vedur::testing
