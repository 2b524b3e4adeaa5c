#include "os/capture/frame_pool.h"

#include <fmt/format.h>

#include "os/capture/session.h"
#include "os/gpu/device.h"
#include "os/gpu/fault.h"

namespace vedur::os::capture {

namespace {

using detail::PoolShared;
using BufferState = PoolShared::BufferState;

WinStatus check_parameters(const Ref<gpu::Direct3DDevice>& device, uint32_t pixel_format,
                           int32_t buffers, SizeInt32 size) {
  if (!device || device->closed()) return core::WinErr(hr::kInvalidArg);
  if (pixel_format != kPixelFormatB8G8R8A8UIntNormalized) return core::WinErr(hr::kInvalidArg);
  if (buffers < 1) return core::WinErr(hr::kInvalidArg);
  if (size.width < 1 || size.height < 1 || size.width > 16384 || size.height > 16384) {
    return core::WinErr(hr::kInvalidArg);
  }
  return {};
}

// Buffer textures are the compositor's own: made directly on the device, outside the calls an
// application makes (and outside the fault plan).
std::vector<PoolShared::Buffer> make_buffers(const Ref<gpu::Direct3DDevice>& device,
                                             int32_t count, SizeInt32 size) {
  gpu::TextureDesc d;
  d.width = uint32_t(size.width);
  d.height = uint32_t(size.height);
  d.format = gpu::Format::B8G8R8A8Unorm;
  d.bind_flags = gpu::bind::kShaderResource | gpu::bind::kRenderTarget;
  std::vector<PoolShared::Buffer> out(static_cast<size_t>(count));
  for (auto& b : out) b.texture = gpu::Texture2D::create(device->device()->core(), d);
  return out;
}

}  // namespace

// --- frames ----------------------------------------------------------------------------------

Direct3D11CaptureFrame::Direct3D11CaptureFrame(std::shared_ptr<PoolShared> pool, size_t buffer,
                                               uint64_t buffers_generation,
                                               Ref<gpu::Texture2D> texture,
                                               SizeInt32 content_size, TimeSpan time)
    : pool_(std::move(pool)),
      buffer_(buffer),
      generation_(buffers_generation),
      texture_(std::move(texture)),
      content_size_(content_size),
      time_(time) {}

Direct3D11CaptureFrame::~Direct3D11CaptureFrame() { close(); }

void Direct3D11CaptureFrame::close() {
  if (closed_.exchange(true)) return;
  Ref<gpu::Texture2D> texture;  // let go after the lock
  std::lock_guard lock(pool_->mutex);
  // The frame's own reference goes with it, so a reference left is the application's.
  texture = std::move(texture_);
  if (pool_->buffers_generation == generation_ && buffer_ < pool_->buffers.size() &&
      pool_->buffers[buffer_].state == BufferState::Held) {
    pool_->buffers[buffer_].state = BufferState::Free;
    pool_->buffers[buffer_].held_after_release = false;
  }
}

WinResult<Ref<gpu::Direct3DSurface>> Direct3D11CaptureFrame::surface() const {
  auto f = gpu::detail::inject("IDirect3D11CaptureFrame::get_Surface");
  if (f.fail) return core::WinErr(f.error);
  std::lock_guard lock(pool_->mutex);
  if (closed_) return core::WinErr(hr::kClosed);
  if (f.empty) return Ref<gpu::Direct3DSurface>();
  return std::make_shared<gpu::Direct3DSurface>(texture_);
}

WinResult<SizeInt32> Direct3D11CaptureFrame::content_size() const {
  auto f = gpu::detail::inject("IDirect3D11CaptureFrame::get_ContentSize");
  if (f.fail) return core::WinErr(f.error);
  if (closed_) return core::WinErr(hr::kClosed);
  return content_size_;
}

// --- pools -----------------------------------------------------------------------------------

WinResult<Ref<Direct3D11CaptureFramePool>> Direct3D11CaptureFramePool::create_free_threaded(
    const Ref<gpu::Direct3DDevice>& device, uint32_t pixel_format, int32_t buffers,
    SizeInt32 size) {
  auto f = gpu::detail::inject("Direct3D11CaptureFramePool::CreateFreeThreaded");
  if (f.fail) return core::WinErr(f.error);
  if (auto ok = check_parameters(device, pixel_format, buffers, size); !ok) {
    return core::WinErr(ok.error());
  }
  if (f.empty) return Ref<Direct3D11CaptureFramePool>();
  auto shared = std::make_shared<PoolShared>();
  shared->device = device;
  shared->size = size;
  shared->buffers = make_buffers(device, buffers, size);
  auto pool = std::make_shared<Direct3D11CaptureFramePool>(shared);
  shared->pool = pool;
  return pool;
}

Direct3D11CaptureFramePool::Direct3D11CaptureFramePool(std::shared_ptr<PoolShared> shared)
    : shared_(std::move(shared)) {}

Direct3D11CaptureFramePool::~Direct3D11CaptureFramePool() { close(); }

WinResult<EventToken> Direct3D11CaptureFramePool::add_frame_arrived(
    Ref<FrameArrivedHandler> handler) {
  auto f = gpu::detail::inject("Direct3D11CaptureFramePool::add_FrameArrived");
  if (f.fail) return core::WinErr(f.error);
  if (!handler) return core::WinErr(hr::kPointer);
  std::lock_guard lock(shared_->mutex);
  if (shared_->closed) return core::WinErr(hr::kClosed);
  return shared_->handlers.add(std::move(handler));
}

void Direct3D11CaptureFramePool::remove_frame_arrived(EventToken token) {
  Ref<FrameArrivedHandler> released;  // released after the lock
  std::lock_guard lock(shared_->mutex);
  released = shared_->handlers.remove(token);
}

WinResult<Ref<GraphicsCaptureSession>> Direct3D11CaptureFramePool::create_capture_session(
    const Ref<GraphicsCaptureItem>& item) {
  auto f = gpu::detail::inject("Direct3D11CaptureFramePool::CreateCaptureSession");
  if (f.fail) return core::WinErr(f.error);
  if (!item) return core::WinErr(hr::kInvalidArg);
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return core::WinErr(hr::kClosed);
  }
  if (f.empty) return Ref<GraphicsCaptureSession>();
  return std::make_shared<GraphicsCaptureSession>(shared_, item);
}

