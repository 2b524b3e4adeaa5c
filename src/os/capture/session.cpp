#include "os/capture/session.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "os/gpu/fault.h"
#include "os/sim/world.h"

namespace vedur::os::capture {

namespace detail {

struct SessionShared {
  std::shared_ptr<PoolShared> pool;
  Ref<GraphicsCaptureItem> item;
  std::atomic<bool> started{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> cursor{true};
  std::atomic<bool> border{true};
  std::atomic<int64_t> min_interval{0};  // 100-ns units
  std::atomic<int64_t> composed_until{std::numeric_limits<int64_t>::min()};
  core::StopFlag stop = core::make_stop_flag();
  std::mutex mutex;
  std::condition_variable wake;
  std::atomic<std::thread::id> compositor_id{};
};

}  // namespace detail

namespace {

using detail::SessionShared;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kDefaultRefreshHz = 60;

bool interface_offered(const char* key) {
  const nlohmann::json section = sim::World::global().section("capture");
  if (!section.is_object() || !section.contains(key)) return true;
  const auto& v = section.at(key);
  return !v.is_boolean() || v.get<bool>();
}

// The sessions whose compositor runs, for compositors_composed_until.
std::mutex g_running_mutex;
std::set<const SessionShared*> g_running;

// The compositor of one session.
class Compositor {
 public:
  explicit Compositor(std::shared_ptr<SessionShared> s)
      : s_(std::move(s)), world_(sim::World::global()), clock_(world_.clock()) {
    std::lock_guard lock(g_running_mutex);
    g_running.insert(s_.get());
  }
  ~Compositor() {
    std::lock_guard lock(g_running_mutex);
    g_running.erase(s_.get());
  }
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;

  void run() {
    s_->compositor_id = std::this_thread::get_id();
    const bool virtual_clock = dynamic_cast<core::VirtualClock*>(&clock_) != nullptr;
    core::Instant next = clock_.now();
    while (!core::stop_requested(s_->stop)) {
      const core::Instant now = clock_.now();
      if (now >= next) {
        const core::Duration period = refresh_period();
        // The latest refresh not after now: a compositor that fell behind skips refreshes.
        const core::Instant vblank = next + ((now - next) / period) * period;
        compose(vblank);
        next = vblank + period;
      }
      s_->composed_until.store(now.time_since_epoch().count(), std::memory_order_release);
      std::unique_lock lock(s_->mutex);
      if (core::stop_requested(s_->stop)) break;
      if (virtual_clock) {
        // Virtual time moves when a test says so; look again shortly.
        s_->wake.wait_for(lock, std::chrono::microseconds(500));
      } else {
        s_->wake.wait_until(lock, next);
      }
    }
  }

 private:
  core::Duration refresh_period() const {
    uint32_t hz = 0;
    const auto& item = *s_->item;
    if (item.target() == GraphicsCaptureItem::Target::Monitor) {
      if (auto m = world_.monitor(item.handle())) hz = m->refresh_hz;
    } else if (auto frame = world_.window_frame(item.handle())) {
      if (auto m = world_.monitor_for_rect(*frame, true)) hz = m->refresh_hz;
    }
    if (hz < 2) hz = kDefaultRefreshHz;
    return std::chrono::nanoseconds(1'000'000'000LL / hz);
  }

  void compose(core::Instant vblank) {
    const auto& item = *s_->item;
    if (item.is_closed()) return;
    const uint64_t generation = world_.generation();
    SizeInt32 content;
    bool moving = false;
    sim::Rect monitor_rect;
    if (item.target() == GraphicsCaptureItem::Target::Window) {
      auto w = world_.window(item.handle());
      if (!w) return;
      if (!w->visible || w->minimized || w->cloaked || w->rect.empty()) {
        // Nothing is composed for it; it is drawn afresh when it shows again.
        pending_ = true;
        return;
      }
      content = {int32_t(w->rect.width()), int32_t(w->rect.height())};
      moving = sim::changes_with_time(w->picture);
    } else {
      auto m = world_.monitor(item.handle());
      if (!m || m->rect.empty()) return;
      monitor_rect = m->rect;
      content = {int32_t(m->rect.width()), int32_t(m->rect.height())};
      for (const auto& w : world_.windows()) {
        if (sim::shows_on_screen(w) && sim::changes_with_time(w.picture) &&
            !sim::intersect(w.rect, m->rect).empty()) {
          moving = true;
          break;
        }
      }
    }
    const bool dirty = first_ || pending_ || moving || generation != generation_;
    if (!dirty) return;
    pending_ = true;
    const int64_t interval_100ns = s_->min_interval.load(std::memory_order_acquire);
    if (!first_ && vblank - last_ < std::chrono::nanoseconds(interval_100ns * 100)) return;
    auto buffer = detail::acquire_buffer(*s_->pool);
    if (!buffer) return;
    draw(*buffer->texture, content, monitor_rect);
    detail::deliver(*s_->pool, *buffer, content,
                    TimeSpan{std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 vblank.time_since_epoch())
                                 .count() /
                             100});
    first_ = false;
    pending_ = false;
    generation_ = generation;
    last_ = vblank;
  }

