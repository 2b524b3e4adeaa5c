#pragma once
// A clock for tests that run in real time against real peers (a share streaming to a media
// server on loopback): its time is the machine's own (steady and wall), but a wait on it that
// has reached its deadline ends only once every other thread of the process is blocked. A timed
// wait that ends late is what any busy machine does; what this clock rules out is the one thing
// a loaded test machine does that a real one does not: a bound the program waits out for work
// of another of its threads (an encoder's wait for the picture its runtime's worker is encoding)
// ending while that thread, ready to run, has not had a core. When the worker has had its turn
// and the work still is not done (a hung encoder), the wait ends as it would anywhere.
//
// A process that never becomes quiet while a wait is due (a thread spinning) would leave that
// wait without an end: after the patience the clock fails the test with the names of the threads
// that kept running, and from then on ends due waits without waiting for quiet.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "support/quiet.h"
#include "support/wait.h"

namespace vedur::test {

class QuietRealClock final : public core::Clock {
 public:
  explicit QuietRealClock(std::chrono::milliseconds patience = kPatience) : patience_(patience) {
    thread_ = std::thread([this] { run(); });
  }
  ~QuietRealClock() override {
    stop_.store(true);
    thread_.join();
  }
  QuietRealClock(const QuietRealClock&) = delete;
  QuietRealClock& operator=(const QuietRealClock&) = delete;

  core::Instant now() const override { return std::chrono::steady_clock::now(); }
  core::WallTime wall_now() const override { return std::chrono::system_clock::now(); }

  void sleep_until(core::Instant deadline) override {
    std::unique_lock own(mutex_);
    if (deadline <= released_) return;
    auto mine = deadlines_.insert(deadline);
    released_cv_.wait(own, [&] { return released_ >= deadline; });
    deadlines_.erase(mine);
  }

  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, core::Instant deadline,
                  const std::function<bool()>& ready) override {
    // The caller's lock is held while this clock's own is taken, never the other way round.
    std::multiset<core::Instant>::iterator mine;
    std::multiset<std::condition_variable*>::iterator my_cv;
    {
      std::lock_guard own(mutex_);
      mine = deadlines_.insert(deadline);
      my_cv = waiting_cvs_.insert(&cv);
    }
    bool ok = false;
    for (;;) {
      if (ready()) {
        ok = true;
        break;
      }
      {
        std::lock_guard own(mutex_);
        if (released_ >= deadline) break;
      }
      if (std::chrono::steady_clock::now() < deadline) {
        cv.wait_until(lock, deadline);
      } else {
        // Due, and held until the process is quiet: the release notifies `cv`, and one missed
        // (it came between the look above and this wait) is made up for shortly.
        cv.wait_for(lock, std::chrono::milliseconds(2));
      }
    }
    std::lock_guard own(mutex_);
    deadlines_.erase(mine);
    waiting_cvs_.erase(my_cv);
    return ok;
  }

  // Whether the clock gave up waiting for quiet (the test has failed then).
  bool gave_up() const { return gave_up_.load(); }

 private:
  void run() {
    using std::chrono::steady_clock;
    auto quiet_or_idle_since = steady_clock::now();
    BusyTally tally;
    std::vector<BusyThread> busy;
    while (!stop_.load()) {
      // Read before the looks: the waits due by then may end once both looks found the rest of
      // the process blocked.
      const core::Instant looked_at = steady_clock::now();
      bool due = false;
      {
        std::lock_guard own(mutex_);
        due = !deadlines_.empty() && *deadlines_.begin() <= looked_at && *deadlines_.begin() > released_;
      }
      if (!due) {
        quiet_or_idle_since = steady_clock::now();
        tally.clear();
      } else if (gave_up_.load() || other_threads_asleep(&busy)) {
        quiet_or_idle_since = steady_clock::now();
        tally.clear();
        release(looked_at);
        continue;
      } else {
        tally.add(busy);
        if (steady_clock::now() - quiet_or_idle_since > patience_) {
          ADD_FAILURE() << "a wait on the clock was due for "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(patience_).count()
                        << " ms, but the process was never quiet; threads that kept running: " << tally.text()
                        << ". Due waits now end without waiting for quiet.";
          gave_up_.store(true);
          continue;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Nothing waits past the clock's end.
    release(core::Instant::max());
  }

  void release(core::Instant until) {
    std::lock_guard own(mutex_);
    released_ = std::max(released_, until);
    released_cv_.notify_all();
    // A waiter leaves waiting_cvs_ under this lock before it returns, so every one here is alive.
    for (std::condition_variable* cv : waiting_cvs_) cv->notify_all();
  }

  const std::chrono::milliseconds patience_;
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  // Waits whose deadline is at or before this instant may end.
  core::Instant released_ = std::chrono::steady_clock::now();
  std::multiset<core::Instant> deadlines_;
  std::multiset<std::condition_variable*> waiting_cvs_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> gave_up_{false};
  std::thread thread_;
};

}  // namespace vedur::test
