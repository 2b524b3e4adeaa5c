#include "capture/clips/clip_memory.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/runtime.h"
#include "core/thread.h"
#include "os/shell/body_limit.h"
#include "os/shell/exit_text.h"

namespace vedur::capture::clips {

namespace {

// How often the budget asks every waiting share whether its caller is still there (the one in
// turn is asked whenever the budget looks).
constexpr core::Duration kGoneSweepEvery = std::chrono::seconds(1);

struct Waiter;
using WaiterPtr = std::shared_ptr<Waiter>;

struct Waiter {
  uint64_t bytes = 0;  // as asked for
  uint64_t want = 0;   // what it takes of the budget
  core::Lane lane = core::kProgramLane;
  core::Instant deadline;
  ClipMemory::Given given;
  std::function<bool()> gone;
  bool caller_gone = false;  // found by the budget's thread
  // The budget's count of changes when it last asked about the caller as the share in turn
  // (none yet).
  std::optional<uint64_t> asked_at;
  std::list<WaiterPtr>::iterator in_lane;
  std::multimap<core::Instant, Waiter*>::iterator by_deadline;
};

// Where a lane stands in the turns, the least first: the budget's count of shares given when it
// last gave the lane one; for a lane that came holding and awaiting none, the count when it came,
// and it goes before the lane given that share (0 before 1); then when the lane came. So a lane
// that comes goes before the lane given the last share, and behind every other lane that waits.
using TurnKey = std::tuple<uint64_t, int, uint64_t>;

// One caller's shares: those that wait, in the order asked, and what it holds.
struct LaneShares {
  std::list<WaiterPtr> waiting;
  uint64_t held = 0;  // shares given and not yet given back
  TurnKey turn{0, 0, 0};
  bool in_turns = false;  // it has shares waiting, so it has a place in the turns
};

using Outcomes = std::vector<std::pair<ClipMemory::Given, Result<ClipMemory::Share>>>;

void deliver(Outcomes& outcomes) {
  for (auto& [given, result] : outcomes) given(std::move(result));
  outcomes.clear();
}

}  // namespace

// Everything the budget's thread and the shares given out use: they hold it by shared
// ownership, so a share given back after the budget has gone still finds it.
//
// However many shares wait, each costs the budget a few steps, never a look at all the others
// per change: the waiting shares are kept by lane in the order asked, the lanes that have some
// in the order of their turns, and all of them by their deadline; the budget looks at the share
// in turn when memory comes back, at those whose time is up when it is, and at all of them for
// callers that have gone only once a second. A lane is kept while it holds or waits for a
// share, and forgotten once it does neither.
struct ClipMemory::State : std::enable_shared_from_this<ClipMemory::State> {
  uint64_t capacity = 0;
  core::Clock* clock = nullptr;  // null: the system clock

  mutable std::mutex mutex;
  std::condition_variable cv;
  uint64_t in_use = 0;
  std::unordered_map<core::Lane, LaneShares> lanes;
  // The lanes with shares waiting, the one in turn first; only its first share may be given.
  std::map<TurnKey, core::Lane> turns;
  uint64_t gives = 0;     // shares given so far
  uint64_t arrivals = 0;  // lanes that came so far
  size_t waiting = 0;     // shares waiting, in all lanes
  std::multimap<core::Instant, Waiter*> deadlines;
  // Counts what the thread must look at again (a share given back, a new share in turn or
  // deadline).
  uint64_t changes = 0;
  bool thread_running = false;
  // Threads that have not yet ended (one that has stopped looking may still be giving).
  size_t threads_alive = 0;
  std::condition_variable ended;
  bool closing = false;  // the budget is going: what waits is refused
  std::optional<core::Instant> next_sweep;

  core::Clock& time() const { return clock ? *clock : core::system_clock(); }

  // With the lock held: the lane's shares, kept from now on (a lane new to the budget takes its
  // place as if given a share just before the last one given).
  LaneShares& lane_locked(core::Lane lane) {
    auto [it, fresh] = lanes.try_emplace(lane);
    if (fresh) it->second.turn = {gives, 0, ++arrivals};
    return it->second;
  }

  // With the lock held: forgets a lane that holds and waits for nothing.
  void forget_if_idle_locked(core::Lane lane) {
    auto it = lanes.find(lane);
    if (it != lanes.end() && it->second.held == 0 && it->second.waiting.empty()) lanes.erase(it);
  }

  // With the lock held: puts the lane in the turns at the place `turn` gives it, or takes it out
  // once nothing of it waits.
  void place_locked(core::Lane lane, LaneShares& l, TurnKey turn) {
    if (l.in_turns) turns.erase(l.turn);
    l.turn = turn;
    l.in_turns = !l.waiting.empty();
    if (l.in_turns) turns.emplace(l.turn, lane);
  }

