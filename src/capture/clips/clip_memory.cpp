#include "capture/clips/clip_memory.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/runtime.h"
#include "core/thread.h"
#include "os/shell/body_limit.h"
#include "os/shell/exit_text.h"

namespace vedur::capture::clips {

namespace {

// How often the budget asks every waiting share whether its caller is still there (the front
// one is asked whenever the budget looks).
constexpr core::Duration kGoneSweepEvery = std::chrono::seconds(1);

struct Waiter;
using WaiterPtr = std::shared_ptr<Waiter>;

struct Waiter {
  uint64_t bytes = 0;  // as asked for
  uint64_t want = 0;   // what it takes of the budget
  core::Instant deadline;
  ClipMemory::Given given;
  std::function<bool()> gone;
  bool caller_gone = false;  // found by the budget's thread
  // The budget's count of changes when it last asked about the caller as its front (none yet).
  std::optional<uint64_t> asked_at;
  std::list<WaiterPtr>::iterator in_queue;
  std::multimap<core::Instant, Waiter*>::iterator by_deadline;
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
// per change: the waiting shares are kept in the order asked for and by their deadline, the
// budget looks at the front one when memory comes back, at those whose time is up when it is,
// and at all of them for callers that have gone only once a second.
struct ClipMemory::State : std::enable_shared_from_this<ClipMemory::State> {
  uint64_t capacity = 0;
  core::Clock* clock = nullptr;  // null: the system clock

  mutable std::mutex mutex;
  std::condition_variable cv;
  uint64_t in_use = 0;
  // The waiting shares in the order asked for; only the front may be given.
  std::list<WaiterPtr> queue;
  std::multimap<core::Instant, Waiter*> deadlines;
  // Counts what the thread must look at again (a share given back, a new front or deadline).
  uint64_t changes = 0;
  bool thread_running = false;
  // Threads that have not yet ended (one that has stopped looking may still be giving).
  size_t threads_alive = 0;
  std::condition_variable ended;
  bool closing = false;  // the budget is going: what waits is refused
  std::optional<core::Instant> next_sweep;

  core::Clock& time() const { return clock ? *clock : core::system_clock(); }

  // With the lock held: a share of `want` taken from the budget.
  Share take_locked(uint64_t want) {
    in_use += want;
    std::shared_ptr<State> self = shared_from_this();
    return Share(nullptr, [self, want](void*) { self->give_back(want); });
  }

  void give_back(uint64_t want) {
    {
      std::lock_guard lock(mutex);
      in_use -= want;
      ++changes;
    }
    cv.notify_all();
  }

  // With the lock held: takes a waiter out of the queue and answers it `outcome`.
  void settle_locked(const WaiterPtr& w, Result<Share> outcome, Outcomes& out) {
    deadlines.erase(w->by_deadline);
    out.emplace_back(std::move(w->given), std::move(outcome));
    queue.erase(w->in_queue);
  }

  void refuse_gone_locked(const WaiterPtr& w, Outcomes& out) {
    settle_locked(w, Errf("nobody waits for {} bytes of clips any more", w->bytes), out);
  }

  // Whether the caller of `w` has gone, asked without the lock (the question may take the
  // caller's lock) once for each change the front is looked at after: a caller that goes while
  // nothing changes is found by the sweep. Only this thread takes waiters out of the queue, so
  // `w` stays in it.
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

  // With the lock held: gives the front shares while they fit; a front whose caller has gone
  // is refused and lets the next by.
  void give_fitting_locked(std::unique_lock<std::mutex>& lock, Outcomes& out) {
    while (!queue.empty()) {
      WaiterPtr w = queue.front();
      if (caller_gone(lock, w)) {
        refuse_gone_locked(w, out);
        continue;
      }
      if (in_use + w->want > capacity) return;
      settle_locked(w, take_locked(w->want), out);
    }
  }

  // With the lock held: refuses the waiters whose time is up.
  void refuse_late_locked(core::Instant now, Outcomes& out) {
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
      WaiterPtr w = *deadlines.begin()->second->in_queue;
      settle_locked(w, Errf("not enough memory for {} bytes of clips: {} bytes are on their way to the page", w->bytes, in_use),
                    out);
    }
  }

  // With the lock held: refuses every waiter whose caller has gone, asking them all.
  void sweep_gone_locked(std::unique_lock<std::mutex>& lock, Outcomes& out) {
    std::vector<WaiterPtr> asked;
    for (const auto& w : queue) {
      if (w->gone && !w->caller_gone) asked.push_back(w);
    }
    if (!asked.empty()) {
      lock.unlock();
      std::vector<char> gone(asked.size());
      for (size_t i = 0; i < asked.size(); ++i) gone[i] = asked[i]->gone() ? 1 : 0;
      lock.lock();
      for (size_t i = 0; i < asked.size(); ++i) asked[i]->caller_gone = asked[i]->caller_gone || gone[i];
    }
    for (auto it = queue.begin(); it != queue.end();) {
      WaiterPtr w = *it++;
      if (w->caller_gone) refuse_gone_locked(w, out);
    }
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
        while (!queue.empty()) {
          WaiterPtr w = queue.front();
          settle_locked(w, Err(std::string(os::shell::kShuttingDownText)), outcomes);
        }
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
      if (queue.empty()) {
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

void ClipMemory::reserve_later(uint64_t bytes, core::Duration wait, Given given, std::function<bool()> gone) {
  State& st = *state_;
  std::unique_lock lock(st.mutex);
  const uint64_t want = std::min(bytes, st.capacity);
  if (st.closing) {
    lock.unlock();
    return given(Err(std::string(os::shell::kShuttingDownText)));
  }
  if (st.queue.empty() && st.in_use + want <= st.capacity) {
    Share share = st.take_locked(want);
    lock.unlock();
    return given(std::move(share));
  }
  auto waiter = std::make_shared<Waiter>();
  waiter->bytes = bytes;
  waiter->want = want;
  waiter->deadline = st.time().now() + wait;
  waiter->given = std::move(given);
  waiter->gone = std::move(gone);
  // The budget's thread looks again only when this one changes what it waits for: a new front,
  // or an earlier deadline than any before. Others just wait their turn.
  const bool looked_at = st.queue.empty() || waiter->deadline < st.deadlines.begin()->first;
  waiter->in_queue = st.queue.insert(st.queue.end(), waiter);
  waiter->by_deadline = st.deadlines.emplace(waiter->deadline, waiter.get());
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
      st.deadlines.erase(waiter->by_deadline);
      st.queue.erase(waiter->in_queue);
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

Result<ClipMemory::Share> ClipMemory::reserve(uint64_t bytes, core::Duration wait) {
  core::Future<Result<Share>> got;
  reserve_later(bytes, wait, [got](Result<Share> share) mutable { got.set(std::move(share)); });
  return got.get();
}

uint64_t ClipMemory::capacity() const { return state_->capacity; }

uint64_t ClipMemory::in_use() const {
  std::lock_guard lock(state_->mutex);
  return state_->in_use;
}

size_t ClipMemory::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

}  // namespace vedur::capture::clips
