#pragma once
// A process-wide value behind its own mutex, held only to copy, take or swap the value.

#include <mutex>
#include <utility>

namespace vedur::core {

template <class T>
class Slot {
 public:
  Slot() = default;
  explicit Slot(T initial) : value_(std::move(initial)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    T old = replace(std::move(value));
    (void)old;  // destroyed outside the lock
  }
  // Moves the value out, leaving a default one.
  T take() { return replace(T{}); }
  // Puts a new value in and answers the old one.
  T replace(T value) {
    std::lock_guard lock(mutex_);
    std::swap(value_, value);
    return value;
  }
  // Runs f on the value under the lock; keep f short.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace vedur::core
