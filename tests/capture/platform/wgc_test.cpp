// The graphics-capture source over the capture stand-in: target ids to items, the session's
// start with every failure branch, frame signals through the bounded channel, the newest-frame
// rule, pacing on the monitor's refresh and the minimum update interval, closing, and the
// timer-resolution opt-out.

#include "capture/platform/wgc.h"

#include <gtest/gtest.h>

#include "capture/platform/timer_res.h"
#include "os/win/process_info.h"
#include "support/capture_world.h"
#include "support/log_capture.h"

namespace vedur::capture::platform {
namespace {

using namespace std::chrono_literals;
using os::sim::FaultKind;

class WgcTest : public test::CaptureWorld {
 protected:
  void fault(std::string call, FaultKind kind = FaultKind::Fail, uint32_t code = 0x80004005) {
    os::sim::FaultPlan::global().add({.call = std::move(call), .kind = kind, .code = code});
  }
  static std::string id(uint64_t hwnd) { return "hwnd:" + std::to_string(hwnd); }

  D3dDevice device_ = *create_d3d_device();
  FrameCounter frames_ = std::make_shared<std::atomic<uint64_t>>(0);
};

TEST_F(WgcTest, TargetIdsBecomeItems) {
  auto d = world().snapshot();
  os::sim::Window w42;
  w42.handle = 42;
  w42.pid = 900;
  w42.rect = {0, 0, 64, 48};
  d.windows.push_back(w42);
  world().load(d);
  auto item = create_capture_item("hwnd:+42");
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ((*item)->handle(), 42u);
  EXPECT_EQ((*create_capture_item("monitor:" + std::to_string(kMonitor144)))->handle(), kMonitor144);
  struct {
    const char* id;
    const char* text;
  } bad[] = {
      {"hwnd:", "Invalid hwnd (0xFFFFFFFF)"},         {"hwnd:+", "Invalid hwnd (0xFFFFFFFF)"},
      {"hwnd:-1", "Invalid hwnd (0xFFFFFFFF)"},       {"hwnd:-", "Invalid hwnd (0xFFFFFFFF)"},
      {"hwnd:4x", "Invalid hwnd (0xFFFFFFFF)"},
      {"hwnd:18446744073709551616", "Invalid hwnd (0xFFFFFFFF)"},
      {"HWND:42", "Unknown target kind (0xFFFFFFFF)"}, {"window:42", "Unknown target kind (0xFFFFFFFF)"},
      {"mon", "Unknown target kind (0xFFFFFFFF)"},     {"", "Unknown target kind (0xFFFFFFFF)"},
      {"monitor:", "Invalid monitor (0xFFFFFFFF)"},    {"monitor:1 ", "Invalid monitor (0xFFFFFFFF)"},
      {"hwnd:7", "The parameter is incorrect. (0x80070057)"},
  };
  for (auto& b : bad) {
    auto r = create_capture_item(b.id);
    ASSERT_FALSE(r) << b.id;
    EXPECT_EQ(r.error().text(), b.text) << b.id;
  }
  // The factory comes first, before the text is looked at.
  fault("RoGetActivationFactory(GraphicsCaptureItem)", FaultKind::Fail, 0x80040154);
  EXPECT_EQ(create_capture_item("nonsense").error().text(), "Class not registered (0x80040154)");
  os::sim::FaultPlan::global().reset();
  fault("IGraphicsCaptureItemInterop::CreateForMonitor", FaultKind::Empty);
  EXPECT_EQ(create_capture_item("monitor:" + std::to_string(kMonitor60)).error().text(),
            "HRESULT(0x80004003)");
}

TEST_F(WgcTest, MinimumUpdateIntervals) {
  struct {
    uint32_t fps;
    std::optional<uint32_t> hz;
    int64_t interval;
  } cases[] = {
      {60, 60, 83333},   {30, 144, 243055}, {60, 144, 104166}, {30, 60, 250000},
      {120, 60, 83333},  {60, std::nullopt, 83333}, {1000, std::nullopt, 10000},
      {0, std::nullopt, 5000000}, {30, 0u, 166666}, {30, 1u, 166666}, {30, 2u, 2500000},
      {5000, 240, 20833},
  };
  for (auto& c : cases) {
    EXPECT_EQ(min_update_interval(c.fps, c.hz), c.interval)
        << c.fps << " fps at " << (c.hz ? std::to_string(*c.hz) : "unknown");
  }
}

TEST_F(WgcTest, MonitorRefreshRates) {
  ASSERT_TRUE(world().move(kStatic, {1400, 100, 1560, 190}));
  EXPECT_EQ(monitor_refresh_hz(id(kStatic)), 144u);
  EXPECT_EQ(monitor_refresh_hz(id(kMoving)), 60u);
  EXPECT_EQ(monitor_refresh_hz("monitor:" + std::to_string(kMonitor144)), 144u);
  EXPECT_EQ(monitor_refresh_hz("monitor:99"), std::nullopt);
  EXPECT_EQ(monitor_refresh_hz("hwnd:x"), std::nullopt);
  EXPECT_EQ(monitor_refresh_hz("screen"), std::nullopt);
  fault("EnumDisplaySettingsW");
  EXPECT_EQ(monitor_refresh_hz(id(kMoving)), std::nullopt);
  os::sim::FaultPlan::global().reset();
  fault("GetMonitorInfoW");
  EXPECT_EQ(monitor_refresh_hz(id(kMoving)), std::nullopt);
  os::sim::FaultPlan::global().reset();
  for (uint32_t hz : {0u, 1u}) {
    auto d = world().snapshot();
    d.monitors[0].refresh_hz = hz;
    world().load(d);
    EXPECT_EQ(monitor_refresh_hz(id(kMoving)), std::nullopt) << hz << " is a hardware default";
  }
}

TEST_F(WgcTest, StartsACaptureThatSignalsEveryFrame) {
  auto item = *create_capture_item(id(kMoving));
  test::LogCapture log;
  auto s = WgcSession::start(device_, item, 30, id(kMoving), frames_);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->width, 320);
  EXPECT_EQ(s->height, 180);
  EXPECT_EQ(s->refresh_hz, 60u);
  EXPECT_EQ(s->item, item);
  EXPECT_TRUE(s->session->started());
  EXPECT_TRUE(s->session->cursor_capture_enabled());
  EXPECT_FALSE(s->session->border_required());
  EXPECT_EQ(s->session->min_update_interval().duration, 250000);
  EXPECT_TRUE(log.matching("SetMinUpdateInterval").empty());