  // Writes the target's picture into the buffer's top-left corner, black around it. The
  // buffer is free (no frame refers to it), so nobody else touches its memory now.
  void draw(gpu::Texture2D& texture, SizeInt32 content, const sim::Rect& monitor_rect) {
    const auto& d = texture.desc();
    const int32_t w = std::min<int32_t>(content.width, int32_t(d.width));
    const int32_t h = std::min<int32_t>(content.height, int32_t(d.height));
    uint8_t* mem = texture.memory();
    const size_t pitch = texture.pitch();
    const core::Duration t = world_.picture_time();
    bool drawn = false;
    if (s_->item->target() == GraphicsCaptureItem::Target::Window) {
      drawn = bool(world_.render_window(s_->item->handle(), t, {0, 0, w, h}, mem, pitch));
    } else {
      world_.render_screen({monitor_rect.left, monitor_rect.top, monitor_rect.left + w,
                            monitor_rect.top + h},
                           t, mem, pitch);
      drawn = true;
    }
    for (uint32_t y = 0; y < d.height; ++y) {
      uint8_t* row = mem + pitch * y;
      if (!drawn || y >= uint32_t(h)) {
        std::memset(row, 0, size_t(d.width) * 4);
      } else if (uint32_t(w) < d.width) {
        std::memset(row + size_t(w) * 4, 0, size_t(d.width - uint32_t(w)) * 4);
      }
    }
  }

