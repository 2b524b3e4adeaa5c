#pragma once
// A process-wide value computed at most once, on first demand. Concurrent first callers wait for
// the one computation and all get its value; later callers get it at once. Readers that must not
// start the computation peek at it.
//
// reset_for_tests() forgets the value so that the next caller computes it again. Only tests call
// it (they change the simulated machine between cases), and only while no caller is inside.

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace vedur::core {

template <class T>
class OnceValue {
 public:
  // The value, computing it with `compute` when no caller has yet.
  template <class F>
  T get_or_init(F&& compute) {
    if (done_.load(std::memory_order_acquire)) return value_;
    std::lock_guard lock(mutex_);
    if (!done_.load(std::memory_order_relaxed)) {
      value_ = std::forward<F>(compute)();
      done_.store(true, std::memory_order_release);
    }
    return value_;
  }

  // The value once computed; none before (never starts the computation).
  std::optional<T> peek() const {
    if (!done_.load(std::memory_order_acquire)) return std::nullopt;
    return value_;
  }

  void reset_for_tests() {
    std::lock_guard lock(mutex_);
    done_.store(false, std::memory_order_release);
    value_ = T{};
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> done_{false};
  T value_{};
};

}  // namespace vedur::core
