#pragma once
// A graphics-capture source: a target id made into a capture item, and a running capture of it
// whose frame pool delivers BGRA textures on the capture device. Frame-arrived events only post
// an empty signal into a bounded channel of capacity 4; the owner waits on that channel, takes
// the newest frame from the pool and reads its texture and content size.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "capture/platform/device.h"
#include "core/channel.h"
#include "core/clock.h"
#include "os/capture/frame_pool.h"
#include "os/capture/item.h"
#include "os/capture/session.h"

namespace vedur::capture::platform {

namespace cap = os::capture;

// One empty message per frame-arrived event.
struct FrameSignal {};

inline constexpr size_t kFrameSignalCapacity = 4;
inline constexpr int32_t kFramePoolBuffers = 4;

// The frame-arrived handler: counts the event, then posts a signal without waiting (dropped
// when 4 are unread or the receiver is gone). It never touches the frame.
// A delivered-frame counter: its owner and every handler counting into it share it, so a
// handler the pool still holds can never count into a freed counter.
using FrameCounter = std::shared_ptr<std::atomic<uint64_t>>;

class FrameArrivedSignal final : public cap::FrameArrivedHandler {
 public:
  FrameArrivedSignal(core::Sender<FrameSignal> sender, FrameCounter counter)
      : sender_(std::move(sender)), counter_(std::move(counter)) {}
  uint32_t invoke(const gpu::Ref<cap::Direct3D11CaptureFramePool>& sender) override;

 private:
  core::Sender<FrameSignal> sender_;
  FrameCounter counter_;
};

// The item-closed handler: gives up its sending end, so the channel closes once the pool has
// released the frame-arrived handler too.
class ItemClosedSignal final : public cap::ItemClosedHandler {
 public:
  explicit ItemClosedSignal(core::Sender<FrameSignal> sender) : sender_(std::move(sender)) {}
  uint32_t invoke(const gpu::Ref<cap::GraphicsCaptureItem>& sender) override;

 private:
  std::mutex mutex_;
  std::optional<core::Sender<FrameSignal>> sender_;
};

// The item for "hwnd:{n}" or "monitor:{n}".
WinResult<gpu::Ref<cap::GraphicsCaptureItem>> create_capture_item(std::string_view target_id);

// A running capture of one item.
class WgcSession {
 public:
  // Starts capturing `item` on `device` at about `fps` frames a second (`target_id` only finds
  // the monitor's refresh rate). `frame_counter`, when given, counts every frame-arrived event.
  static WinResult<WgcSession> start(const D3dDevice& device,
                                     const gpu::Ref<cap::GraphicsCaptureItem>& item, uint32_t fps,
                                     std::string_view target_id,
                                     FrameCounter frame_counter);

  // Changes the delivery rate; a refusal is logged and the previous rate stays.
  void set_target_fps(uint32_t fps);

  WgcSession(WgcSession&& other) noexcept;
  WgcSession& operator=(WgcSession&& other) noexcept;
  WgcSession(const WgcSession&) = delete;
  WgcSession& operator=(const WgcSession&) = delete;
  // Closes the capture session, then the frame pool.
  ~WgcSession();

  core::Receiver<FrameSignal> frame_signals;
  std::optional<uint32_t> refresh_hz;
  gpu::Ref<cap::GraphicsCaptureSession> session;
  gpu::Ref<cap::Direct3D11CaptureFramePool> frame_pool;
  gpu::Ref<cap::GraphicsCaptureItem> item;
  int32_t width = 0;
  int32_t height = 0;

 private:
  WgcSession() = default;
  // The Closed handler this session registered on `item`, removed when the session ends.
  std::optional<cap::EventToken> closed_token_;
  void close();
};

// The minimum update interval (100-ns units) for a frame rate on a monitor of the given
// refresh rate: half a refresh period below the largest whole number of refresh periods in one
// frame period; at least 1 ms.
int64_t min_update_interval(uint32_t fps, std::optional<uint32_t> refresh_hz);

// The newest frame waiting in the pool (older ones are released), or null.
gpu::Ref<cap::Direct3D11CaptureFrame> take_latest_frame(
    const gpu::Ref<cap::Direct3D11CaptureFramePool>& frame_pool);

// The frame's content size with negative parts read as 0; none when it cannot be read.
std::optional<std::pair<int32_t, int32_t>> frame_content_size(
    const gpu::Ref<cap::Direct3D11CaptureFrame>& frame);

// The texture behind the frame's surface.
WinResult<gpu::Ref<gpu::Texture2D>> frame_texture(
    const gpu::Ref<cap::Direct3D11CaptureFrame>& frame);

// The refresh rate of the monitor showing the target, when known (and at least 2 Hz).
std::optional<uint32_t> monitor_refresh_hz(std::string_view target_id);

// How a wait for a frame signal ended.
enum class SignalWait : uint8_t { Signal, Timeout, Closed };
// Waits until `deadline` on `clock` for one frame signal (taken from the channel).
SignalWait recv_signal_until(core::Receiver<FrameSignal>& signals, core::Instant deadline,
                             core::Clock& clock);

}  // namespace vedur::capture::platform
