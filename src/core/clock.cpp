#include "core/clock.h"

#include <thread>

namespace vedur::core {

void SystemClock::sleep_until(Instant deadline) { std::this_thread::sleep_until(deadline); }

bool Clock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                       Instant deadline, const std::function<bool()>& ready) {
  // Instants of the machine's clock are steady-clock time points.
  return cv.wait_until(lock, deadline, ready);
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

VirtualClock::VirtualClock(WallTime wall_start, bool auto_advance)
    : mono_(Instant(std::chrono::hours(1))),
      wall_(wall_start),
      auto_advance_(auto_advance),
      last_activity_real_(std::chrono::steady_clock::now()) {}

Instant VirtualClock::now() const {
  std::lock_guard lock(mutex_);
  return mono_;
}

WallTime VirtualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

void VirtualClock::sleep_until(Instant deadline) {
  std::unique_lock lock(mutex_);
  if (auto_advance_) {
    move_to_locked(deadline);
    return;
  }
  // A sleeper counts as a waiter with its deadline, so a test that drives the clock can tell
  // when every thread has gone back to waiting.
  auto mine = deadlines_.insert(deadline);
  ++waits_begun_;
  moved_.wait(lock, [&] { return mono_ >= deadline; });
  deadlines_.erase(mine);
  last_activity_real_ = std::chrono::steady_clock::now();
}

void VirtualClock::move_to_locked(Instant t) {
  if (t <= mono_) return;
  wall_ += std::chrono::duration_cast<WallTime::duration>(t - mono_);
  mono_ = t;
  last_activity_real_ = std::chrono::steady_clock::now();
  moved_.notify_all();
  wake_waiters_locked();
}

void VirtualClock::wake_waiters_locked() {
  // A waiter leaves waiting_cvs_ under this clock's lock before it returns, so every condition
  // variable here is alive. One that misses this (it was between its checks and its wait)
  // still looks again within a millisecond.
  for (std::condition_variable* cv : waiting_cvs_) cv->notify_all();
}

bool VirtualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                              Instant deadline, const std::function<bool()>& ready) {
  using std::chrono::steady_clock;
  // The caller's lock is held while the clock's own lock is taken, never the other way round.
  std::multiset<Instant>::iterator mine;
  steady_clock::time_point started = steady_clock::now();
  std::multiset<std::condition_variable*>::iterator my_cv;
  Instant entered_at;
  {
    std::lock_guard own(mutex_);
    mine = deadlines_.insert(deadline);
    ++waits_begun_;
    my_cv = waiting_cvs_.insert(&cv);
    entered_at = mono_;
  }
  bool ok = false;
  for (;;) {
    if (ready()) {
      ok = true;
      break;
    }
    {
      std::lock_guard own(mutex_);
      if (mono_ >= deadline) break;
      if (auto_advance_) {
        auto quiet_since = std::max(started, last_activity_real_);
        Instant earliest = *deadlines_.begin();
        if (steady_clock::now() - quiet_since >= grace_ && earliest != Instant::max()) {
          move_to_locked(earliest);
        }
        if (mono_ >= deadline) continue;  // re-check ready() once more first
      }
    }
    // The clock does not notify the caller's condition variable: look again shortly.
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  std::lock_guard own(mutex_);
  deadlines_.erase(mine);
  waiting_cvs_.erase(my_cv);
  // A wait the clock's move ended (a timeout, or a condition that came with the time): whatever
  // this thread does next, the others give it the grace before the clock moves on.
  if (mono_ != entered_at) last_activity_real_ = steady_clock::now();
  return ok;
}

void VirtualClock::advance(Duration d) {
  {
    std::lock_guard lock(mutex_);
    mono_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    last_activity_real_ = std::chrono::steady_clock::now();
    wake_waiters_locked();
  }
  moved_.notify_all();
}

void VirtualClock::set_grace(std::chrono::milliseconds grace) {
  std::lock_guard lock(mutex_);
  grace_ = grace;
}

size_t VirtualClock::waiters() const {
  std::lock_guard lock(mutex_);
  return deadlines_.size();
}

std::optional<Instant> VirtualClock::earliest_deadline() const {
  std::lock_guard lock(mutex_);
  if (deadlines_.empty()) return std::nullopt;
  return *deadlines_.begin();
}

uint64_t VirtualClock::waits_begun() const {
  std::lock_guard lock(mutex_);
  return waits_begun_;
}

bool VirtualClock::advance_to_if_unchanged(Instant t, uint64_t begun) {
  std::lock_guard lock(mutex_);
  if (waits_begun_ != begun || deadlines_.empty() || *deadlines_.begin() != t || t <= mono_) return false;
  move_to_locked(t);
  return true;
}

void VirtualClock::set_wall(WallTime w) {
  std::lock_guard lock(mutex_);
  wall_ = w;
}

void VirtualClock::set_auto_advance(bool on) {
  std::lock_guard lock(mutex_);
  auto_advance_ = on;
}

uint64_t unix_seconds(WallTime t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

uint64_t unix_millis(WallTime t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace vedur::core
