#pragma once
// The watcher count and the demand for the mid and low rungs as last set by the page
// (set_stream_watchers); read by the share and its statistics.

#include <atomic>
#include <cstdint>

namespace vedur::capture::session {

// Unknown (counts as watchers present).
inline constexpr uint32_t kUnknownWatchers = 0xFFFFFFFF;

struct StreamWatchers {
  std::atomic<uint32_t> count{kUnknownWatchers};
  std::atomic<uint32_t> mid_demand{kUnknownWatchers};
  std::atomic<uint32_t> low_demand{kUnknownWatchers};

  // All three back to unknown (when a share ends).
  void reset() {
    count.store(kUnknownWatchers);
    mid_demand.store(kUnknownWatchers);
    low_demand.store(kUnknownWatchers);
  }
};
inline StreamWatchers stream_watchers;

}  // namespace vedur::capture::session
