#pragma once
// Capture items of the graphics-capture stand-in: a window or a monitor of the simulated world,
// created through the item's interop factory, with its size and its Closed event (raised once,
// when the window closes or the monitor goes away).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/capture/types.h"

namespace vedur::os::capture {

class GraphicsCaptureItem;

// The handler of the item's Closed event (a COM-style delegate: invoked on a system thread,
// answers a status that the raiser ignores).
class ItemClosedHandler {
 public:
  virtual ~ItemClosedHandler() = default;
  virtual uint32_t invoke(const Ref<GraphicsCaptureItem>& sender) = 0;
};

class GraphicsCaptureItem final : public std::enable_shared_from_this<GraphicsCaptureItem> {
 public:
  enum class Target { Window, Monitor };

  GraphicsCaptureItem(Target target, uint64_t handle);
  ~GraphicsCaptureItem();
  GraphicsCaptureItem(const GraphicsCaptureItem&) = delete;
  GraphicsCaptureItem& operator=(const GraphicsCaptureItem&) = delete;

  // The size of the window (its frame: the parked caption stub while minimised) or of the
  // monitor, as it is now.
  WinResult<SizeInt32> size() const;
  std::u16string display_name() const;
  WinResult<EventToken> add_closed(Ref<ItemClosedHandler> handler);
  void remove_closed(EventToken token);
  // Closed handlers registered now (for tests: a session that ended must leave none).
  size_t closed_handler_count() const;

  Target target() const { return target_; }
  uint64_t handle() const { return handle_; }
  bool is_closed() const;

  // Used by the World's change notices: raises Closed once when the target is gone.
  void check_alive();
  // The size without consulting the fault plan (for the compositor).
  SizeInt32 current_size() const;
  // Starts following the World (the factory calls it once the item is shared).
  void start_watching();

 private:
  struct Shared;
  Target target_;
  uint64_t handle_;
  std::shared_ptr<Shared> shared_;
  uint64_t subscription_ = 0;
  detail::LiveToken<Kind::Item> live_;
};

// The factory interface that makes items for window and monitor handles.
class CaptureItemInterop final {
 public:
  // Fails with E_INVALIDARG for a handle that names no top-level window (or no monitor).
  WinResult<Ref<GraphicsCaptureItem>> create_for_window(uint64_t hwnd);
  WinResult<Ref<GraphicsCaptureItem>> create_for_monitor(uint64_t hmonitor);
};

// The activation factory of the item class, as its interop interface.
WinResult<Ref<CaptureItemInterop>> get_capture_item_interop();

}  // namespace vedur::os::capture
