#pragma once
// A virtual clock that moves on by itself, but only when the process is quiet: while a thread
// waits on it for an instant and every other thread of the test process is blocked (nothing
// can happen any more before the clock moves), the clock jumps to the earliest instant waited
// for. A worker that a loaded machine runs late is never overtaken by a timeout on the virtual
// clock, as it is by a clock that jumps after some real time without motion.

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "core/clock.h"
#include "support/quiet.h"

namespace vedur::test {

class QuietClockDriver {
 public:
  // Takes over moving `clock` (its own jumps are turned off) until destroyed.
  explicit QuietClockDriver(core::VirtualClock& clock) : clock_(clock) {
    clock_.set_auto_advance(false);
    thread_ = std::thread([this] { run(); });
  }
  ~QuietClockDriver() {
    stop_.store(true);
    thread_.join();
  }
  QuietClockDriver(const QuietClockDriver&) = delete;
  QuietClockDriver& operator=(const QuietClockDriver&) = delete;

 private:
  void run() {
    while (!stop_.load()) {
      if (const auto next = due()) {
        // Both looks at the threads came after the instant was read: nobody can have started
        // waiting for an earlier one since without running.
        if (other_threads_asleep() && due() == next) {
          clock_.advance(*next - clock_.now());
          continue;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  // The instant a waiter waits for, when it is still ahead.
  std::optional<core::Instant> due() const {
    const auto next = clock_.earliest_deadline();
    if (!next || *next == core::Instant::max() || *next <= clock_.now()) return std::nullopt;
    return next;
  }

  core::VirtualClock& clock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vedur::test
