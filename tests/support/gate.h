#pragma once
// A gate for threading tests: jobs enter it and wait until the test opens it; the test can wait
// (bounded) until a number of jobs are inside. Jobs hold it by shared_ptr, and the test holds
// an OpenOnExit, so a test that stops early still releases its jobs.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/wait.h"

namespace vedur::test {

class Gate {
 public:
  // Counts the caller as inside and waits until the gate opens.
  void enter() {
    std::unique_lock lock(mutex_);
    ++inside_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // True once `n` callers have entered; false when the bound passes first.
  bool wait_inside(int n, std::chrono::seconds bound = kPatience) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return inside_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool open_ = false;
};

class OpenOnExit {
 public:
  explicit OpenOnExit(Gate& gate) : gate_(gate) {}
  ~OpenOnExit() { gate_.open(); }
  OpenOnExit(const OpenOnExit&) = delete;
  OpenOnExit& operator=(const OpenOnExit&) = delete;

 private:
  Gate& gate_;
};

}  // namespace vedur::test
