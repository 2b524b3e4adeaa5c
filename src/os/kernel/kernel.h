#pragma once
// Kernel objects of the simulated machine: handles, events and waits, the thread's last error,
// the process id of the running program, and the clock that waits and timers run on.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "os/kernel/error.h"
#include "os/kernel/handle.h"

namespace vedur::os::kernel {

inline constexpr uint32_t kInfinite = 0xFFFFFFFF;

enum class WaitResult { Signalled, TimedOut, Failed };

// Something that signals an event by itself at known instants (a running audio stream's
// periods). next_signal_after answers the first such instant after `since`, or none.
class SignalSchedule {
 public:
  virtual ~SignalSchedule() = default;
  virtual std::optional<core::Instant> next_signal_after(core::Instant since) = 0;
};

// What a handle refers to. Each kind of kernel object derives from it; the handle table keeps
// an object alive while a handle to it is open.
class Object {
 public:
  virtual ~Object() = default;
};

class EventObject final : public Object {
 public:
  EventObject(bool manual_reset, bool initial);
  ~EventObject();
  void set();
  void reset();
  WaitResult wait(uint32_t timeout_ms);
  // Lets a platform object signal this event on its own schedule.
  void attach(std::weak_ptr<SignalSchedule> schedule);

 private:
  std::optional<core::Instant> next_scheduled_locked(core::Instant since);

  std::mutex mutex_;
  std::condition_variable cv_;
  bool manual_reset_;
  bool signalled_;
  core::Instant consumed_until_;
  std::vector<std::weak_ptr<SignalSchedule>> schedules_;
};

// A new handle to the object.
Handle open_handle(std::shared_ptr<Object> object);
// The object behind a handle, or null.
std::shared_ptr<Object> object(Handle h);
// The object behind a handle when it is of kind T, or null.
template <class T>
std::shared_ptr<T> object_as(Handle h) {
  return std::dynamic_pointer_cast<T>(object(h));
}

// CreateEvent: null on failure, with the last error set.
Handle create_event(const void* security, bool manual_reset, bool initial_state,
                    const char16_t* name);
bool set_event(Handle h);
bool reset_event(Handle h);
WaitResult wait_for_single_object(Handle h, uint32_t timeout_ms);
// Closes a handle of any kind; an unknown handle fails with kErrorInvalidHandle and counts as
// misuse.
bool close_handle(Handle h);
// A second handle to the same object, closed on its own.
bool duplicate_handle(Handle source, Handle* target);
// The event behind a handle (for stand-ins that signal it), or null.
std::shared_ptr<EventObject> event_object(Handle h);

// Owns one handle and closes it when dropped.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(Handle h) : h_(h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  Handle get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != kInvalidHandle; }
  Handle release() {
    Handle h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(Handle h = nullptr);

 private:
  Handle h_ = nullptr;
};

// The program's own process id: the World's unless a test sets one (0 restores the World's).
uint32_t current_process_id();
void set_current_process_id(uint32_t pid);

// The machine's one clock, shared with the World (its pictures) and the fault plan (its
// delays): the system clock unless a test sets another; null restores it.
core::Clock& clock();
void set_clock(core::Clock* clock);

// Handles open now, of every kind.
size_t live_handles();
// Events alive now.
size_t live_objects();
uint64_t misuse_count();

}  // namespace vedur::os::kernel
