#pragma once
// Injected time. Code whose behaviour depends on time takes a Clock, so tests can drive it on a
// VirtualClock instead of sleeping.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

namespace vedur::core {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time.
  virtual Instant now() const = 0;
  // Wall-clock (UTC) time.
  virtual WallTime wall_now() const = 0;
  virtual void sleep_until(Instant deadline) = 0;
  void sleep_for(Duration d) { sleep_until(now() + d); }

  // Waits on `cv` (with `lock` held on entry and on return) until `ready()` holds or this
  // clock reaches `deadline`; answers ready(). Whoever makes ready() true notifies `cv`.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          Instant deadline, const std::function<bool()>& ready);
};

// The machine's clocks.
class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_until(Instant deadline) override;
};

// The process-wide system clock.
Clock& system_clock();

// A clock that moves only when told. With auto_advance, a sleep moves the clock to the deadline
// at once (single-threaded tests); without it, a sleeper waits until another thread advances
// the clock past its deadline.
//
// A wait_until with auto_advance first gives other threads a grace period of real time to make
// the condition true; when the clock has not moved, and no wait that a move ended has been
// left, for that long, it moves to the earliest deadline of all threads then waiting, so
// timeouts on several threads fire in their order (a thread whose wait the clock ended has
// the grace to act on it before the next move).
// Moving the clock wakes every thread inside wait_until at once.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(WallTime wall_start = WallTime(std::chrono::seconds(1'700'000'000)),
                        bool auto_advance = true);

  Instant now() const override;
  WallTime wall_now() const override;
  void sleep_until(Instant deadline) override;

  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  Instant deadline, const std::function<bool()>& ready) override;

  void advance(Duration d);
  void set_wall(WallTime w);
  void set_auto_advance(bool on);
  // Real time a waiting thread allows before an auto-advancing clock jumps (default 500 ms).
  void set_grace(std::chrono::milliseconds grace);
  // Number of threads inside wait_until or sleep_until.
  size_t waiters() const;
  // The earliest deadline of the threads waiting or sleeping on the clock; none when none is.
  std::optional<Instant> earliest_deadline() const;
  // Waits and sleeps begun on the clock so far (one that begins at the same instant as an
  // earlier one ended, with the same deadline, still counts).
  uint64_t waits_begun() const;
  // Moves the clock to `t` only while `t` is still the earliest deadline waited for and no wait
  // or sleep has begun since waits_begun() answered `begun`; answers whether it moved.
  bool advance_to_if_unchanged(Instant t, uint64_t begun);

 private:
  void move_to_locked(Instant t);
  void wake_waiters_locked();

  mutable std::mutex mutex_;
  std::condition_variable moved_;
  Instant mono_;
  WallTime wall_;
  bool auto_advance_;
  std::chrono::milliseconds grace_{500};
  // When the clock last moved, or a thread last left a wait or sleep that a move ended (real
  // time).
  std::chrono::steady_clock::time_point last_activity_real_;
  std::multiset<Instant> deadlines_;
  uint64_t waits_begun_ = 0;
  // The condition variables of the threads inside wait_until, woken whenever the clock moves.
  std::multiset<std::condition_variable*> waiting_cvs_;
};

// Whole seconds since 1970-01-01 UTC; 0 for a clock set before that.
uint64_t unix_seconds(WallTime t);
// Milliseconds since 1970-01-01 UTC; 0 for a clock set before that.
uint64_t unix_millis(WallTime t);

}  // namespace vedur::core
