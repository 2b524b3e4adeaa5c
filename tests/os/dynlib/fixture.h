#pragma once
// A clean simulated machine for loader tests: the built-in desktop (or a scenario's), an empty
// fault plan and the build's name map; every test must leave no library loaded and no misuse.

#include <gtest/gtest.h>

#include <string>

#include "core/winerr.h"
#include "os/dynlib/dynlib.h"
#include "os/kernel/error.h"
#include "os/sim/fault_plan.h"
#include "os/sim/scenario.h"
#include "os/sim/world.h"

namespace vedur::test {

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = os::sim::World::global().snapshot();
    os::sim::World::global().load(os::sim::default_desktop());
    os::sim::FaultPlan::global().reset();
    os::dynlib::reset_library_map();
    misuse_ = os::dynlib::misuse_count();
  }
  void TearDown() override {
    EXPECT_EQ(os::dynlib::loaded_modules(), 0u);
    EXPECT_EQ(os::dynlib::misuse_count(), misuse_ + expected_misuse_);
    os::sim::FaultPlan::global().reset();
    os::dynlib::reset_library_map();
    os::sim::World::global().load(saved_);
  }

  // Installs the desktop of a scenario text.
  void load_scenario(const std::string& text) {
    auto d = os::sim::parse_scenario_text(text);
    ASSERT_TRUE(d) << d.error();
    os::sim::World::global().load(std::move(*d));
  }

  // The text of the thread's last error, as the program words a failed load.
  static std::string last_error_text() {
    return core::WinError::from(static_cast<uint32_t>(os::kernel::hresult_from_win32(os::kernel::get_last_error())))
        .text();
  }

  uint64_t expected_misuse_ = 0;

 private:
  os::sim::Desktop saved_;
  uint64_t misuse_ = 0;
};

}  // namespace vedur::test
