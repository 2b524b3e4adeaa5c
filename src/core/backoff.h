#pragma once
// The waits between the tries of something that keeps failing: the first wait, then each twice
// the one before, up to the longest. A success starts them over. Only durations: the caller
// waits them on its own clock.

#include <algorithm>

#include "core/clock.h"

namespace vedur::core {

class Backoff {
 public:
  Backoff(Duration first, Duration longest) : first_(first), longest_(std::max(first, longest)), coming_(first) {}

  // The wait before the next try; the one after it is twice as long, up to the longest.
  Duration next() {
    const Duration wait = coming_;
    coming_ = coming_ >= longest_ / 2 ? longest_ : 2 * coming_;
    return wait;
  }
  // The wait next() would answer, without counting it.
  Duration coming() const { return coming_; }
  // A try succeeded: the next wait is the first again.
  void reset() { coming_ = first_; }

 private:
  Duration first_, longest_, coming_;
};

}  // namespace vedur::core
