#pragma once
// The simulated audio stack, reset for each test: default devices, no faults, a virtual clock
// for waits (moved on whenever every thread waits), this thread in the multithreaded
// apartment; at the end nothing may be left alive.

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "capture/platform/wasapi_activate.h"
#include "core/thread.h"
#include "os/audio/engine.h"
#include "os/com/com.h"
#include "os/kernel/kernel.h"
#include "os/sim/fault_plan.h"
#include "support/machine_clean.h"
#include "support/quiet_clock.h"
#include "support/wait.h"

namespace vedur::test {

class WasapiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace os;
    sim::FaultPlan::global().reset();
    audio::Engine::global().reset();
    audio::Engine::global().install_default_devices();
    driver_.emplace(clock_);
    kernel::set_clock(&clock_);
    ::vedur::capture::platform::webview2_browser_pid().store(0);
    ASSERT_TRUE(com::ok(com::co_initialize_ex(nullptr, com::Concurrency::Multithreaded)));
    before_ = machine_counts();
  }

  void TearDown() override {
    using namespace os;
    sim::FaultPlan::global().clear();  // releases held-back platform calls
    settle();
    EXPECT_EQ(::vedur::capture::platform::LoopbackActivationHandler::live(), 0u);
    expect_left_clean(before_);
    EXPECT_EQ(core::running_threads(), 0u) << "threads left running";
    com::co_uninitialize();
    kernel::set_clock(nullptr);
    sim::FaultPlan::global().reset();
    driver_.reset();
  }

  // Lets threads that end by themselves (activation threads, platform workers) finish.
  static void settle() {
    using namespace os;
    (void)eventually([] {
      return audio::Engine::global().stats().live() == 0 &&
             ::vedur::capture::platform::LoopbackActivationHandler::live() == 0 &&
             core::running_threads() == 0 && kernel::live_handles() == 0;
    });
  }

  core::VirtualClock clock_;
  std::optional<QuietClockDriver> driver_;
  MachineCounts before_;
};

}  // namespace vedur::test
