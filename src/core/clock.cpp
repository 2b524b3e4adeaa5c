#include "core/clock.h"

#include <thread>

namespace vedur::core {

void SystemClock::sleep_until(Instant deadline) { std::this_thread::sleep_until(deadline); }

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

VirtualClock::VirtualClock(WallTime wall_start, bool auto_advance)
    : mono_(Instant(std::chrono::hours(1))), wall_(wall_start), auto_advance_(auto_advance) {}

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
    if (deadline > mono_) {
      wall_ += std::chrono::duration_cast<WallTime::duration>(deadline - mono_);
      mono_ = deadline;
      moved_.notify_all();
    }
    return;
  }
  moved_.wait(lock, [&] { return mono_ >= deadline; });
}

void VirtualClock::advance(Duration d) {
  {
    std::lock_guard lock(mutex_);
    mono_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  }
  moved_.notify_all();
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