  // With the lock held: the share in turn, none when nothing waits.
  WaiterPtr next_locked() const {
    if (turns.empty()) return nullptr;
    return lanes.at(turns.begin()->second).waiting.front();
  }

  // With the lock held: a share of `want` for `lane` taken from the budget; the lane has had
  // its turn.
  Share take_locked(uint64_t want, core::Lane lane) {
    in_use += want;
    LaneShares& l = lane_locked(lane);
    ++l.held;
    place_locked(lane, l, {++gives, 1, std::get<2>(l.turn)});
    std::shared_ptr<State> self = shared_from_this();
    return Share(nullptr, [self, want, lane](void*) { self->give_back(want, lane); });
  }

  void give_back(uint64_t want, core::Lane lane) {
    {
      std::lock_guard lock(mutex);
      in_use -= want;
      if (auto it = lanes.find(lane); it != lanes.end() && it->second.held > 0) --it->second.held;
      forget_if_idle_locked(lane);
      ++changes;
    }
    cv.notify_all();
  }

  // With the lock held: takes a waiter out of its lane and the deadlines.
  void remove_locked(const WaiterPtr& w) {
    deadlines.erase(w->by_deadline);
    LaneShares& l = lanes.at(w->lane);
    l.waiting.erase(w->in_lane);
    --waiting;
    if (l.waiting.empty()) place_locked(w->lane, l, l.turn);
    forget_if_idle_locked(w->lane);
  }

  // With the lock held: takes a waiter out and answers it `outcome`.
  void settle_locked(const WaiterPtr& w, Result<Share> outcome, Outcomes& out) {
    out.emplace_back(std::move(w->given), std::move(outcome));
    remove_locked(w);
  }

  void refuse_gone_locked(const WaiterPtr& w, Outcomes& out) {
    settle_locked(w, Errf("nobody waits for {} bytes of clips any more", w->bytes), out);
  }

  // Whether the caller of `w` has gone, asked without the lock (the question may take the
  // caller's lock) once for each change the share in turn is looked at after: a caller that
  // goes while nothing changes is found by the sweep. Only this thread takes waiters out, so
  // `w` stays where it waits.
  bool caller_gone(std::unique_lock<std::mutex>& lock, const WaiterPtr& w) {
    if (!w->caller_gone && w->gone && w->asked_at != changes) {
      w->asked_at = changes;
      lock.unlock();
      const bool gone = w->gone();
      lock.lock();
      w->caller_gone = gone;
    }
    return w->caller_gone;
  }

  // With the lock held: gives the shares in turn while they fit; one whose caller has gone is
  // refused and lets the next by.
  void give_fitting_locked(std::unique_lock<std::mutex>& lock, Outcomes& out) {
    while (WaiterPtr w = next_locked()) {
      if (caller_gone(lock, w)) {
        refuse_gone_locked(w, out);
        continue;
      }
      // A lane that came while its caller was asked about may have the turn now.
      if (next_locked() != w) continue;
      if (in_use + w->want > capacity) return;
      Share share = take_locked(w->want, w->lane);
      settle_locked(w, std::move(share), out);
    }
  }

  // With the lock held: refuses the waiters whose time is up.
  void refuse_late_locked(core::Instant now, Outcomes& out) {
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
      WaiterPtr w = *deadlines.begin()->second->in_lane;
      settle_locked(w, Errf("not enough memory for {} bytes of clips: {} bytes are on their way to the page", w->bytes, in_use),
                    out);
    }
  }

  // With the lock held: refuses every waiter whose caller has gone, asking them all.
  void sweep_gone_locked(std::unique_lock<std::mutex>& lock, Outcomes& out) {
    std::vector<WaiterPtr> asked;
    for (const auto& [lane, l] : lanes) {
      for (const auto& w : l.waiting) {
        if (w->gone && !w->caller_gone) asked.push_back(w);
      }
    }
    if (!asked.empty()) {
      lock.unlock();
      std::vector<char> gone(asked.size());
      for (size_t i = 0; i < asked.size(); ++i) gone[i] = asked[i]->gone() ? 1 : 0;
      lock.lock();
      for (size_t i = 0; i < asked.size(); ++i) asked[i]->caller_gone = asked[i]->caller_gone || gone[i];
    }
    std::vector<WaiterPtr> leaving;
    for (const auto& [lane, l] : lanes) {
      for (const auto& w : l.waiting) {
        if (w->caller_gone) leaving.push_back(w);
      }
    }
    for (const WaiterPtr& w : leaving) refuse_gone_locked(w, out);
  }

