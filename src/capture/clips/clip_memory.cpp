#include "capture/clips/clip_memory.h"

#include <algorithm>

#include "os/shell/body_limit.h"

namespace vedur::capture::clips {

ClipMemory::ClipMemory(uint64_t capacity, core::Clock* clock) : capacity_(capacity), clock_(clock) {}

uint64_t largest_clip_bytes() { return std::min<uint64_t>(kLargestClipBytes, os::shell::raw_body_limit()); }

ClipMemory& ClipMemory::global() {
  // Never destroyed: a share may be given back by a thread still running at exit.
  static ClipMemory* memory = new ClipMemory(largest_clip_bytes());
  return *memory;
}

Result<std::shared_ptr<void>> ClipMemory::reserve(uint64_t bytes, core::Duration wait) {
  core::Clock& clock = clock_ ? *clock_ : core::system_clock();
  const uint64_t want = std::min(bytes, capacity_);
  std::unique_lock lock(mutex_);
  const auto ticket = queue_.insert(queue_.end(), next_ticket_++);
  const core::Instant deadline = clock.now() + wait;
  const bool given = clock.wait_until(lock, cv_, deadline, [&] {
    return queue_.begin() == ticket && in_use_ + want <= capacity_;
  });
  queue_.erase(ticket);
  // The next in line may now be the front, or may fit beside this share.
  cv_.notify_all();
  if (!given) {
    return Errf("not enough memory for {} bytes of clips: {} bytes are on their way to the page", bytes,
                in_use_);
  }
  in_use_ += want;
  return std::shared_ptr<void>(nullptr, [this, want](void*) { give_back(want); });
}

void ClipMemory::give_back(uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    in_use_ -= bytes;
  }
  cv_.notify_all();
}

uint64_t ClipMemory::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

size_t ClipMemory::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace vedur::capture::clips