  ASSERT_TRUE(eventually([&] { return s->frame_signals.size() == 1; }));
  auto frame = take_latest_frame(s->frame_pool);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame_content_size(frame), (std::pair{320, 180}));
  auto texture = frame_texture(frame);
  ASSERT_TRUE(texture) << texture.error().text();
  EXPECT_EQ((*texture)->desc().width, 320u);
  EXPECT_EQ((*texture)->device_core(), device_.device->core());
  auto picture = *world().window_picture(kMoving, std::chrono::milliseconds(stamped_ms(**texture)));
  EXPECT_EQ(gpu::download_packed(**texture), picture.bgra) << "the window's own pixels";

  // 30 fps on a 60 Hz monitor: every second refresh.
  (void)s->frame_signals.try_recv();
  for (int i = 0; i < 60; ++i) {
    step(*s->session, std::chrono::nanoseconds(1'000'000'000 / 60));
    (void)take_latest_frame(s->frame_pool);
  }
  EXPECT_EQ(frames_->load(), 31u);
}

TEST_F(WgcTest, SlowConsumerGetsTheNewestFrameAndSignalsStopAtFour) {
  auto s = *WgcSession::start(device_, *create_capture_item(id(kMoving)), 60, id(kMoving), frames_);
  wait_composed(*s.session);
  for (int i = 0; i < 2; ++i) step(*s.session, 17ms);
  ASSERT_EQ(frames_->load(), 3u);
  EXPECT_EQ(s.frame_pool->waiting(), 3u);
  const uint32_t newest_ms =
      uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(world().picture_time()).count());
  auto frame = take_latest_frame(s.frame_pool);
  ASSERT_TRUE(frame);
  EXPECT_EQ(stamped_ms(**frame_texture(frame)), newest_ms);
  EXPECT_EQ(s.frame_pool->waiting(), 0u) << "older frames are released";
  EXPECT_FALSE(take_latest_frame(s.frame_pool)) << "an empty pool gives none";

  // Nobody reads the signals: the channel holds four, the counter counts all.
  frame.reset();
  for (int i = 0; i < 6; ++i) {
    step(*s.session, 17ms);
    (void)take_latest_frame(s.frame_pool);
  }
  EXPECT_EQ(frames_->load(), 9u);
  EXPECT_EQ(s.frame_signals.size(), kFrameSignalCapacity);
}

TEST_F(WgcTest, FiveEventsWithNobodyReceivingLeaveFourSignals) {
  auto [tx, rx] = core::channel<FrameSignal>(kFrameSignalCapacity);
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  FrameArrivedSignal handler(std::move(tx), counter);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(handler.invoke(nullptr), 0u);
  EXPECT_EQ(rx.size(), 4u);
  EXPECT_EQ(counter->load(), 5u);
}

TEST_F(WgcTest, TakeLatestFrameStopsAtAFailingCall) {
  auto s = *WgcSession::start(device_, *create_capture_item(id(kMoving)), 60, id(kMoving), nullptr);
  wait_composed(*s.session);
  for (int i = 0; i < 2; ++i) step(*s.session, 17ms);
  ASSERT_EQ(s.frame_pool->waiting(), 3u);
  os::sim::FaultPlan::global().add(
      {.call = "Direct3D11CaptureFramePool::TryGetNextFrame", .kind = FaultKind::Fail, .nth = 2});
  auto first = take_latest_frame(s.frame_pool);
  ASSERT_TRUE(first) << "the frame obtained before the failure";
  EXPECT_EQ(s.frame_pool->waiting(), 2u);
  os::sim::FaultPlan::global().reset();
  os::sim::FaultPlan::global().add(
      {.call = "Direct3D11CaptureFramePool::TryGetNextFrame", .kind = FaultKind::Fail, .nth = 1});
  EXPECT_FALSE(take_latest_frame(s.frame_pool));
}

TEST_F(WgcTest, FrameTextureAndContentSizeFailures) {
  auto s = *WgcSession::start(device_, *create_capture_item(id(kMoving)), 60, id(kMoving), nullptr);
  wait_composed(*s.session);
  auto frame = take_latest_frame(s.frame_pool);
  ASSERT_TRUE(frame);
  struct {
    const char* call;
    FaultKind kind;
    const char* text;
  } cases[] = {
      {"IDirect3D11CaptureFrame::get_Surface", FaultKind::Fail, "Unspecified error (0x80004005)"},
      {"IDirect3D11CaptureFrame::get_Surface", FaultKind::Empty, "HRESULT(0x80004003)"},
      {"IDirect3DSurface::QueryInterface(IDirect3DDxgiInterfaceAccess)", FaultKind::Empty,
       "Invalid pointer (0x80004003)"},
      {"IDirect3DDxgiInterfaceAccess::GetInterface", FaultKind::Fail, "Unspecified error (0x80004005)"},
      {"IDirect3DDxgiInterfaceAccess::GetInterface", FaultKind::Empty, "HRESULT(0x80004003)"},
  };
  for (auto& c : cases) {
    os::sim::FaultPlan::global().reset();
    fault(c.call, c.kind);
    auto t = frame_texture(frame);
    ASSERT_FALSE(t) << c.call;
    EXPECT_EQ(t.error().text(), c.text) << c.call;
  }
  os::sim::FaultPlan::global().reset();
  fault("IDirect3D11CaptureFrame::get_ContentSize");
  EXPECT_EQ(frame_content_size(frame), std::nullopt);
}

TEST_F(WgcTest, EveryStartFailureIsReturnedAndLeavesNothingRunning) {
  struct {
    const char* call;
    FaultKind kind;
    const char* text;
  } cases[] = {
      {"IGraphicsCaptureItem::get_Size", FaultKind::Fail, "Unspecified error (0x80004005)"},
      {"Direct3D11CaptureFramePool::CreateFreeThreaded", FaultKind::Fail, "Unspecified error (0x80004005)"},
      {"Direct3D11CaptureFramePool::CreateFreeThreaded", FaultKind::Empty, "HRESULT(0x80004003)"},
      {"Direct3D11CaptureFramePool::add_FrameArrived", FaultKind::Fail, "Unspecified error (0x80004005)"},
      {"IGraphicsCaptureItem::add_Closed", FaultKind::Fail, "Unspecified error (0x80004005)"},
      {"Direct3D11CaptureFramePool::CreateCaptureSession", FaultKind::Fail, "Unspecified error (0x80004005)"},
      {"GraphicsCaptureSession::QueryInterface(IGraphicsCaptureSession2)", FaultKind::Fail,
       "Unspecified error (0x80004005)"},
      {"IGraphicsCaptureSession2::put_IsCursorCaptureEnabled", FaultKind::Fail,
       "Unspecified error (0x80004005)"},
      {"IGraphicsCaptureSession::StartCapture", FaultKind::Fail, "Unspecified error (0x80004005)"},
  };
  auto item = *create_capture_item(id(kMoving));
  for (auto& c : cases) {
    os::sim::FaultPlan::global().reset();
    fault(c.call, c.kind);
    auto s = WgcSession::start(device_, item, 60, id(kMoving), frames_);
    ASSERT_FALSE(s) << c.call;
    EXPECT_EQ(s.error().text(), c.text) << c.call;
    EXPECT_EQ(os::capture::live(os::capture::Kind::Session), 0) << c.call;
    EXPECT_EQ(os::capture::live(os::capture::Kind::FramePool), 0) << c.call;
    EXPECT_EQ(threads(), threads_before_) << c.call;
    EXPECT_EQ(item->closed_handler_count(), 0u) << c.call << ": a Closed handler stays registered";
  }
  // The border is optional: its failures do not matter.
  for (const char* call : {"GraphicsCaptureSession::QueryInterface(IGraphicsCaptureSession3)",
                           "IGraphicsCaptureSession3::put_IsBorderRequired"}) {
    os::sim::FaultPlan::global().reset();
    fault(call);
    auto s = WgcSession::start(device_, item, 60, id(kMoving), frames_);
    ASSERT_TRUE(s) << call;
    EXPECT_TRUE(s->session->border_required());
    EXPECT_EQ(item->closed_handler_count(), 1u);
    // Moving the session keeps one registration, owned by the new place.
    WgcSession moved = std::move(*s);
    s = tl::unexpected(core::WinError{});
    EXPECT_EQ(item->closed_handler_count(), 1u);
  }
  EXPECT_EQ(item->closed_handler_count(), 0u) << "sessions that ended leave no Closed handler";
}

TEST_F(WgcTest, WithoutTheIntervalInterfaceStartLogsAndRateChangesWarn) {
  auto d = world().snapshot();
  d.sections["capture"] = R"({"minUpdateInterval": false})";
  world().load(d);
  test::LogCapture log;
  auto s = WgcSession::start(device_, *create_capture_item(id(kMoving)), 60, id(kMoving), frames_);
  ASSERT_TRUE(s);
  auto info = log.matching("SetMinUpdateInterval");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].level, core::log::Level::Info);
  EXPECT_EQ(info[0].target, "app_lib::capture::platform::wgc");
  EXPECT_EQ(info[0].message,
            "[NativeCapture] SetMinUpdateInterval unavailable (pre-Win11 build) — WGC delivers at "
            "full rate; loop pacing drops the surplus");
  s->set_target_fps(30);
  auto warn = log.matching("refused");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, core::log::Level::Warn);
  EXPECT_EQ(warn[0].message,
            "[NativeCapture] WGC refused a 30 fps delivery rate (No such interface supported "
            "(0x80004002)); composition stays at full rate");
  EXPECT_EQ(s->session->min_update_interval().duration, 0) << "full rate stays";
}

