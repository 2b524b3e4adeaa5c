#pragma once
// The simulated machine the replay threads run on: a 60 Hz monitor with a small game window,
// the game, the program and its web view's browser as processes (each playing its own tone
// or bursts), speakers and a microphone, and the built-in GPU with its NVENC runtime, all on
// one virtual clock that a driver moves forward whenever every thread is waiting on it.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "capture/clips/replay_video.h"
#include "capture/clips/ring.h"
#include "capture/platform/wasapi_activate.h"
#include "capture/platform/wasapi_streams.h"
#include "core/clock.h"
#include "core/thread.h"
#include "os/audio/engine.h"
#include "os/capture/session.h"
#include "os/kernel/kernel.h"
#include "os/sim/fault_plan.h"
#include "os/sim/scenario.h"
#include "os/sim/world.h"
#include "os/win/multimedia.h"
#include "support/quiet.h"
#include "support/wait.h"

namespace vedur::test {

using namespace std::chrono_literals;

class ReplayWorld : public ::testing::Test {
 protected:
  static constexpr uint64_t kMonitor = 0x10001;
  static constexpr uint64_t kGameWindow = 0xA0010;
  static constexpr uint32_t kSelfPid = 6200;
  static constexpr uint32_t kBrowserPid = 6240;
  static constexpr uint32_t kBrowserChildPid = 6250;
  static constexpr uint32_t kGamePid = 900;
  static constexpr double kGameHz = 660;
  static constexpr double kCallHz = 440;
  static constexpr double kMicHz = 300;

  ReplayWorld() : clock_(core::WallTime(std::chrono::seconds(1'700'000'000)), false) {}

  void SetUp() override {
    os::sim::FaultPlan::global().reset();
    os::sim::Desktop d;
    d.monitors.push_back({.handle = kMonitor, .device = u"\\\\.\\DISPLAY1", .rect = {0, 0, 1280, 720},
                          .work = {0, 0, 1280, 680}, .refresh_hz = 60, .primary = true});
    d.self_pid = kSelfPid;
    d.webview_browser_pid = kBrowserPid;
    d.processes.push_back({.pid = kSelfPid, .parent_pid = 1, .image_path = u"C:\\Program Files\\Vedur\\vedur.exe"});
    d.processes.push_back({.pid = kBrowserPid, .parent_pid = kSelfPid, .image_path = u"C:\\WebView\\browser.exe"});
    d.processes.push_back({.pid = kBrowserChildPid, .parent_pid = kBrowserPid,
                           .image_path = u"C:\\WebView\\renderer.exe", .audio = os::sim::AudioTone{kCallHz, 0.3}});
    d.processes.push_back({.pid = kGamePid, .parent_pid = 4, .image_path = u"C:\\Games\\game.exe",
                           .audio = os::sim::AudioTone{kGameHz, 0.3}});
    os::sim::Window game;
    game.handle = kGameWindow;
    game.pid = kGamePid;
    game.class_name = u"GameWindow";
    game.title = u"Game";
    game.rect = {100, 50, 420, 230};  // 320 x 180
    game.picture = {os::sim::Picture::Kind::Static, 0x203040, 7};
    d.windows.push_back(game);
    const os::sim::Desktop builtin = os::sim::default_desktop();
    d.gpu = builtin.gpu;
    if (builtin.sections.contains("gpu")) d.sections["gpu"] = builtin.sections.at("gpu");
    adjust(d);
    os::sim::World::global().load(d);
    os::kernel::set_clock(&clock_);
    os::kernel::set_current_process_id(kSelfPid);
    capture::platform::webview2_browser_pid().store(kBrowserPid);

    auto& e = os::audio::Engine::global();
    e.reset();
    e.add_endpoint({.id = "spk", .friendly_name = u"Speakers", .flow = os::audio::DataFlow::Render});
    e.set_default_all_roles(os::audio::DataFlow::Render, "spk");
    e.add_endpoint({.id = "mic", .friendly_name = u"Microphone", .flow = os::audio::DataFlow::Capture,
                    .mix_format = os::audio::make_format(true, 1, 48000, true), .tone_hz = kMicHz, .level = 0.4f});
    e.set_default_all_roles(os::audio::DataFlow::Capture, "mic");
    capture::platform::set_clip_mic(std::nullopt);
    capture::clips::replay_stop_reason().set(std::nullopt);
    timer_periods_before_ = os::win::timer_period_requests(1);
  }

  void TearDown() override {
    os::sim::FaultPlan::global().reset();
    EXPECT_EQ(os::win::timer_period_requests(1), timer_periods_before_) << "the 1 ms timer period was not ended";
    os::kernel::set_clock(nullptr);
    capture::platform::webview2_browser_pid().store(0);
    os::sim::World::global().load(os::sim::default_desktop());
    capture::clips::replay_stop_reason().set(std::nullopt);
  }

  // Changes what the game window shows.
  static void set_game_picture(os::sim::Picture picture) {
    os::sim::Desktop d = os::sim::World::global().snapshot();
    for (auto& w : d.windows) {
      if (w.handle == kGameWindow) w.picture = picture;
    }
    os::sim::World::global().load(d);
  }

  // A test's own changes to the desktop before it is loaded.
  virtual void adjust(os::sim::Desktop& desktop) { (void)desktop; }

  std::shared_ptr<capture::clips::ReplayRing> make_ring(uint64_t window_us = 30'000'000, uint32_t fps = 30,
                                                        bool h264 = true) {
    return capture::clips::ReplayRing::create(clock_, window_us, fps, h264);
  }

  // Moves the clock on until `done()` holds or `until` is reached: each step goes to the
  // earliest deadline of the threads waiting on the clock (at most `max_step` ahead), taken
  // only when at least `threads` of them wait, none is due any more and every other thread of
  // the process is asleep (the real work of a step, however slowly a loaded machine does it,
  // is done before the next instant); after each step the compositors catch up with it. Each
  // step has the patience: a loaded machine makes the whole span slow, never one step.
  template <class Done>
  bool drive(core::Duration span, size_t threads, Done done, core::Duration max_step = 1ms) {
    const core::Instant until = clock_.now() + span;
    BusyTally tally;
    std::vector<BusyThread> busy;
    while (clock_.now() < until && !done()) {
      auto give_up = std::chrono::steady_clock::now() + kPatience;
      for (;;) {
        if (done()) return true;
        const auto earliest = clock_.earliest_deadline();
        if (clock_.waiters() >= threads && earliest && *earliest > clock_.now()) {
          if (other_threads_asleep(&busy)) break;
          tally.add(busy);
        }
        if (std::chrono::steady_clock::now() > give_up) {
          ADD_FAILURE() << "the clock stopped being driven: " << clock_.waiters() << " of " << threads
                        << " threads wait on it; threads that kept running: " << tally.text();
          return false;
        }
        std::this_thread::sleep_for(50us);
      }
      const core::Instant now = clock_.now();
      const core::Instant target = std::min({*clock_.earliest_deadline(), now + max_step, until});
      clock_.advance(target - now);
      give_up = std::chrono::steady_clock::now() + kPatience;
      while (os::capture::compositors_composed_until() < target) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(50us);
      }
    }
    return true;
  }
  bool drive(core::Duration span, size_t threads) {
    return drive(span, threads, [] { return false; });
  }

  core::VirtualClock clock_;
  uint32_t timer_periods_before_ = 0;
};

}  // namespace vedur::test
