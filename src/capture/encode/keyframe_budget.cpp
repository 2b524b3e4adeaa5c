#include "capture/encode/keyframe_budget.h"

#include <utility>

#include "capture/encode/share_stats.h"
#include "core/log.h"
#include "core/math.h"

namespace vedur::capture::encode {

namespace {

constexpr const char* kKeyframeBudgetLog = "app_lib::capture::control::keyframe_budget";

constexpr core::Duration kBasePacing = std::chrono::milliseconds(700);
constexpr core::Duration kWindow = std::chrono::seconds(10);
constexpr core::Duration kJoinSpacing = std::chrono::seconds(1);
constexpr core::Duration kJoinWindow = std::chrono::seconds(3);

// Time from `since` to `now`; zero when `now` is earlier.
core::Duration elapsed(core::Instant since, core::Instant now) {
  return now > since ? now - since : core::Duration::zero();
}

core::Duration pacing_for(size_t forced_in_window) {
  if (forced_in_window <= 3) return kBasePacing;
  if (forced_in_window <= 5) return 2 * kBasePacing;
  return 4 * kBasePacing;
}

int64_t millis(core::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The repair rule shared by the main stream and the rungs: sets the deferred flag, counting
// the request when one is already deferred or the pacing has not passed yet.
void defer_repair(KeyframeBudget& budget, core::Instant now) {
  if (budget.deferred || elapsed(budget.last_forced_keyframe, now) < budget.pacing) {
    share_stats().kf_deferred.fetch_add(1);
  }
  budget.deferred = true;
}

}  // namespace

KeyframeBudget keyframe_budget_new(const core::Clock& clock) {
  KeyframeBudget budget;
  budget.last_forced_keyframe = clock.now() - kBasePacing;
  budget.pacing = kBasePacing;
  budget.last_served_join = clock.now() - kJoinSpacing;
  return budget;
}

void note_forced_keyframe(KeyframeBudget& budget, core::Instant now) {
  budget.deferred = false;
  budget.last_forced_keyframe = now;
  budget.forced_keyframes.push_back(now);
  while (!budget.forced_keyframes.empty() &&
         elapsed(budget.forced_keyframes.front(), now) > kWindow) {
    budget.forced_keyframes.pop_front();
  }
  const size_t n = budget.forced_keyframes.size();
  const core::Duration pacing = pacing_for(n);
  if (pacing > budget.pacing) {
    LOG_INFO(kKeyframeBudgetLog, "[NativeCapture] Keyframe demand high — {} forced IDRs in {}s; pacing to {}ms", n,
             std::chrono::duration_cast<std::chrono::seconds>(kWindow).count(), millis(pacing));
  } else if (pacing < budget.pacing) {
    LOG_INFO(kKeyframeBudgetLog, "[NativeCapture] Keyframe demand eased — pacing back to {}ms", millis(pacing));
  }
  budget.pacing = pacing;
}

void raise_join_request(KeyframeBudget& budget) {
  budget.join_request = true;
  if (budget.recorded_kind == KeyframeRequestKind::None) {
    budget.recorded_kind = KeyframeRequestKind::Join;
  }
}

void open_join_window(KeyframeBudget& budget, core::Instant now) {
  budget.join_window_end = now + kJoinWindow;
}

void request_keyframe(KeyframeBudget& budget, core::Instant now) {
  const bool join = budget.join_window_end && now < *budget.join_window_end;
  if (budget.recorded_kind == KeyframeRequestKind::None) {
    budget.recorded_kind = join ? KeyframeRequestKind::Join : KeyframeRequestKind::Repair;
  }
  if (join) {
    budget.join_request = true;
  } else {
    defer_repair(budget, now);
  }
}

void request_rung_keyframe(KeyframeBudget& budget, core::Instant now) { defer_repair(budget, now); }

bool join_keyframe_due(const KeyframeBudget& budget, core::Instant now) {
  return budget.join_request && elapsed(budget.last_served_join, now) >= kJoinSpacing;
}

bool deferred_keyframe_due(const KeyframeBudget& budget, core::Instant now) {
  return budget.deferred && elapsed(budget.last_forced_keyframe, now) >= budget.pacing;
}

ServedKeyframe serve_keyframe_budget(KeyframeBudget& budget, core::Instant now) {
  if (join_keyframe_due(budget, now)) {
    budget.join_request = false;
    budget.last_served_join = now;
    note_forced_keyframe(budget, now);
    budget.recorded_kind = KeyframeRequestKind::None;
    share_stats().idr_join.fetch_add(1);
    return ServedKeyframe::Join;
  }
  if (deferred_keyframe_due(budget, now)) {
    note_forced_keyframe(budget, now);
    const KeyframeRequestKind kind = std::exchange(budget.recorded_kind, KeyframeRequestKind::None);
    if (kind == KeyframeRequestKind::Join) {
      share_stats().idr_join.fetch_add(1);
      return ServedKeyframe::Join;
    }
    share_stats().idr_repair.fetch_add(1);
    return ServedKeyframe::Repair;
  }
  return ServedKeyframe::None;
}

bool serve_rung_keyframe(KeyframeBudget& budget, core::Instant now) {
  if (!deferred_keyframe_due(budget, now)) return false;
  note_forced_keyframe(budget, now);
  return true;
}

uint32_t pacing_ms(const KeyframeBudget& budget) {
  return core::sat_cast<uint32_t>(millis(budget.pacing));
}

}  // namespace vedur::capture::encode
