#pragma once
// Capture statistics counters that the keyframe budget writes on the capture thread. They are
// plain process-wide atomics; the statistics record reads them for its snapshot and zeroes them
// when a share starts.

#include <atomic>
#include <cstdint>

namespace vedur::capture::encode {

struct ShareStats {
  std::atomic<uint64_t> kf_deferred{0};  // keyframe requests held back by the budget
  std::atomic<uint64_t> idr_join{0};     // keyframes forced for a joining watcher
  std::atomic<uint64_t> idr_repair{0};   // keyframes forced to repair loss

  // Sets the counters to 0.
  void reset_counters() {
    for (auto* c : {&kf_deferred, &idr_join, &idr_repair}) c->store(0);
  }
};

ShareStats& share_stats();

}  // namespace vedur::capture::encode
