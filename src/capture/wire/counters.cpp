#include "capture/wire/counters.h"

namespace vedur::capture::wire {

CaptureCounters& capture_counters() {
  static CaptureCounters counters;
  return counters;
}

void count_frame_not_sent(ShareFrameCounts* share, FrameNotSent why) {
  if (why != FrameNotSent::Unwatched) {
    const bool at_sender = why == FrameNotSent::Late || why == FrameNotSent::HeldBySender;
    (at_sender ? capture_counters().net_dropped_stale : capture_counters().net_dropped_backlog).fetch_add(1);
  }
  if (!share) return;
  switch (why) {
    case FrameNotSent::Late: share->late.fetch_add(1); break;
    case FrameNotSent::FullQueue: share->behind_full_queue.fetch_add(1); break;
    case FrameNotSent::HeldBySender:
    case FrameNotSent::HeldAtChannel: share->held_back.fetch_add(1); break;
    case FrameNotSent::Unwatched: share->unwatched.fetch_add(1); break;
  }
}

}  // namespace vedur::capture::wire
