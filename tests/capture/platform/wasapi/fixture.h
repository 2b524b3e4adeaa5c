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
    sim::FaultPlan::global().set_clock(&clock_);
    capture::platform::webview2_browser_pid().store(0);
    ASSERT_TRUE(com::ok(com::co_initialize_ex(nullptr, com::Concurrency::Multithreaded)));
    misuse_before_ = audio::Engine::global().stats().misuse;
  }

  void TearDown() override {
    using namespace os;
    sim::FaultPlan::global().clear();  // releases held-back platform calls
    settle();
    EXPECT_EQ(audio::Engine::global().stats().live(), 0u) << "audio objects left alive";
    EXPECT_EQ(capture::platform::LoopbackActivationHandler::live(), 0u);
    EXPECT_EQ(kernel::live_handles(), 0u) << "handles left open";
    EXPECT_EQ(com::live_task_blocks(), 0u) << "task memory left";
    EXPECT_EQ(com::live_objects(), 0u);
    EXPECT_EQ(audio::Engine::global().stats().misuse - misuse_before_, 0u) << "platform misused";
    EXPECT_EQ(core::running_threads(), 0u) << "threads left running";
    com::co_uninitialize();
    kernel::set_clock(nullptr);
    sim::FaultPlan::global().set_clock(nullptr);
    sim::FaultPlan::global().reset();
  }

  // Lets threads that end by themselves (activation threads, platform workers) finish.
  static void settle() {
    using namespace os;
    for (int i = 0; i < 10000; ++i) {
      if (audio::Engine::global().stats().live() == 0 &&
          capture::platform::LoopbackActivationHandler::live() == 0 &&
          core::running_threads() == 0 && kernel::live_handles() == 0) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  core::VirtualClock clock_;
  uint64_t misuse_before_ = 0;
};

}  // namespace vedur::test
