#include "os/shell/headless/action_turns.h"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "core/panic.h"
#include "os/shell/exit_text.h"

namespace vedur::os::shell::headless {

std::shared_ptr<ActionTurns> ActionTurns::make(core::Runtime& runtime) {
  return std::shared_ptr<ActionTurns>(new ActionTurns(runtime));
}

void ActionTurns::queue(core::Lane lane, Action action, std::function<bool()> caller_gone) {
  std::optional<std::string> refused;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      refused = why_;
    } else {
      LaneActions& l = lanes_[lane];
      l.caller_gone = std::move(caller_gone);
      l.actions.push_back(std::move(action));
      if (l.actions.size() > 1) return;  // its turn comes after those before it
    }
  }
  if (refused) return action.give_up(*refused);
  schedule(lane);
}

void ActionTurns::schedule(core::Lane lane) {
  std::function<bool()> gone;
  {
    std::lock_guard lock(mutex_);
    auto it = lanes_.find(lane);
    if (it == lanes_.end()) return;
    gone = it->second.caller_gone;
  }
  std::weak_ptr<ActionTurns> weak = weak_from_this();
  auto self = shared_from_this();
  Status queued = runtime_->spawn([self, lane] { self->run_part(lane); },
                                  // The runtime shuts down at the exit, after the control socket.
                                  [weak, lane] {
                                    if (auto turns = weak.lock()) turns->give_up_lane(lane, std::string(kShuttingDownText));
                                  },
                                  lane, std::move(gone));
  if (!queued) {
    // A runtime that has shut down after the exit stopped the actions: the exit's why.
    std::string why;
    {
      std::lock_guard lock(mutex_);
      why = stopped_ ? why_ : queued.error();
    }
    give_up_lane(lane, why);
  }
}

void ActionTurns::run_part(core::Lane lane) {
  Action* action = nullptr;
  std::string why;
  {
    std::lock_guard lock(mutex_);
    auto it = lanes_.find(lane);
    if (it == lanes_.end()) return;
    if (stopped_) {
      why = why_;
    } else {
      // The deque keeps its elements in place as more are queued behind them.
      action = &it->second.actions.front();
    }
  }
  if (!action) return give_up_lane(lane, why);
  bool through = true;
  try {
    through = action->part();
  } catch (...) {
    action->give_up(core::report_caught(std::current_exception(), {"control action", 0}));
  }
  Action done;  // let go outside the lock
  {
    std::lock_guard lock(mutex_);
    auto it = lanes_.find(lane);
    if (it == lanes_.end()) return;
    if (through) {
      done = std::move(it->second.actions.front());
      it->second.actions.pop_front();
    }
    if (it->second.actions.empty()) {
      lanes_.erase(it);
      return;
    }
  }
  schedule(lane);
}

void ActionTurns::give_up_lane(core::Lane lane, const std::string& why) {
  std::deque<Action> actions;
  {
    std::lock_guard lock(mutex_);
    auto it = lanes_.find(lane);
    if (it == lanes_.end()) return;
    actions = std::move(it->second.actions);
    lanes_.erase(it);
  }
  for (auto& a : actions) a.give_up(why);
}

void ActionTurns::stop(const std::string& why) {
  std::vector<Action> waiting;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    why_ = why;
    // The front action of each lane is its part's to give up: one may be running now.
    for (auto& [lane, l] : lanes_) {
      for (size_t i = 1; i < l.actions.size(); ++i) waiting.push_back(std::move(l.actions[i]));
      l.actions.resize(1);
    }
  }
  for (auto& a : waiting) a.give_up(why);
}

size_t ActionTurns::lanes_at_work() const {
  std::lock_guard lock(mutex_);
  return lanes_.size();
}

}  // namespace vedur::os::shell::headless
