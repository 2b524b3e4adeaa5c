#pragma once
// The keyframe budget: rations the keyframes a share forces on request. Requests of a joining
// viewer are served quickly, at most one a second; repair requests (picture-loss indications)
// wait until a pacing interval has passed since the last forced keyframe, and the pacing widens
// when many keyframes were forced in the last 10 s.
//
// Plain state on the capture thread, no locks. The feedback drain and the capture loop record
// requests, the per-frame step serves them. Every operation takes the current instant, so a
// test drives the budget with instants alone. Each simulcast rung keeps a budget of its own for
// its deferred flag.

#include <cstdint>
#include <deque>
#include <optional>

#include "core/clock.h"

namespace vedur::capture::encode {

enum class KeyframeRequestKind : uint8_t { None, Join, Repair };

struct KeyframeBudget {
  std::deque<core::Instant> forced_keyframes;  // forced in the last 10 s, oldest first
  core::Instant last_forced_keyframe{};
  core::Duration pacing{};
  bool deferred = false;
  core::Instant last_served_join{};
  std::optional<core::Instant> join_window_end;
  bool join_request = false;
  KeyframeRequestKind recorded_kind = KeyframeRequestKind::None;
};

// A fresh budget at the clock's current instant: the last forced keyframe 0.7 s and the last
// served join 1 s in the past, so the first request of either kind can be served at once.
// Rebuilding the encoder resets the share's budget to this value.
KeyframeBudget keyframe_budget_new(const core::Clock& clock);

// Records a keyframe forced at `now`, clears the deferred flag and recomputes the pacing from
// the number of keyframes forced in the last 10 s (700, 1400 or 2800 ms).
void note_forced_keyframe(KeyframeBudget& budget, core::Instant now);

// Sets the join request; records the kind as a join request when none is recorded.
void raise_join_request(KeyframeBudget& budget);

// A viewer joined: keyframe requests within the next 3 s count as join requests.
void open_join_window(KeyframeBudget& budget, core::Instant now);

// A keyframe request from a receiver of the main stream: a join request inside the join
// window, else a repair request that sets the deferred flag (counted in `kf_deferred` when it
// must wait for the pacing or another request is already deferred).
void request_keyframe(KeyframeBudget& budget, core::Instant now);

// A keyframe request for a simulcast rung's stream: sets the rung budget's deferred flag,
// counted in `kf_deferred` unless the pacing has elapsed and nothing was deferred.
void request_rung_keyframe(KeyframeBudget& budget, core::Instant now);

// The join request is set and at least 1 s has passed since the last served join.
bool join_keyframe_due(const KeyframeBudget& budget, core::Instant now);
// The deferred flag is set and at least the pacing has passed since the last forced keyframe.
bool deferred_keyframe_due(const KeyframeBudget& budget, core::Instant now);

enum class ServedKeyframe : uint8_t { None, Join, Repair };

// Serves at most one held request at `now`: the join request when due (counted in
// `idr_join`), otherwise the deferred request when due (`idr_join` when the recorded kind was
// a join request, else `idr_repair`). The caller forces the keyframe on its encoder when the
// answer is not None.
ServedKeyframe serve_keyframe_budget(KeyframeBudget& budget, core::Instant now);

// A rung's serving: the deferred request when due (no statistics here). True when the caller
// must force a keyframe.
bool serve_rung_keyframe(KeyframeBudget& budget, core::Instant now);

// The current pacing in whole milliseconds.
uint32_t pacing_ms(const KeyframeBudget& budget);

}  // namespace vedur::capture::encode
