#pragma once
// Capture sessions of the graphics-capture stand-in. Starting a session starts its compositor,
// a thread named "wgc-compositor" that follows the refresh of the monitor showing the target
// (on the simulated world's clock) and, at each refresh, captures the target into a free buffer
// of the pool when its picture changed, no sooner than the session's minimum update interval
// after the previous frame, and never while a window is minimised, hidden or cloaked.
//
// The optional session interfaces (cursor capture, border, minimum update interval) exist
// unless the scenario's "capture" section says otherwise: {"borderRequired": false} or
// {"minUpdateInterval": false} take the border or the interval interface away, as older
// systems lack them.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/clock.h"
#include "core/thread.h"
#include "os/capture/frame_pool.h"
#include "os/capture/item.h"

namespace vedur::os::capture {

class CaptureSession2;
class CaptureSession3;
class CaptureSession5;

namespace detail {
struct SessionShared;
}

class GraphicsCaptureSession final
    : public std::enable_shared_from_this<GraphicsCaptureSession> {
 public:
  GraphicsCaptureSession(std::shared_ptr<detail::PoolShared> pool, Ref<GraphicsCaptureItem> item);
  ~GraphicsCaptureSession();
  GraphicsCaptureSession(const GraphicsCaptureSession&) = delete;
  GraphicsCaptureSession& operator=(const GraphicsCaptureSession&) = delete;

  WinStatus start_capture();
  WinResult<Ref<CaptureSession2>> query_session2();
  WinResult<Ref<CaptureSession3>> query_session3();
  WinResult<Ref<CaptureSession5>> query_session5();
  // Stops the compositor; later calls fail as closed.
  void close();

  bool started() const;
  bool closed() const;
  bool cursor_capture_enabled() const;
  bool border_required() const;
  TimeSpan min_update_interval() const;
  // The clock time up to which the compositor has done its work (tests wait on it).
  core::Instant composed_until() const;

 private:
  friend class CaptureSession2;
  friend class CaptureSession3;
  friend class CaptureSession5;
  std::shared_ptr<detail::SessionShared> shared_;
  std::mutex thread_mutex_;
  core::Thread thread_;
  detail::LiveToken<Kind::Session> live_;
};

// The earliest clock time up to which every running compositor has done its work (the latest
// time there is when none runs): a test that moves a virtual clock waits on it before moving on.
core::Instant compositors_composed_until();

class CaptureSession2 final {
 public:
  explicit CaptureSession2(Ref<GraphicsCaptureSession> s) : session_(std::move(s)) {}
  WinStatus put_is_cursor_capture_enabled(bool on);

 private:
  Ref<GraphicsCaptureSession> session_;
};

class CaptureSession3 final {
 public:
  explicit CaptureSession3(Ref<GraphicsCaptureSession> s) : session_(std::move(s)) {}
  WinStatus put_is_border_required(bool on);

 private:
  Ref<GraphicsCaptureSession> session_;
};

class CaptureSession5 final {
 public:
  explicit CaptureSession5(Ref<GraphicsCaptureSession> s) : session_(std::move(s)) {}
  WinStatus put_min_update_interval(TimeSpan interval);
  WinResult<TimeSpan> get_min_update_interval() const;

 private:
  Ref<GraphicsCaptureSession> session_;
};

}  // namespace vedur::os::capture
