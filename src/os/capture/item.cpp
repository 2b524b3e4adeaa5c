#include "os/capture/item.h"

#include <array>
#include <optional>

#include "os/capture/event_handlers.h"
#include "os/gpu/fault.h"
#include "os/sim/world.h"

namespace vedur::os::capture {

int64_t live(Kind kind) { return sim::LiveCounts<Kind>::get(kind); }

namespace {
struct MisuseLog {
  std::mutex mutex;
  uint64_t count = 0;
  std::string last;
};
MisuseLog& misuse_log() {
  static auto* log = new MisuseLog();
  return *log;
}
}  // namespace

uint64_t misuse_count() {
  std::lock_guard lock(misuse_log().mutex);
  return misuse_log().count;
}

std::string last_misuse() {
  std::lock_guard lock(misuse_log().mutex);
  return misuse_log().last;
}

void detail::note_misuse(std::string text) {
  std::lock_guard lock(misuse_log().mutex);
  ++misuse_log().count;
  misuse_log().last = std::move(text);
}

struct GraphicsCaptureItem::Shared {
  std::mutex mutex;
  bool closed = false;
  detail::EventHandlers<ItemClosedHandler> handlers;
  SizeInt32 last_size;
};

namespace {

bool target_exists(GraphicsCaptureItem::Target target, uint64_t handle) {
  const auto& world = sim::World::global();
  return target == GraphicsCaptureItem::Target::Window ? world.is_window(handle)
                                                       : world.monitor(handle).has_value();
}

}  // namespace

GraphicsCaptureItem::GraphicsCaptureItem(Target target, uint64_t handle)
    : target_(target), handle_(handle), shared_(std::make_shared<Shared>()) {}

GraphicsCaptureItem::~GraphicsCaptureItem() {
  if (subscription_) sim::World::global().unsubscribe(subscription_);
}

WinResult<SizeInt32> GraphicsCaptureItem::size() const {
  auto f = gpu::detail::inject("IGraphicsCaptureItem::get_Size");
  if (f.fail) return core::WinErr(f.error);
  return current_size();
}

SizeInt32 GraphicsCaptureItem::current_size() const {
  const auto& world = sim::World::global();
  std::optional<SizeInt32> now;
  if (target_ == Target::Window) {
    // A minimised window reports its parked caption stub, as the system reports its frame.
    if (auto w = world.window(handle_)) {
      const sim::Rect frame = sim::frame_rect(*w);
      now = SizeInt32{int32_t(frame.width()), int32_t(frame.height())};
    }
  } else if (auto m = world.monitor(handle_)) {
    now = SizeInt32{int32_t(m->rect.width()), int32_t(m->rect.height())};
  }
  // A closed target keeps the size it last had.
  std::lock_guard lock(shared_->mutex);
  if (now) shared_->last_size = *now;
  return shared_->last_size;
}

std::u16string GraphicsCaptureItem::display_name() const {
  const auto& world = sim::World::global();
  if (target_ == Target::Window) {
    if (auto w = world.window(handle_)) return w->title;
  } else if (auto m = world.monitor(handle_)) {
    return m->device;
  }
  return {};
}

WinResult<EventToken> GraphicsCaptureItem::add_closed(Ref<ItemClosedHandler> handler) {
  auto f = gpu::detail::inject("IGraphicsCaptureItem::add_Closed");
  if (f.fail) return core::WinErr(f.error);
  if (!handler) return core::WinErr(hr::kPointer);
  std::lock_guard lock(shared_->mutex);
  return shared_->handlers.add(std::move(handler));
}

void GraphicsCaptureItem::remove_closed(EventToken token) {
  Ref<ItemClosedHandler> released;  // released after the lock
  std::lock_guard lock(shared_->mutex);
  released = shared_->handlers.remove(token);
}

size_t GraphicsCaptureItem::closed_handler_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->handlers.size();
}

bool GraphicsCaptureItem::is_closed() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->closed;
}

void GraphicsCaptureItem::check_alive() {
  if (target_exists(target_, handle_)) return;
  std::vector<Ref<ItemClosedHandler>> handlers;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return;
    shared_->closed = true;
    handlers = shared_->handlers.copy();
  }
  auto self = shared_from_this();
  for (auto& h : handlers) (void)h->invoke(self);
}

WinResult<Ref<CaptureItemInterop>> get_capture_item_interop() {
  auto f = gpu::detail::inject("RoGetActivationFactory(GraphicsCaptureItem)");
  if (f.fail) return core::WinErr(f.error);
  if (f.empty) return Ref<CaptureItemInterop>();
  return std::make_shared<CaptureItemInterop>();
}

namespace {

WinResult<Ref<GraphicsCaptureItem>> make_item(GraphicsCaptureItem::Target target, uint64_t handle,
                                              const char* call) {
  auto f = gpu::detail::inject(call);
  if (f.fail) return core::WinErr(f.error);
  if (!target_exists(target, handle)) return core::WinErr(hr::kInvalidArg);
  if (f.empty) return Ref<GraphicsCaptureItem>();
  auto item = std::make_shared<GraphicsCaptureItem>(target, handle);
  (void)item->current_size();
  item->start_watching();
  return item;
}

}  // namespace

void GraphicsCaptureItem::start_watching() {
  std::weak_ptr<GraphicsCaptureItem> weak = weak_from_this();
  subscription_ = sim::World::global().subscribe([weak](const sim::Change& change) {
    using K = sim::Change::Kind;
    if (change.kind != K::Reset && change.kind != K::WindowClosed &&
        change.kind != K::MonitorChanged && change.kind != K::ProcessEnded) {
      return;
    }
    if (auto item = weak.lock()) item->check_alive();
  });
  // A target that vanished between the check and the subscription.
  check_alive();
}

WinResult<Ref<GraphicsCaptureItem>> CaptureItemInterop::create_for_window(uint64_t hwnd) {
  return make_item(GraphicsCaptureItem::Target::Window, hwnd,
                   "IGraphicsCaptureItemInterop::CreateForWindow");
}

WinResult<Ref<GraphicsCaptureItem>> CaptureItemInterop::create_for_monitor(uint64_t hmonitor) {
  return make_item(GraphicsCaptureItem::Target::Monitor, hmonitor,
                   "IGraphicsCaptureItemInterop::CreateForMonitor");
}

}  // namespace vedur::os::capture
