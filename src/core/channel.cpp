#include "core/channel.h"

namespace vedur::core {

std::optional<size_t> Select::scan(Instant now) {
  const size_t n = sources_.size();
  for (size_t k = 0; k < n; ++k) {
    size_t i = (next_start_ + k) % n;
    const Source& s = sources_[i];
    bool ready = s.ticker ? s.ticker->due(now) : s.ready();
    if (ready) {
      next_start_ = (i + 1) % n;
      return i;
    }
  }
  return std::nullopt;
}

std::optional<size_t> Select::wait_until(Instant deadline) {
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(waker_->mutex_);
      seen = waker_->generation_;
    }
    Instant now = clock_->now();
    if (auto i = scan(now)) return i;
    if (now >= deadline) return std::nullopt;
    Instant wake_at = deadline;
    for (const Source& s : sources_) {
      if (s.ticker) wake_at = std::min(wake_at, s.ticker->next());
    }
    std::unique_lock lock(waker_->mutex_);
    (void)clock_->wait_until(lock, waker_->cv_, wake_at,
                             [&] { return waker_->generation_ != seen; });
  }
}

}  // namespace vedur::core
