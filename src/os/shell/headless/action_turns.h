#pragma once
// The control actions that run off the control socket's line thread (a key script, a focus
// change, a media session change): the actions of one connection run one at a time, in the
// order it sent them, as jobs of the runtime's workers in that connection's lane, so they take
// turns with its calls and with other connections' work as calls do, and none of them holds the
// line thread that every client's lines wait on. A long action runs in parts, each a job of its
// own: the lanes take turns between the parts, and the exit finds no action at work for longer
// than a part takes.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/runtime.h"

namespace vedur::os::shell::headless {

class ActionTurns : public std::enable_shared_from_this<ActionTurns> {
 public:
  struct Action {
    // Does the next part of the action; true once it is through (it has answered).
    std::function<bool()> part;
    // Answers the action that will not go on, with why.
    std::function<void(const std::string& why)> give_up;
  };

  // The actions run on `runtime`'s workers, which outlive them.
  static std::shared_ptr<ActionTurns> make(core::Runtime& runtime);

  // Queues `action` behind the actions of `lane` not through yet. `caller_gone` tells whether
  // the lane's caller has gone (its work then goes after that of callers still there). An action
  // the runtime does not take (it has shut down) is given up with why.
  void queue(core::Lane lane, Action action, std::function<bool()> caller_gone);

  // From now on no part runs: each action not through is given up with `why`, those waiting at
  // once, one at work as soon as its part has ended (or as the runtime drops its next part).
  // Idempotent.
  void stop(const std::string& why);

  // Lanes with an action queued or at work.
  size_t lanes_at_work() const;

 private:
  explicit ActionTurns(core::Runtime& runtime) : runtime_(&runtime) {}
  struct LaneActions {
    std::deque<Action> actions;  // the front one is at work (its next part queued or running)
    std::function<bool()> caller_gone;
  };
  // Queues the next part of `lane`'s front action on the runtime.
  void schedule(core::Lane lane);
  // Runs the next part of `lane`'s front action (a job of the runtime).
  void run_part(core::Lane lane);
  // Takes every action of `lane` out and gives each up with `why`.
  void give_up_lane(core::Lane lane, const std::string& why);

  core::Runtime* runtime_;
  mutable std::mutex mutex_;
  // A lane is here while it has an action: then exactly one part of its front one is queued on
  // the runtime or running.
  std::unordered_map<core::Lane, LaneActions> lanes_;
  bool stopped_ = false;
  std::string why_;
};

}  // namespace vedur::os::shell::headless