TEST_F(WgcTest, SetTargetFpsChangesTheInterval) {
  auto s = *WgcSession::start(device_, *create_capture_item(id(kMoving)), 60, id(kMoving), frames_);
  EXPECT_EQ(s.session->min_update_interval().duration, 83333);
  s.set_target_fps(30);
  EXPECT_EQ(s.session->min_update_interval().duration, 250000);
  test::LogCapture log;
  fault("IGraphicsCaptureSession5::put_MinUpdateInterval", FaultKind::Fail, 0x80070057);
  s.set_target_fps(1);
  EXPECT_EQ(s.session->min_update_interval().duration, 250000) << "the previous interval stays";
  EXPECT_EQ(log.matching("WGC refused a 1 fps delivery rate (The parameter is incorrect. (0x80070057))").size(), 1u);
}

TEST_F(WgcTest, ClosedItemDisconnectsTheChannelOnceThePoolLetsGo) {
  auto s = *WgcSession::start(device_, *create_capture_item(id(kMoving)), 60, id(kMoving), frames_);
  wait_composed(*s.session);
  ASSERT_TRUE(world().close_window(kMoving));
  step(*s.session, 17ms);
  (void)take_latest_frame(s.frame_pool);
  EXPECT_TRUE(s.frame_signals.try_recv()) << "the signal sent before the close";
  EXPECT_EQ(s.frame_signals.try_recv().error(), core::RecvError::Empty)
      << "the frame-arrived handler still holds its end";
  s.frame_pool->close();
  EXPECT_EQ(s.frame_signals.try_recv().error(), core::RecvError::Closed);
}

