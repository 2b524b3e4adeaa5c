#pragma once
// A virtual clock that moves on by itself, but only when the process is quiet: while a thread
// waits on it for an instant and every other thread of the test process is blocked (nothing
// can happen any more before the clock moves), the clock jumps to the earliest instant waited
// for. A worker that a loaded machine runs late is never overtaken by a timeout on the virtual
// clock, as it is by a clock that jumps after some real time without motion.
//
// A process that is never quiet while a thread waits (a thread spinning) would leave that
// waiter without a time limit: after the patience the driver fails the test with the names of
// the threads that kept running, and from then on moves the clock without waiting for quiet,
// so the test's waits time out and the test ends.

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "support/quiet.h"
#include "support/wait.h"

namespace vedur::test {

class QuietClockDriver {
 public:
  // Takes over moving `clock` (its own jumps are turned off) until destroyed.
  explicit QuietClockDriver(core::VirtualClock& clock, std::chrono::milliseconds patience = kPatience)
      : clock_(clock), patience_(patience) {
    clock_.set_auto_advance(false);
    thread_ = std::thread([this] { run(); });
  }
  ~QuietClockDriver() {
    stop_.store(true);
    thread_.join();
  }
  QuietClockDriver(const QuietClockDriver&) = delete;
  QuietClockDriver& operator=(const QuietClockDriver&) = delete;

  // Whether the driver gave up waiting for quiet (the test has failed then).
  bool gave_up() const { return gave_up_.load(); }

 private:
  void run() {
    using std::chrono::steady_clock;
    auto quiet_or_idle_since = steady_clock::now();
    BusyTally tally;
    std::vector<BusyThread> busy;
    while (!stop_.load()) {
      // Read before the instant: a wait begun after this read makes the move below refuse,
      // whatever its deadline (one begun at the same instant has the same deadline).
      const uint64_t begun = clock_.waits_begun();
      const auto next = due();
      if (!next) {
        quiet_or_idle_since = steady_clock::now();
        tally.clear();
      } else if (gave_up_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        clock_.advance_to_if_unchanged(*next, begun);
        continue;
      } else if (other_threads_asleep(&busy)) {
        // Both looks came after the instant was read, and the clock moves only if nobody began
        // waiting since: nobody can have started waiting for an earlier instant without running.
        quiet_or_idle_since = steady_clock::now();
        tally.clear();
        if (clock_.advance_to_if_unchanged(*next, begun)) continue;
      } else {
        tally.add(busy);
        if (steady_clock::now() - quiet_or_idle_since > patience_) {
          ADD_FAILURE() << "the virtual clock could not move for "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(patience_).count()
                        << " ms: a thread waited on it, but the process was never quiet; threads that "
                           "kept running: "
                        << tally.text() << ". The clock now moves without waiting for quiet.";
          gave_up_.store(true);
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
  const std::chrono::milliseconds patience_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> gave_up_{false};
  std::thread thread_;
};

}  // namespace vedur::test
