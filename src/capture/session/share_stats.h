#pragma once
// Capture statistics fields that the keyframe budget and the simulcast rung builder write on
// the capture thread. They are plain process-wide atomics; the statistics record reads them for
// its snapshot and zeroes the counters when a share starts.

#include <atomic>
#include <cstdint>

namespace vedur::capture::session {

struct ShareStats {
  std::atomic<uint64_t> kf_deferred{0};  // keyframe requests held back by the budget
  std::atomic<uint64_t> idr_join{0};     // keyframes forced for a joining watcher
  std::atomic<uint64_t> idr_repair{0};   // keyframes forced to repair loss
  // Backend code of the first simulcast rung: 1 NVENC, 2 MF, 3 AMF, 0 none. A code, not a
  // counter: the reset leaves it alone.
  std::atomic<uint32_t> sim_rung{0};

  // Sets the counters to 0.
  void reset_counters() {
    for (auto* c : {&kf_deferred, &idr_join, &idr_repair}) c->store(0);
  }
};

ShareStats& share_stats();

}  // namespace vedur::capture::session