WinResult<Ref<Direct3D11CaptureFrame>> Direct3D11CaptureFramePool::try_get_next_frame() {
  auto f = gpu::detail::inject("Direct3D11CaptureFramePool::TryGetNextFrame");
  if (f.fail) return core::WinErr(f.error);
  std::lock_guard lock(shared_->mutex);
  if (shared_->closed) return core::WinErr(hr::kClosed);
  if (shared_->queue.empty()) return Ref<Direct3D11CaptureFrame>();
  const PoolShared::Waiting w = shared_->queue.front();
  shared_->queue.pop_front();
  auto& buffer = shared_->buffers[w.buffer];
  buffer.state = BufferState::Held;
  return std::make_shared<Direct3D11CaptureFrame>(shared_, w.buffer, shared_->buffers_generation,
                                                  buffer.texture, w.content_size, w.time);
}

WinStatus Direct3D11CaptureFramePool::recreate(const Ref<gpu::Direct3DDevice>& device,
                                               uint32_t pixel_format, int32_t buffers,
                                               SizeInt32 size) {
  auto f = gpu::detail::inject("Direct3D11CaptureFramePool::Recreate");
  if (f.fail) return core::WinErr(f.error);
  if (auto ok = check_parameters(device, pixel_format, buffers, size); !ok) return ok;
  auto fresh = make_buffers(device, buffers, size);
  std::vector<PoolShared::Buffer> old;
  std::lock_guard lock(shared_->mutex);
  if (shared_->closed) return core::WinErr(hr::kClosed);
  shared_->counters.dropped_by_recreate += shared_->queue.size();
  shared_->queue.clear();
  old.swap(shared_->buffers);
  shared_->buffers = std::move(fresh);
  ++shared_->buffers_generation;
  shared_->device = device;
  shared_->size = size;
  return {};
}

void Direct3D11CaptureFramePool::close() {
  std::vector<Ref<FrameArrivedHandler>> handlers;
  std::vector<PoolShared::Buffer> buffers;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return;
    shared_->closed = true;
    shared_->queue.clear();
    handlers = shared_->handlers.take();
    buffers.swap(shared_->buffers);
    ++shared_->buffers_generation;
  }
  // Handlers and buffer textures are released here, outside the lock.
}

Direct3D11CaptureFramePool::Counters Direct3D11CaptureFramePool::counters() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->counters;
}

size_t Direct3D11CaptureFramePool::waiting() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->queue.size();
}

// --- the compositor's side -------------------------------------------------------------------

namespace detail {

std::optional<Acquired> acquire_buffer(PoolShared& pool) {
  std::lock_guard lock(pool.mutex);
  if (pool.closed) return std::nullopt;
  for (size_t i = 0; i < pool.buffers.size(); ++i) {
    auto& b = pool.buffers[i];
    if (b.state != BufferState::Free) continue;
    if (b.texture.use_count() > 1) {
      // The application gave the frame back but kept its texture: rewriting it would change
      // pixels it may still read.
      if (!b.held_after_release) {
        b.held_after_release = true;
        note_misuse(fmt::format("buffer texture {} of a frame given back is still held; the "
                                "compositor leaves it alone", i));
      }
      continue;
    }
    b.state = BufferState::Writing;
    return Acquired{i, pool.buffers_generation, b.texture};
  }
  ++pool.counters.skipped_no_buffer;
  return std::nullopt;
}

void deliver(PoolShared& pool, const Acquired& buffer, SizeInt32 content_size, TimeSpan time) {
  std::vector<Ref<FrameArrivedHandler>> handlers;
  Ref<Direct3D11CaptureFramePool> sender;
  {
    std::lock_guard lock(pool.mutex);
    if (pool.closed || pool.buffers_generation != buffer.generation) return;
    pool.buffers[buffer.index].state = BufferState::Queued;
    pool.queue.push_back({buffer.index, content_size, time});
    ++pool.counters.delivered;
    handlers = pool.handlers.copy();
    sender = pool.pool.lock();
  }
  if (!sender) return;
  for (auto& h : handlers) (void)h->invoke(sender);
}

}  // namespace detail

}  // namespace vedur::os::capture
