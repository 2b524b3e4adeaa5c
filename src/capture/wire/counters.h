#pragma once
// Process-wide counters of the capture statistics that the media transport and the capture
// sources add to while a share runs. The share sets them to 0 when it starts and reads them for
// its statistics at any time.

#include <atomic>
#include <cstdint>

namespace vedur::capture::wire {

struct CaptureCounters {
  std::atomic<uint64_t> pli{0};                  // keyframe requests forwarded
  std::atomic<uint64_t> nack{0};                 // distinct NACKed sequence numbers served
  std::atomic<uint64_t> rtx_bytes{0};            // retransmitted bytes
  std::atomic<uint64_t> rtx_pkts{0};             // retransmissions sent
  std::atomic<uint64_t> srtp_drop{0};            // datagrams that failed SRTCP verification
  // frames dropped past their send deadline, and those the sender held back for referring to one
  std::atomic<uint64_t> net_dropped_stale{0};
  // frames that found the frame channel full, and those held back there for referring to one
  std::atomic<uint64_t> net_dropped_backlog{0};
  std::atomic<uint64_t> wgc_frames{0};           // frame-arrived events of the capture
  // Frames handed to the network, every stream's (not in the statistics record: the share's end
  // logs it, with the frames encoded and those dropped).
  std::atomic<uint64_t> net_frames_sent{0};
  // Of the two dropped counts above, the frames held back after a frame they may reference was
  // dropped (by the sender, at the frame channel), rather than late or behind a full queue
  // themselves (not in the statistics record: the share's end logs each cause apart).
  std::atomic<uint64_t> net_held_stale{0};
  std::atomic<uint64_t> net_held_backlog{0};

  // Sets every counter to 0.
  void reset() {
    for (auto* c : {&pli, &nack, &rtx_bytes, &rtx_pkts, &srtp_drop, &net_dropped_stale,
                    &net_dropped_backlog, &wgc_frames, &net_frames_sent, &net_held_stale,
                    &net_held_backlog}) {
      c->store(0);
    }
  }
};

CaptureCounters& capture_counters();

}  // namespace vedur::capture::wire
