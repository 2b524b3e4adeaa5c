#include "os/kernel/kernel.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <string>

#include "os/sim/fault_plan.h"
#include "os/sim/world.h"

namespace vedur::os::kernel {

namespace {

std::atomic<uint32_t> g_pid{0};  // 0: the World says
std::atomic<size_t> g_live_objects{0};
std::atomic<uint64_t> g_misuse{0};
thread_local uint32_t t_last_error = 0;
thread_local std::string t_last_error_reason;

struct HandleTable {
  std::mutex mutex;
  uintptr_t next = 0x100;
  std::map<uintptr_t, std::shared_ptr<Object>> objects;
};
HandleTable& table() {
  static auto* t = new HandleTable();
  return *t;
}

// An unknown handle: counted as misuse, the last error set.
void invalid_handle() {
  ++g_misuse;
  set_last_error(kErrorInvalidHandle);
}

}  // namespace

Handle open_handle(std::shared_ptr<Object> object) {
  HandleTable& t = table();
  std::lock_guard lock(t.mutex);
  uintptr_t id = t.next;
  t.next += 4;
  t.objects.emplace(id, std::move(object));
  return reinterpret_cast<Handle>(id);
}

std::shared_ptr<Object> object(Handle h) {
  HandleTable& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
  return it == t.objects.end() ? nullptr : it->second;
}

EventObject::EventObject(bool manual_reset, bool initial)
    : manual_reset_(manual_reset), signalled_(initial), consumed_until_(clock().now()) {
  ++g_live_objects;
}

EventObject::~EventObject() { --g_live_objects; }

void EventObject::set() {
  {
    std::lock_guard lock(mutex_);
    signalled_ = true;
  }
  cv_.notify_all();
}

void EventObject::reset() {
  std::lock_guard lock(mutex_);
  signalled_ = false;
}

void EventObject::attach(std::weak_ptr<SignalSchedule> schedule) {
  std::lock_guard lock(mutex_);
  schedules_.push_back(std::move(schedule));
}

std::optional<core::Instant> EventObject::next_scheduled_locked(core::Instant since) {
  std::optional<core::Instant> best;
  for (auto it = schedules_.begin(); it != schedules_.end();) {
    auto s = it->lock();
    if (!s) {
      it = schedules_.erase(it);
      continue;
    }
    if (auto t = s->next_signal_after(since); t && (!best || *t < *best)) best = t;
    ++it;
  }
  return best;
}

WaitResult EventObject::wait(uint32_t timeout_ms) {
  core::Clock& c = clock();
  const core::Instant start = c.now();
  const core::Instant deadline =
      timeout_ms == kInfinite ? core::Instant::max() : start + std::chrono::milliseconds(timeout_ms);
  std::unique_lock lock(mutex_);
  for (;;) {
    const core::Instant now = c.now();
    if (signalled_) {
      if (!manual_reset_) signalled_ = false;
      consumed_until_ = now;
      return WaitResult::Signalled;
    }
    std::optional<core::Instant> next = next_scheduled_locked(consumed_until_);
    if (next && *next <= now) {
      consumed_until_ = now;
      return WaitResult::Signalled;
    }
    if (now >= deadline) return WaitResult::TimedOut;
    if (next && *next <= deadline) {
      // Only the schedule signals before the deadline is reached: sleep to that instant.
      lock.unlock();
      c.sleep_until(*next);
      lock.lock();
      continue;
    }
    c.wait_until(lock, cv_, deadline, [&] { return signalled_; });
  }
}

Handle create_event(const void* security, bool manual_reset, bool initial_state,
                    const char16_t* name) {
  (void)security;
  (void)name;
  // Empty: nothing made, and no error to tell why.
  if (auto f = sim::planned("CreateEventW")) {
    set_last_error(f.fail ? f.code : 0);
    return nullptr;
  }
  return open_handle(std::make_shared<EventObject>(manual_reset, initial_state));
}

std::shared_ptr<EventObject> event_object(Handle h) { return object_as<EventObject>(h); }

bool set_event(Handle h) {
  if (auto f = sim::planned("SetEvent")) {
    if (f.fail) {
      set_last_error(f.code);
      return false;
    }
    return true;  // Empty: reports success, signals nothing
  }
  auto e = event_object(h);
  if (!e) {
    invalid_handle();
    return false;
  }
  e->set();
  return true;
}

bool reset_event(Handle h) {
  auto e = event_object(h);
  if (!e) {
    invalid_handle();
    return false;
  }
  e->reset();
  return true;
}

WaitResult wait_for_single_object(Handle h, uint32_t timeout_ms) {
  if (auto f = sim::planned("WaitForSingleObject")) {
    if (f.fail) {
      set_last_error(f.code);
      return WaitResult::Failed;
    }
    return WaitResult::Signalled;  // Empty: reports signalled without a signal
  }
  auto e = event_object(h);
  if (!e) {
    invalid_handle();
    return WaitResult::Failed;
  }
  return e->wait(timeout_ms);
}

bool close_handle(Handle h) {
  std::shared_ptr<Object> dropped;  // destroyed outside the table's lock
  HandleTable& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
  if (it == t.objects.end()) {
    invalid_handle();
    return false;
  }
  dropped = std::move(it->second);
  t.objects.erase(it);
  return true;
}

bool duplicate_handle(Handle source, Handle* target) {
  if (!target) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  auto o = object(source);
  if (!o) {
    invalid_handle();
    return false;
  }
  *target = open_handle(std::move(o));
  return true;
}

void UniqueHandle::reset(Handle h) {
  Handle old = h_;
  h_ = h;
  if (old && old != kInvalidHandle) close_handle(old);
}

uint32_t get_last_error() { return t_last_error; }
void set_last_error(uint32_t code) {
  t_last_error = code;
  t_last_error_reason.clear();
}
void set_last_error_with_reason(uint32_t code, std::string reason) {
  t_last_error = code;
  t_last_error_reason = std::move(reason);
}
const std::string& last_error_reason() { return t_last_error_reason; }

int32_t hresult_from_win32(uint32_t code) {
  if (code == 0) return 0;
  if (code & 0x80000000u) return static_cast<int32_t>(code);  // already an HRESULT
  return static_cast<int32_t>(0x80070000u | (code & 0xFFFFu));
}

uint32_t current_process_id() {
  if (uint32_t pid = g_pid.load()) return pid;
  if (uint32_t pid = sim::World::global().self_pid()) return pid;
  return 4100;
}
void set_current_process_id(uint32_t pid) { g_pid.store(pid); }

// The machine has one clock: the World's. Waits, timers, pictures and planned delays all run
// on it.
core::Clock& clock() { return sim::World::global().clock(); }
void set_clock(core::Clock* c) { sim::World::global().set_clock(c); }

size_t live_handles() {
  HandleTable& t = table();
  std::lock_guard lock(t.mutex);
  return t.objects.size();
}
size_t live_objects() { return g_live_objects.load(); }
uint64_t misuse_count() { return g_misuse.load(); }

}  // namespace vedur::os::kernel
