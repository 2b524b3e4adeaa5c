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

  // Sets every counter to 0.
  void reset() {
    for (auto* c : {&pli, &nack, &rtx_bytes, &rtx_pkts, &srtp_drop, &net_dropped_stale,
                    &net_dropped_backlog, &wgc_frames}) {
      c->store(0);
    }
  }
};

CaptureCounters& capture_counters();

// What one share did with its frames, for the line its end logs. The share keeps its own: the
// counters above belong to the newest share, while one it replaced may still be sending what it
// had queued. Every stream counts (the main encoder's and the simulcast rungs'): each frame an
// encoder handed on is sent or not sent, and each one not sent is counted under its one cause.
struct ShareFrameCounts {
  std::atomic<uint64_t> encoded{0};            // frames the encoders handed on, every stream's
  std::atomic<uint64_t> sent{0};               // frames handed to the network, every stream's
  std::atomic<uint64_t> late{0};               // dropped past their send deadline
  std::atomic<uint64_t> behind_full_queue{0};  // dropped as they found the frame channel full
  std::atomic<uint64_t> held_back{0};          // held back after a frame they may reference was dropped
  std::atomic<uint64_t> unwatched{0};          // kept off the wire while no one watched that stream
};

// Why a frame was not sent, and where: by the sender (past its deadline, or held back there), at
// the frame channel (full, or held back there), or before it (no one watched its stream).
enum class FrameNotSent { Late, HeldBySender, FullQueue, HeldAtChannel, Unwatched };

// Counts a frame not sent: in the drop counter of its path above (net_dropped_stale for the
// sender's, net_dropped_backlog for the channel's; a frame no one watched is no drop) and under
// its cause in `share` (null: none).
void count_frame_not_sent(ShareFrameCounts* share, FrameNotSent why);

}  // namespace vedur::capture::wire
