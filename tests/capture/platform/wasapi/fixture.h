#pragma once
// The simulated audio stack, reset for each test: default devices, no faults, a virtual clock
// for waits, this thread in the multithreaded apartment; at the end nothing may be left alive.

#include <gtest/gtest.h>

#include <thread>

#include "capture/platform/wasapi_activate.h"
#include "core/thread.h"
#include "os/audio/engine.h"
#include "os/com/com.h"
#include "os/kernel/kernel.h"
#include "os/sim/fault_plan.h"
#include "support/machine_clean.h"

namespace vedur::test {

class WasapiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace os;
    sim::FaultPlan::global().reset();
    audio::Engine::global().reset();
    audio::Engine::global().install_default_devices();
    clock_.set_grace(std::chrono::milliseconds(300));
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
  }

  // Lets threads that end by themselves (activation threads, platform workers) finish.
  static void settle() {
    using namespace os;
    for (int i = 0; i < 10000; ++i) {
      if (audio::Engine::global().stats().live() == 0 &&
          ::vedur::capture::platform::LoopbackActivationHandler::live() == 0 &&
          core::running_threads() == 0 && kernel::live_handles() == 0) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  core::VirtualClock clock_;
  MachineCounts before_;
};

}  // namespace vedur::test
