// The graphics-capture stand-in: items and their Closed event, frame pools with real window
// pixels, the compositor's cadence (refresh rate, minimum update interval, changed pictures
// only), a full pool, minimised and resized windows, closing, and nothing left behind.

#include <gtest/gtest.h>

#include "os/capture/frame_pool.h"
#include "os/capture/item.h"
#include "os/capture/session.h"
#include "os/gpu/device.h"
#include "support/capture_world.h"

namespace vedur::os::capture {
namespace {

using namespace std::chrono_literals;

struct CountingArrived : FrameArrivedHandler {
  std::atomic<int> calls{0};
  std::atomic<bool>* destroyed = nullptr;
  ~CountingArrived() override {
    if (destroyed) *destroyed = true;
  }
  uint32_t invoke(const Ref<Direct3D11CaptureFramePool>& sender) override {
    EXPECT_TRUE(sender);
    ++calls;
    return 0;
  }
};

struct CountingClosed : ItemClosedHandler {
  std::atomic<int> calls{0};
  uint32_t invoke(const Ref<GraphicsCaptureItem>& sender) override {
    EXPECT_TRUE(sender && sender->is_closed());
    ++calls;
    return 0;
  }
};

// Everything a capture needs, on the fixture's world.
struct Capture {
  Ref<gpu::Device> device;
  Ref<gpu::Direct3DDevice> d3d;
  Ref<GraphicsCaptureItem> item;
  Ref<Direct3D11CaptureFramePool> pool;
  Ref<CountingArrived> arrived = std::make_shared<CountingArrived>();
  Ref<GraphicsCaptureSession> session;