TEST_F(WgcTest, TheCounterLivesAsLongAsAHandlerCountsIntoIt) {
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  std::weak_ptr<std::atomic<uint64_t>> watch = counter;
  {
    auto s = *WgcSession::start(device_, *create_capture_item(id(kMoving)), 60, id(kMoving), counter);
    counter.reset();  // the owner lets go while the capture runs
    wait_composed(*s.session);
    step(*s.session, 17ms);
    (void)take_latest_frame(s.frame_pool);
    ASSERT_FALSE(watch.expired()) << "the frame-arrived handler keeps the counter";
    EXPECT_EQ(watch.lock()->load(), 2u);
  }
  EXPECT_TRUE(watch.expired()) << "dropping the session releases the handler and its counter";
}

TEST_F(WgcTest, MinimisedSourceSendsNothingAndResizeShowsInTheContentSize) {
  auto s = *WgcSession::start(device_, *create_capture_item(id(kMoving)), 60, id(kMoving), frames_);
  wait_composed(*s.session);
  (void)take_latest_frame(s.frame_pool);
  const uint64_t before = frames_->load();
  ASSERT_TRUE(world().minimize(kMoving));
  for (int i = 0; i < 5; ++i) step(*s.session, 17ms);
  EXPECT_EQ(frames_->load(), before);
  ASSERT_TRUE(world().restore(kMoving));
  ASSERT_TRUE(world().resize(kMoving, 400, 240));
  step(*s.session, 17ms);
  auto frame = take_latest_frame(s.frame_pool);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame_content_size(frame), (std::pair{400, 240}));
  EXPECT_EQ(s.width, 320) << "the start size stays with the session";
}

