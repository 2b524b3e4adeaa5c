#pragma once
// The machine's clock slowed down `factor` times: waits measured on it stretch, so that work a
// loaded test machine (or a sanitizer build) does slowly still fits in them.

#include <chrono>
#include <thread>

#include "core/clock.h"

namespace vedur::test {

class SlowClock final : public core::Clock {
 public:
  explicit SlowClock(int factor) : factor_(factor) {}
  core::Instant now() const override { return start_ + (std::chrono::steady_clock::now() - start_) / factor_; }
  core::WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_until(core::Instant deadline) override {
    if (deadline <= now()) return;
    std::this_thread::sleep_until(start_ + (deadline - start_) * factor_);
  }

 private:
  const core::Instant start_ = std::chrono::steady_clock::now();
  const int factor_;
};

}  // namespace vedur::test