  Capture(uint64_t handle, bool window, int32_t buffers = 4) {
    const uint32_t level = gpu::kFeatureLevel11_0;
    device = gpu::create_device(nullptr, gpu::DriverType::Hardware, 0x820, {&level, 1}, 7)->device;
    d3d = *gpu::create_direct3d11_device_from_dxgi_device(*device->query_dxgi_device());
    auto interop = *get_capture_item_interop();
    item = window ? *interop->create_for_window(handle) : *interop->create_for_monitor(handle);
    pool = *Direct3D11CaptureFramePool::create_free_threaded(d3d, kPixelFormatB8G8R8A8UIntNormalized,
                                                             buffers, *item->size());
    (void)*pool->add_frame_arrived(arrived);
    session = *pool->create_capture_session(item);
  }
  ~Capture() {
    if (session) session->close();
    if (pool) pool->close();
  }
  // Takes and releases every waiting frame; answers how many there were.
  int drain() {
    int n = 0;
    while (true) {
      auto f = pool->try_get_next_frame();
      if (!f || !*f) return n;
      ++n;
    }
  }
};

class CaptureTest : public test::CaptureWorld {};

TEST_F(CaptureTest, ItemsForWindowsAndMonitorsAndTheirSizes) {
  auto interop = *get_capture_item_interop();
  auto w = *interop->create_for_window(kMoving);
  EXPECT_EQ(*w->size(), (SizeInt32{320, 180}));
  EXPECT_EQ(w->display_name(), u"Game");
  auto m = *interop->create_for_monitor(kMonitor144);
  EXPECT_EQ(*m->size(), (SizeInt32{1280, 720}));
  EXPECT_EQ(interop->create_for_window(0xDEAD).error().hresult, hr::kInvalidArg);
  EXPECT_EQ(interop->create_for_monitor(kMoving).error().hresult, hr::kInvalidArg);
  ASSERT_TRUE(world().resize(kMoving, 400, 300));
  EXPECT_EQ(*w->size(), (SizeInt32{400, 300}));
  sim::FaultPlan::global().add({.call = "RoGetActivationFactory(GraphicsCaptureItem)", .code = 0x80040154});
  EXPECT_EQ(get_capture_item_interop().error().text(), "Class not registered (0x80040154)");
}

TEST_F(CaptureTest, ClosedIsRaisedOnceWhenTheTargetGoes) {
  auto interop = *get_capture_item_interop();
  auto w = *interop->create_for_window(kStatic);
  auto m = *interop->create_for_monitor(kMonitor144);
  auto on_w = std::make_shared<CountingClosed>(), on_m = std::make_shared<CountingClosed>();
  (void)w->add_closed(on_w);
  (void)m->add_closed(on_m);
  ASSERT_TRUE(world().set_title(kStatic, u"Renamed"));
  ASSERT_TRUE(world().minimize(kStatic));
  EXPECT_EQ(on_w->calls, 0) << "changes that keep the window are not a close";
  ASSERT_TRUE(world().close_window(kStatic));
  ASSERT_TRUE(world().close_window(kMoving));
  EXPECT_EQ(on_w->calls, 1);
  EXPECT_TRUE(w->is_closed());
  EXPECT_EQ(*w->size(), (SizeInt32{160, 90})) << "the last size stays";
  ASSERT_TRUE(world().remove_monitor(kMonitor144));
  EXPECT_EQ(on_m->calls, 1);
  auto removed = std::make_shared<CountingClosed>();
  auto token = *m->add_closed(removed);
  m->remove_closed(token);
  EXPECT_EQ(removed.use_count(), 1) << "a removed handler is released";
}

TEST_F(CaptureTest, PoolParametersAreChecked) {
  Capture c(kMoving, true);
  struct {
    uint32_t format;
    int32_t buffers;
    SizeInt32 size;
  } bad[] = {{28, 4, {320, 180}}, {87, 0, {320, 180}}, {87, 4, {0, 180}}, {87, 4, {320, -1}}};
  for (auto& b : bad) {
    auto p = Direct3D11CaptureFramePool::create_free_threaded(c.d3d, b.format, b.buffers, b.size);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().hresult, hr::kInvalidArg);
  }
  c.d3d->close();
  EXPECT_FALSE(Direct3D11CaptureFramePool::create_free_threaded(c.d3d, 87, 4, {8, 8}));
}

TEST_F(CaptureTest, FramesHoldTheWindowsPixelsAtTheirPictureTime) {
  Capture c(kMoving, true);
  EXPECT_EQ(c.pool->waiting(), 0u) << "nothing before the start";
  ASSERT_TRUE(c.session->start_capture());
  EXPECT_EQ(c.session->start_capture().error().hresult, hr::kIllegalMethodCall);
  step(*c.session, 250ms);
  auto frame = *c.pool->try_get_next_frame();
  EXPECT_EQ(*frame->content_size(), (SizeInt32{320, 180}));
  auto access = *gpu::query_dxgi_interface_access(*frame->surface());
  auto texture = *access->get_texture();
  EXPECT_EQ(texture->desc().format, gpu::Format::B8G8R8A8Unorm);
  EXPECT_EQ(texture->device_core(), c.device->core());
  const uint32_t ms = stamped_ms(*texture);
  auto expected = *world().window_picture(kMoving, std::chrono::milliseconds(ms));
  EXPECT_EQ(gpu::download_packed(*texture), expected.bgra);
  EXPECT_GT(frame->system_relative_time().duration, 0);
  frame->close();
  EXPECT_EQ(frame->surface().error().hresult, hr::kClosed);
}

TEST_F(CaptureTest, CadenceFollowsTheRefreshRateAndTheMinimumInterval) {
  struct Case {
    uint64_t monitor_window;  // a moving window placed on that monitor
    int64_t interval_100ns;
    int vblanks;
    uint32_t hz;
    int expected;
  } cases[] = {
      {kMonitor60, 0, 60, 60, 60},        // every refresh
      {kMonitor60, 250000, 60, 60, 30},   // 25 ms: every second refresh
      {kMonitor144, 104166, 144, 144, 72},
      {kMonitor144, 0, 144, 144, 144},
  };
  for (const auto& tc : cases) {
    if (tc.monitor_window == kMonitor144) {
      ASSERT_TRUE(world().move(kMoving, {1300, 50, 1620, 230}));
    } else {
      ASSERT_TRUE(world().move(kMoving, {100, 50, 420, 230}));
    }
    Capture c(kMoving, true);
    (void)(*c.session->query_session5())->put_min_update_interval({tc.interval_100ns});
    ASSERT_TRUE(c.session->start_capture());
    wait_composed(*c.session);
    c.drain();
    const int before = c.arrived->calls;
    const auto period = std::chrono::nanoseconds(1'000'000'000LL / tc.hz);
    int taken = 0;
    for (int i = 0; i < tc.vblanks; ++i) {
      step(*c.session, period);
      taken += c.drain();
    }
    EXPECT_EQ(taken, tc.expected) << tc.hz << " Hz, interval " << tc.interval_100ns;
    EXPECT_EQ(c.arrived->calls - before, tc.expected);
  }
}

TEST_F(CaptureTest, StillPictureSendsAFrameOnlyWhenSomethingChanges) {
  Capture c(kStatic, true);
  ASSERT_TRUE(c.session->start_capture());
  wait_composed(*c.session);
  EXPECT_EQ(c.drain(), 1) << "the first frame";
  for (int i = 0; i < 20; ++i) step(*c.session, 7ms);
  EXPECT_EQ(c.drain(), 0);
  ASSERT_TRUE(world().set_title(kStatic, u"Changed"));
  step(*c.session, 7ms);
  EXPECT_EQ(c.drain(), 1);
}

TEST_F(CaptureTest, CounterPictureSendsAFrameAtEveryRefresh) {
  auto desktop = world().snapshot();
  for (auto& w : desktop.windows) {
    if (w.handle == kStatic) w.picture.kind = sim::Picture::Kind::Counter;
  }
  world().load(desktop);
  Capture c(kStatic, true);
  ASSERT_TRUE(c.session->start_capture());
  wait_composed(*c.session);
  EXPECT_EQ(c.drain(), 1) << "the first frame";
  for (int i = 0; i < 5; ++i) {
    step(*c.session, 7ms);
    EXPECT_EQ(c.drain(), 1) << "the picture changes with its time";
  }
}

TEST_F(CaptureTest, MinimisedWindowSendsNothingUntilRestored) {
  Capture c(kMoving, true);
  ASSERT_TRUE(c.session->start_capture());
  wait_composed(*c.session);
  c.drain();
  ASSERT_TRUE(world().minimize(kMoving));
  for (int i = 0; i < 10; ++i) step(*c.session, 17ms);
  EXPECT_EQ(c.drain(), 0);
  ASSERT_TRUE(world().set_visible(kMoving, true));
  ASSERT_TRUE(world().restore(kMoving));
  step(*c.session, 17ms);
  EXPECT_EQ(c.drain(), 1);
  ASSERT_TRUE(world().set_cloaked(kMoving, true));
  step(*c.session, 17ms);
  EXPECT_EQ(c.drain(), 0) << "a cloaked window is not composed either";
}

TEST_F(CaptureTest, ResizedWindowReportsItsContentSizeInTheOldBuffers) {
  Capture c(kMoving, true);
  ASSERT_TRUE(c.session->start_capture());
  wait_composed(*c.session);
  c.drain();
  ASSERT_TRUE(world().resize(kMoving, 200, 100));
  step(*c.session, 17ms);
  auto small = *c.pool->try_get_next_frame();
  EXPECT_EQ(*small->content_size(), (SizeInt32{200, 100}));
  auto tex = *(*gpu::query_dxgi_interface_access(*small->surface()))->get_texture();
  EXPECT_EQ(tex->desc().width, 320u) << "buffers keep the pool's size";
  auto px = gpu::download_packed(*tex);
  EXPECT_EQ(px[(size_t(150) * 320 + 250) * 4 + 3], 0) << "outside the content is black";
  EXPECT_EQ(px[(size_t(50) * 320 + 50) * 4 + 3], 255);
  small->close();
  ASSERT_TRUE(c.pool->recreate(c.d3d, 87, 2, {200, 100}));
  step(*c.session, 17ms);
  auto fitted = *c.pool->try_get_next_frame();
  auto tex2 = *(*gpu::query_dxgi_interface_access(*fitted->surface()))->get_texture();
  EXPECT_EQ(tex2->desc().width, 200u);
}

TEST_F(CaptureTest, FullPoolStopsCapturingUntilAFrameIsReleased) {
  Capture c(kMoving, true, 4);
  ASSERT_TRUE(c.session->start_capture());
  wait_composed(*c.session);
  for (int i = 0; i < 9; ++i) step(*c.session, 17ms);
  EXPECT_EQ(c.pool->waiting(), 4u);
  EXPECT_EQ(c.pool->counters().delivered, 4u);
  EXPECT_EQ(c.pool->counters().skipped_no_buffer, 6u);
  EXPECT_EQ(c.arrived->calls, 4);
  // Frames come out oldest first.
  int64_t last = 0;
  std::vector<Ref<Direct3D11CaptureFrame>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(*c.pool->try_get_next_frame());
    EXPECT_GT(held.back()->system_relative_time().duration, last);
    last = held.back()->system_relative_time().duration;
  }
  step(*c.session, 17ms);
  EXPECT_EQ(c.pool->waiting(), 0u) << "held frames keep their buffers";
  held.pop_back();
  step(*c.session, 17ms);
  EXPECT_EQ(c.pool->waiting(), 1u);
}

TEST_F(CaptureTest, ATextureKeptAfterItsFrameIsGivenBackIsNeverRewrittenAndCountsAsMisuse) {
  Capture c(kMoving, true, 1);
  const uint64_t misuse_before = misuse_count();
  ASSERT_TRUE(c.session->start_capture());
  wait_composed(*c.session);
  auto frame = *c.pool->try_get_next_frame();
  ASSERT_TRUE(frame);
  Ref<gpu::Texture2D> kept = (*frame->surface())->texture();
  const uint32_t stamp = stamped_ms(*kept);
  frame->close();
  frame.reset();
  // The only buffer is free again, but the application still holds its texture.
  for (int i = 0; i < 3; ++i) step(*c.session, 17ms);
  EXPECT_EQ(stamped_ms(*kept), stamp) << "the compositor rewrote a texture still held";
  EXPECT_EQ(c.pool->waiting(), 0u);
  EXPECT_EQ(misuse_count() - misuse_before, 1u) << "counted once per giving back";
  EXPECT_NE(last_misuse().find("still held"), std::string::npos) << last_misuse();
  // Letting go of it lets capture go on.
  kept.reset();
  step(*c.session, 17ms);
  EXPECT_EQ(c.pool->waiting(), 1u);
  // A frame closed the right way leaves nothing to count.
  auto next = *c.pool->try_get_next_frame();
  { auto surface = *next->surface(); }
  next->close();
  step(*c.session, 17ms);
  EXPECT_EQ(misuse_count() - misuse_before, 1u);
  before_.capture_misuse = misuse_count();  // the one misuse above was this test's own
}

TEST_F(CaptureTest, ItemCloseAndSessionClose) {
  {
    Capture c(kMoving, true);
    auto closed = std::make_shared<CountingClosed>();
    (void)c.item->add_closed(closed);
    ASSERT_TRUE(c.session->start_capture());
    wait_composed(*c.session);
    c.drain();
    EXPECT_EQ(threads(), threads_before_ + 1);
    ASSERT_TRUE(world().close_window(kMoving));
    EXPECT_EQ(closed->calls, 1);
    step(*c.session, 17ms);
    EXPECT_EQ(c.drain(), 0);
    std::atomic<bool> handler_gone{false};
    c.arrived->destroyed = &handler_gone;
    c.arrived.reset();
    c.session->close();
    EXPECT_EQ(threads(), threads_before_) << "the compositor has ended";
    EXPECT_EQ(c.session->start_capture().error().hresult, hr::kClosed);
    c.pool->close();
    EXPECT_TRUE(handler_gone) << "a closed pool releases its handlers";
    EXPECT_EQ(c.pool->try_get_next_frame().error().hresult, hr::kClosed);
  }
  EXPECT_EQ(live(Kind::Session), 0);
  EXPECT_EQ(live(Kind::FramePool), 0);
  EXPECT_EQ(live(Kind::Frame), 0);
  EXPECT_EQ(live(Kind::Item), 0);
  EXPECT_EQ(gpu::live(gpu::Kind::Texture), 0);
}

TEST_F(CaptureTest, DroppingEverythingWithoutClosingStopsTheCompositor) {
  {
    Capture c(kMonitor60, false);
    ASSERT_TRUE(c.session->start_capture());
    wait_composed(*c.session);
    auto frame = *c.pool->try_get_next_frame();
    EXPECT_EQ(*frame->content_size(), (SizeInt32{1280, 720}));
    c.session.reset();
    c.pool.reset();
  }
  EXPECT_EQ(threads(), threads_before_);
  EXPECT_EQ(live(Kind::Frame), 0);
  EXPECT_EQ(gpu::live(gpu::Kind::Texture), 0);
}

TEST_F(CaptureTest, MonitorCaptureShowsTheScreen) {
  Capture c(kMonitor144, false);
  ASSERT_TRUE(c.session->start_capture());
  wait_composed(*c.session);
  auto frame = *c.pool->try_get_next_frame();
  auto tex = *(*gpu::query_dxgi_interface_access(*frame->surface()))->get_texture();
  auto expected = *world().monitor_picture(kMonitor144, world().picture_time());
  EXPECT_EQ(gpu::download_packed(*tex), expected.bgra);
  // Only still windows there: later refreshes bring nothing new.
  step(*c.session, 50ms);
  EXPECT_EQ(c.drain(), 0);
}

TEST_F(CaptureTest, SessionInterfacesFollowTheScenario) {
  auto desktop = world().snapshot();
  desktop.sections["capture"] = R"({"minUpdateInterval": false, "borderRequired": false})";
  world().load(desktop);
  Capture c(kMoving, true);
  EXPECT_EQ(c.session->query_session5().error().hresult, hr::kNoInterface);
  EXPECT_EQ(c.session->query_session3().error().hresult, hr::kNoInterface);
  auto s2 = *c.session->query_session2();
  ASSERT_TRUE(s2->put_is_cursor_capture_enabled(false));
  EXPECT_FALSE(c.session->cursor_capture_enabled());
}

}  // namespace
}  // namespace vedur::os::capture