TEST_F(WgcTest, DroppingTheSessionStopsEverything) {
  {
    auto s = *WgcSession::start(device_, *create_capture_item(id(kMoving)), 60, id(kMoving), frames_);
    wait_composed(*s.session);
    auto frame = take_latest_frame(s.frame_pool);
    auto moved = std::move(s);
    EXPECT_EQ(threads(), threads_before_ + 1);
  }
  EXPECT_EQ(threads(), threads_before_);
  EXPECT_EQ(os::capture::live(os::capture::Kind::Session), 0);
  EXPECT_EQ(os::capture::live(os::capture::Kind::FramePool), 0);
  EXPECT_EQ(os::capture::live(os::capture::Kind::Frame), 0);
  EXPECT_EQ(os::capture::live(os::capture::Kind::Item), 0);
}

TEST(TimerResolution, OptsOutOnceAndLogsARefusal) {
  testing::reset_timer_resolution_once();
  os::sim::FaultPlan::global().reset();
  os::sim::FaultPlan::global().add({.call = "SetProcessInformation", .code = 87});
  test::LogCapture log;
  opt_out_timer_resolution();
  opt_out_timer_resolution();
  EXPECT_EQ(os::sim::FaultPlan::global().calls("SetProcessInformation"), 1u) << "not retried";
  auto lines = log.matching("timer-resolution");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            "[NativeCapture] Background timer-resolution opt-out unavailable: The parameter is "
            "incorrect. (0x80070057)");
  EXPECT_EQ(lines[0].target, "app_lib::capture::platform::timer_res");

  testing::reset_timer_resolution_once();
  os::sim::FaultPlan::global().reset();
  opt_out_timer_resolution();
  const auto state = os::win::process_power_throttling();
  EXPECT_EQ(state.ControlMask & os::win::kPowerThrottlingIgnoreTimerResolution,
            os::win::kPowerThrottlingIgnoreTimerResolution);
  EXPECT_EQ(state.StateMask & os::win::kPowerThrottlingIgnoreTimerResolution, 0u)
      << "throttling of timer resolution is off";
}

}  // namespace
}  // namespace vedur::capture::platform