  std::shared_ptr<SessionShared> s_;
  const sim::World& world_;
  core::Clock& clock_;
  bool first_ = true;
  bool pending_ = false;
  uint64_t generation_ = 0;
  core::Instant last_{};
};

}  // namespace

GraphicsCaptureSession::GraphicsCaptureSession(std::shared_ptr<detail::PoolShared> pool,
                                               Ref<GraphicsCaptureItem> item)
    : shared_(std::make_shared<SessionShared>()) {
  shared_->pool = std::move(pool);
  shared_->item = std::move(item);
}

GraphicsCaptureSession::~GraphicsCaptureSession() { close(); }

WinStatus GraphicsCaptureSession::start_capture() {
  auto f = gpu::detail::inject("IGraphicsCaptureSession::StartCapture");
  if (f.fail) return core::WinErr(f.error);
  if (shared_->closed) return core::WinErr(hr::kClosed);
  {
    std::lock_guard lock(shared_->pool->mutex);
    if (shared_->pool->closed) return core::WinErr(hr::kClosed);
  }
  if (shared_->started.exchange(true)) return core::WinErr(hr::kIllegalMethodCall);
  auto s = shared_;
  auto thread = core::Thread::spawn(
      "wgc-compositor", [s] { Compositor(s).run(); }, {.stop = shared_->stop});
  if (!thread) {
    shared_->started = false;
    return core::WinErr(hr::kOutOfMemory);
  }
  std::lock_guard lock(thread_mutex_);
  thread_ = std::move(*thread);
  return {};
}

void GraphicsCaptureSession::close() {
  if (shared_->closed.exchange(true)) return;
  {
    std::lock_guard lock(shared_->mutex);
    core::request_stop(shared_->stop);
  }
  shared_->wake.notify_all();
  std::lock_guard lock(thread_mutex_);
  if (!thread_.joinable()) return;
  if (shared_->compositor_id.load() == std::this_thread::get_id()) {
    thread_.detach();  // closed from its own event handler: it ends by itself
  } else {
    (void)thread_.join();
  }
}

WinResult<Ref<CaptureSession2>> GraphicsCaptureSession::query_session2() {
  auto f = gpu::detail::inject("GraphicsCaptureSession::QueryInterface(IGraphicsCaptureSession2)");
  if (f.fail) return core::WinErr(f.error);
  if (f.empty) return Ref<CaptureSession2>();
  return std::make_shared<CaptureSession2>(shared_from_this());
}

WinResult<Ref<CaptureSession3>> GraphicsCaptureSession::query_session3() {
  auto f = gpu::detail::inject("GraphicsCaptureSession::QueryInterface(IGraphicsCaptureSession3)");
  if (f.fail) return core::WinErr(f.error);
  if (!interface_offered("borderRequired")) return core::WinErr(hr::kNoInterface);
  if (f.empty) return Ref<CaptureSession3>();
  return std::make_shared<CaptureSession3>(shared_from_this());
}

WinResult<Ref<CaptureSession5>> GraphicsCaptureSession::query_session5() {
  auto f = gpu::detail::inject("GraphicsCaptureSession::QueryInterface(IGraphicsCaptureSession5)");
  if (f.fail) return core::WinErr(f.error);
  if (!interface_offered("minUpdateInterval")) return core::WinErr(hr::kNoInterface);
  if (f.empty) return Ref<CaptureSession5>();
  return std::make_shared<CaptureSession5>(shared_from_this());
}

bool GraphicsCaptureSession::started() const { return shared_->started.load(); }
bool GraphicsCaptureSession::closed() const { return shared_->closed.load(); }
bool GraphicsCaptureSession::cursor_capture_enabled() const { return shared_->cursor.load(); }
bool GraphicsCaptureSession::border_required() const { return shared_->border.load(); }
TimeSpan GraphicsCaptureSession::min_update_interval() const {
  return TimeSpan{shared_->min_interval.load()};
}
core::Instant GraphicsCaptureSession::composed_until() const {
  return core::Instant(core::Instant::duration(shared_->composed_until.load(std::memory_order_acquire)));
}

core::Instant compositors_composed_until() {
  std::lock_guard lock(g_running_mutex);
  int64_t until = std::numeric_limits<int64_t>::max();
  for (const SessionShared* s : g_running) until = std::min(until, s->composed_until.load(std::memory_order_acquire));
  return core::Instant(core::Instant::duration(until));
}

WinStatus CaptureSession2::put_is_cursor_capture_enabled(bool on) {
  auto f = gpu::detail::inject("IGraphicsCaptureSession2::put_IsCursorCaptureEnabled");
  if (f.fail) return core::WinErr(f.error);
  if (session_->closed()) return core::WinErr(hr::kClosed);
  session_->shared_->cursor = on;
  return {};
}

WinStatus CaptureSession3::put_is_border_required(bool on) {
  auto f = gpu::detail::inject("IGraphicsCaptureSession3::put_IsBorderRequired");
  if (f.fail) return core::WinErr(f.error);
  if (session_->closed()) return core::WinErr(hr::kClosed);
  session_->shared_->border = on;
  return {};
}

WinStatus CaptureSession5::put_min_update_interval(TimeSpan interval) {
  auto f = gpu::detail::inject("IGraphicsCaptureSession5::put_MinUpdateInterval");
  if (f.fail) return core::WinErr(f.error);
  if (session_->closed()) return core::WinErr(hr::kClosed);
  if (interval.duration < 0) return core::WinErr(hr::kInvalidArg);
  session_->shared_->min_interval.store(interval.duration, std::memory_order_release);
  return {};
}

WinResult<TimeSpan> CaptureSession5::get_min_update_interval() const {
  return session_->min_update_interval();
}

}  // namespace vedur::os::capture