  // The budget's thread: runs while shares wait; gives them as room comes back, refuses them
  // when their time is up or their caller has gone, and all of them when it stops.
  void run(const core::StopFlag& stop) {
    Outcomes outcomes;
    std::unique_lock lock(mutex);
    for (;;) {
      const uint64_t seen = changes;
      const core::Instant now = time().now();
      if (closing || core::stop_requested(stop)) {
        while (WaiterPtr w = next_locked()) settle_locked(w, Err(std::string(os::shell::kShuttingDownText)), outcomes);
      } else {
        if (!next_sweep) next_sweep = now + kGoneSweepEvery;
        if (now >= *next_sweep) {
          sweep_gone_locked(lock, outcomes);
          next_sweep = now + kGoneSweepEvery;
        }
        // A share that fits at its deadline is still given; one refused lets the next by.
        give_fitting_locked(lock, outcomes);
        refuse_late_locked(now, outcomes);
        give_fitting_locked(lock, outcomes);
      }
      if (waiting == 0) {
        thread_running = false;
        next_sweep.reset();
        lock.unlock();
        deliver(outcomes);
        lock.lock();
        --threads_alive;
        ended.notify_all();
        return;
      }
      if (!outcomes.empty()) {
        lock.unlock();
        deliver(outcomes);
        lock.lock();
        continue;
      }
      const core::Instant next = std::min(deadlines.begin()->first, *next_sweep);
      time().wait_until(lock, cv, next, [&] { return changes != seen || closing || core::stop_requested(stop); });
    }
  }
};

ClipMemory::ClipMemory(uint64_t capacity, core::Clock* clock) : state_(std::make_shared<State>()) {
  state_->capacity = capacity;
  state_->clock = clock;
}

ClipMemory::~ClipMemory() {
  std::unique_lock lock(state_->mutex);
  state_->closing = true;
  ++state_->changes;
  state_->cv.notify_all();
  // Its thread refuses what waits and ends; it uses the clock until then.
  state_->ended.wait(lock, [&] { return state_->threads_alive == 0; });
}

uint64_t largest_clip_bytes() { return std::min<uint64_t>(kLargestClipBytes, os::shell::raw_body_limit()); }

ClipMemory& ClipMemory::global() {
  // Never destroyed: a share may be given back by a thread still running at exit.
  static ClipMemory* memory = new ClipMemory(largest_clip_bytes());
  return *memory;
}

void ClipMemory::reserve_later(uint64_t bytes, core::Duration wait, Given given, std::function<bool()> gone,
                               core::Lane lane) {
  State& st = *state_;
  std::unique_lock lock(st.mutex);
  const uint64_t want = std::min(bytes, st.capacity);
  if (st.closing) {
    lock.unlock();
    return given(Err(std::string(os::shell::kShuttingDownText)));
  }
  if (st.waiting == 0 && st.in_use + want <= st.capacity) {
    Share share = st.take_locked(want, lane);
    lock.unlock();
    return given(std::move(share));
  }
  auto waiter = std::make_shared<Waiter>();
  waiter->bytes = bytes;
  waiter->want = want;
  waiter->lane = lane;
  waiter->deadline = st.time().now() + wait;
  waiter->given = std::move(given);
  waiter->gone = std::move(gone);
  const bool earliest = st.deadlines.empty() || waiter->deadline < st.deadlines.begin()->first;
  LaneShares& l = st.lane_locked(lane);
  waiter->in_lane = l.waiting.insert(l.waiting.end(), waiter);
  if (!l.in_turns) st.place_locked(lane, l, l.turn);
  waiter->by_deadline = st.deadlines.emplace(waiter->deadline, waiter.get());
  ++st.waiting;
  // The budget's thread looks again only when this one changes what it waits for: the share in
  // turn, or an earlier deadline than any before. Others just wait their turn.
  const bool looked_at = earliest || st.next_locked() == waiter;
  if (looked_at) ++st.changes;
  if (!st.thread_running) {
    core::StopFlag stop = core::make_stop_flag();
    std::weak_ptr<State> weak = state_;
    auto thread = core::Thread::spawn(
        "clip-memory", [state = state_, stop] { state->run(stop); },
        core::ThreadOptions{0, stop, [weak] {
                              if (auto s = weak.lock()) {
                                { std::lock_guard l(s->mutex); ++s->changes; }
                                s->cv.notify_all();
                              }
                            }});
    if (!thread) {
      st.remove_locked(waiter);
      lock.unlock();
      return waiter->given(Errf("not enough memory for {} bytes of clips: {}", bytes, thread.error()));
    }
    thread->detach();  // it ends once no share waits
    st.thread_running = true;
    ++st.threads_alive;
  }
  lock.unlock();
  if (looked_at) st.cv.notify_all();
}

Result<ClipMemory::Share> ClipMemory::reserve(uint64_t bytes, core::Duration wait, core::Lane lane) {
  core::Future<Result<Share>> got;
  reserve_later(bytes, wait, [got](Result<Share> share) mutable { got.set(std::move(share)); }, {}, lane);
  return got.get();
}

uint64_t ClipMemory::capacity() const { return state_->capacity; }

uint64_t ClipMemory::in_use() const {
  std::lock_guard lock(state_->mutex);
  return state_->in_use;
}

size_t ClipMemory::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting;
}

}  // namespace vedur::capture::clips
