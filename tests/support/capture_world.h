#pragma once
// A small simulated desktop on a virtual clock for graphics-capture tests: a 60 Hz monitor
// and a 144 Hz monitor, a moving-picture window on the first and a static one on the second.
// The global World gets this desktop and the clock for the fixture's lifetime.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/clock.h"
#include "core/thread.h"
#include "os/capture/session.h"
#include "os/gpu/texture.h"
#include "os/sim/fault_plan.h"
#include "os/sim/scenario.h"
#include "os/sim/world.h"
#include "support/machine_clean.h"
#include "support/threads.h"
#include "support/wait.h"

namespace vedur::test {

class CaptureWorld : public ::testing::Test {
 protected:
  static constexpr uint64_t kMonitor60 = 0x10001;
  static constexpr uint64_t kMonitor144 = 0x10003;
  static constexpr uint64_t kMoving = 0xA0010;
  static constexpr uint64_t kStatic = 0xA0020;

  CaptureWorld() : clock_(core::WallTime(std::chrono::seconds(1'700'000'000)), false) {
    os::sim::FaultPlan::global().reset();
    threads_before_ = threads_besides_runtimes_at_rest();
    os::sim::Desktop d;
    d.monitors.push_back({.handle = kMonitor60, .device = u"\\\\.\\DISPLAY1",
                          .rect = {0, 0, 1280, 720}, .work = {0, 0, 1280, 680},
                          .refresh_hz = 60, .primary = true});
    d.monitors.push_back({.handle = kMonitor144, .device = u"\\\\.\\DISPLAY2",
                          .rect = {1280, 0, 2560, 720}, .work = {1280, 0, 2560, 720},
                          .refresh_hz = 144});
    d.processes.push_back({.pid = 900, .parent_pid = 4, .image_path = u"C:\\Games\\game.exe"});
    os::sim::Window moving;
    moving.handle = kMoving;
    moving.pid = 900;
    moving.class_name = u"GameWindow";
    moving.title = u"Game";
    moving.rect = {100, 50, 420, 230};  // 320 x 180
    moving.picture = {os::sim::Picture::Kind::Moving, 0x3050A0, 7};
    d.windows.push_back(moving);
    os::sim::Window still;
    still.handle = kStatic;
    still.pid = 900;
    still.class_name = u"Launcher";
    still.title = u"Launcher";
    still.rect = {1400, 100, 1560, 190};  // 160 x 90
    still.picture = {os::sim::Picture::Kind::Static, 0x808020, 3};
    d.windows.push_back(still);
    world().load(d);
    world().set_clock(&clock_);
    before_ = machine_counts();
  }

  ~CaptureWorld() override {
    world().set_clock(nullptr);
    // Objects still held by the test's members go with them after this; misuse must be none.
    const MachineCounts now = machine_counts();
    EXPECT_EQ(now.capture_misuse, before_.capture_misuse) << "capture misused: " << os::capture::last_misuse();
    EXPECT_EQ(now.gpu_misuse, before_.gpu_misuse) << "GPU misused: " << os::gpu::last_misuse();
    world().load(os::sim::default_desktop());
    os::sim::FaultPlan::global().reset();
  }

  static os::sim::World& world() { return os::sim::World::global(); }
  core::VirtualClock& clock() { return clock_; }

  // Moves virtual time on and waits until the session's compositor has caught up.
  void step(const os::capture::GraphicsCaptureSession& session, core::Duration d) {
    clock_.advance(d);
    wait_composed(session);
  }
  void wait_composed(const os::capture::GraphicsCaptureSession& session) {
    const core::Instant target = clock_.now();
    const auto give_up = std::chrono::steady_clock::now() + test::kPatience;
    while (session.composed_until() < target) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the compositor did not catch up";
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  // The picture time (ms) the moving picture wrote into the first four pixels of a frame.
  static uint32_t stamped_ms(const os::gpu::Texture2D& t) {
    auto px = os::gpu::download_packed(t);
    uint32_t ms = 0;
    for (int i = 0; i < 4; ++i) ms = (ms << 8) | px[size_t(i) * 4];
    return ms;
  }

  // Waits (in real time, bounded) until `pred` holds.
  template <class Pred>
  static bool eventually(Pred pred) {
    return test::eventually(pred);
  }

  // The threads running now that no runtime runs (support/threads.h): what a capture starts and
  // ends, counted against threads_before_.
  static size_t threads() { return threads_besides_runtimes(); }

  size_t threads_before_ = 0;
  MachineCounts before_;

 private:
  core::VirtualClock clock_;
};

}  // namespace vedur::test
