#pragma once
// The clip cut: the current content of the replay ring, from the newest keyframe at or before
// the window's start, written as the bytes of one clip. Refusals, in the order they are tested:
// "instant replay stopped: {}", "instant replay is not running", "no game running — the ring
// only records in-game", "the ring is restarting — try again in a second", "nothing buffered
// yet", "no keyframe in the buffer yet", or the writer's own text.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture/clips/mp4_writer.h"
#include "capture/clips/ring.h"
#include "core/result.h"

namespace vedur::capture::clips {

// What the cut reads of the replay state. The replay session's owner fills it; each function
// takes its own slot's lock only for the call.
struct ReplayCutSources {
  // The stored stop reason of the replay video thread (taken and released alone, first).
  std::function<std::optional<std::string>()> stop_reason;
  // Holds the session slot while it calls `body` with the running session's ring, or with null
  // when no session is in the slot; the slot is released when it returns.
  std::function<void(const std::function<void(ReplayRing* ring)>& body)> with_session_ring;
  // Asked only while the session slot is held and no session is in it.
  std::function<bool()> supervisor_running;
  std::function<bool()> game_only;
};

// The ring's content chosen for a clip: the writer's input (timestamps from the start keyframe,
// tracks "Game", "Friends", "Mic") and the clip's duration in milliseconds.
struct ClipSelection {
  ClipMuxInput input;
  uint64_t duration_ms = 0;
};

// The selection step alone, on a ring held by the caller: "nothing buffered yet", "no keyframe in
// the buffer yet", or the selection. Samples are shared, not copied.
Result<ClipSelection> select_clip(const RingState& ring);

struct ClipCut {
  std::vector<uint8_t> bytes;
  uint64_t duration_ms = 0;
};

// Checks, selects under the ring lock, then writes with no lock held.
Result<ClipCut> cut_replay_clip(const ReplayCutSources& sources);

}  // namespace vedur::capture::clips
