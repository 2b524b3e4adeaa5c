#pragma once
// Free-threaded frame pools of the graphics-capture stand-in. A pool owns a fixed number of
// BGRA buffer textures on its device; the compositor of a running session writes the captured
// picture into a free buffer, queues it as a frame and raises FrameArrived on its own thread.
// When every buffer is queued or held by the application, new pictures are not captured until
// one is released. Frames hand out their buffer as a Direct3D surface; closing (or dropping) a
// frame gives the buffer back.

#include <deque>
#include <optional>
#include <memory>
#include <mutex>
#include <vector>

#include "os/capture/event_handlers.h"
#include "os/capture/item.h"
#include "os/capture/types.h"
#include "os/gpu/winrt.h"

namespace vedur::os::capture {

class Direct3D11CaptureFramePool;
class GraphicsCaptureSession;

class FrameArrivedHandler {
 public:
  virtual ~FrameArrivedHandler() = default;
  virtual uint32_t invoke(const Ref<Direct3D11CaptureFramePool>& sender) = 0;
};

namespace detail {
struct PoolShared;
}

class Direct3D11CaptureFrame final {
 public:
  Direct3D11CaptureFrame(std::shared_ptr<detail::PoolShared> pool, size_t buffer,
                         uint64_t buffers_generation, Ref<gpu::Texture2D> texture,
                         SizeInt32 content_size, TimeSpan time);
  ~Direct3D11CaptureFrame();
  Direct3D11CaptureFrame(const Direct3D11CaptureFrame&) = delete;
  Direct3D11CaptureFrame& operator=(const Direct3D11CaptureFrame&) = delete;

  WinResult<Ref<gpu::Direct3DSurface>> surface() const;
  // The size of the captured content, which may differ from the buffer's when the target was
  // resized after the pool was made.
  WinResult<SizeInt32> content_size() const;
  TimeSpan system_relative_time() const { return time_; }
  // Gives the buffer back to the pool; later calls fail as closed.
  void close();

 private:
  std::shared_ptr<detail::PoolShared> pool_;
  size_t buffer_;
  uint64_t generation_;
  Ref<gpu::Texture2D> texture_;
  SizeInt32 content_size_;
  TimeSpan time_;
  std::atomic<bool> closed_{false};
  detail::LiveToken<Kind::Frame> live_;
};

class Direct3D11CaptureFramePool final
    : public std::enable_shared_from_this<Direct3D11CaptureFramePool> {
 public:
  static WinResult<Ref<Direct3D11CaptureFramePool>> create_free_threaded(
      const Ref<gpu::Direct3DDevice>& device, uint32_t pixel_format, int32_t buffers,
      SizeInt32 size);

  explicit Direct3D11CaptureFramePool(std::shared_ptr<detail::PoolShared> shared);
  ~Direct3D11CaptureFramePool();
  Direct3D11CaptureFramePool(const Direct3D11CaptureFramePool&) = delete;
  Direct3D11CaptureFramePool& operator=(const Direct3D11CaptureFramePool&) = delete;

  WinResult<EventToken> add_frame_arrived(Ref<FrameArrivedHandler> handler);
  void remove_frame_arrived(EventToken token);
  WinResult<Ref<GraphicsCaptureSession>> create_capture_session(
      const Ref<GraphicsCaptureItem>& item);
  // The oldest frame waiting, or null when none waits.
  WinResult<Ref<Direct3D11CaptureFrame>> try_get_next_frame();
  // New buffers of another size or count; frames waiting are dropped, frames held stay valid.
  WinStatus recreate(const Ref<gpu::Direct3DDevice>& device, uint32_t pixel_format,
                     int32_t buffers, SizeInt32 size);
  // Releases the buffers and the event handlers; later calls fail as closed.
  void close();

  // What the stand-in counted: frames queued, pictures not captured for want of a free
  // buffer, frames dropped by recreate.
  struct Counters {
    uint64_t delivered = 0;
    uint64_t skipped_no_buffer = 0;
    uint64_t dropped_by_recreate = 0;
  };
  Counters counters() const;
  size_t waiting() const;
  const std::shared_ptr<detail::PoolShared>& shared() const { return shared_; }

 private:
  std::shared_ptr<detail::PoolShared> shared_;
  detail::LiveToken<Kind::FramePool> live_;
};

namespace detail {

// The state a pool shares with its frames and its sessions' compositors.
struct PoolShared {
  std::mutex mutex;
  bool closed = false;
  Ref<gpu::Direct3DDevice> device;
  SizeInt32 size;
  enum class BufferState { Free, Writing, Queued, Held };
  struct Buffer {
    Ref<gpu::Texture2D> texture;
    BufferState state = BufferState::Free;
    // The texture of a given-back frame was found still held by the application (counted
    // once per giving back); the compositor leaves such a buffer alone.
    bool held_after_release = false;
  };
  std::vector<Buffer> buffers;
  uint64_t buffers_generation = 0;
  struct Waiting {
    size_t buffer;
    SizeInt32 content_size;
    TimeSpan time;
  };
  std::deque<Waiting> queue;
  EventHandlers<FrameArrivedHandler> handlers;
  Direct3D11CaptureFramePool::Counters counters;
  std::weak_ptr<Direct3D11CaptureFramePool> pool;
};

// For the compositor: takes a free buffer (none when all are busy or the pool is closed). A
// free buffer whose texture the application still holds after giving its frame back is never
// rewritten: it is skipped and the use counted as misuse.
struct Acquired {
  size_t index = 0;
  uint64_t generation = 0;
  Ref<gpu::Texture2D> texture;
};
std::optional<Acquired> acquire_buffer(PoolShared& pool);
// Queues a written buffer as a frame and raises FrameArrived (outside the lock). A buffer of
// an older generation (the pool was recreated meanwhile) is dropped.
void deliver(PoolShared& pool, const Acquired& buffer, SizeInt32 content_size, TimeSpan time);

}  // namespace detail

}  // namespace vedur::os::capture
