#include "capture/clips/clip_memory.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include "core/runtime.h"
#include "core/thread.h"
#include "os/shell/body_limit.h"
#include "os/shell/exit_text.h"

namespace vedur::capture::clips {

namespace {

struct Waiter {
  uint64_t bytes = 0;  // as asked for
  uint64_t want = 0;   // what it takes of the budget
  core::Instant deadline;
  ClipMemory::Given given;
  std::function<bool()> gone;
  bool caller_gone = false;  // found by the budget's thread
};

using Outcomes = std::vector<std::pair<ClipMemory::Given, Result<ClipMemory::Share>>>;

void deliver(Outcomes& outcomes) {
  for (auto& [given, result] : outcomes) given(std::move(result));
  outcomes.clear();
}

}  // namespace

// Everything the budget's thread and the shares given out use: they hold it by shared
// ownership, so a share given back after the budget has gone still finds it.
struct ClipMemory::State : std::enable_shared_from_this<ClipMemory::State> {
  uint64_t capacity = 0;
  core::Clock* clock = nullptr;  // null: the system clock

  mutable std::mutex mutex;
  std::condition_variable cv;
  uint64_t in_use = 0;
  // The waiting shares in the order asked for; only the front may be given.
  std::list<std::shared_ptr<Waiter>> queue;
  // Counts what the thread must look at again (a share given back, a new waiter).
  uint64_t changes = 0;
  bool thread_running = false;
  // Threads that have not yet ended (one that has stopped looking may still be giving).
  size_t threads_alive = 0;
  std::condition_variable ended;
  bool closing = false;  // the budget is going: what waits is refused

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

  // With the lock held: gives the front shares while they fit.
  void give_fitting_locked(Outcomes& out) {
    while (!queue.empty() && in_use + queue.front()->want <= capacity) {
      auto w = std::move(queue.front());
      queue.pop_front();
      out.emplace_back(std::move(w->given), take_locked(w->want));
    }
  }

  // With the lock held: refuses the waiters whose caller has gone, whose time is up, or all of
  // them when the budget goes or the program stops.
  void refuse_locked(bool stopping, core::Instant now, Outcomes& out) {
    for (auto it = queue.begin(); it != queue.end();) {
      Waiter& w = **it;
      std::optional<std::string> why;
      if (stopping) {
        why = std::string(os::shell::kShuttingDownText);
      } else if (w.caller_gone) {
        why = fmt::format("nobody waits for {} bytes of clips any more", w.bytes);
      } else if (now >= w.deadline) {
        why = fmt::format("not enough memory for {} bytes of clips: {} bytes are on their way to the page",
                          w.bytes, in_use);
      }
      if (!why) {
        ++it;
        continue;
      }
      out.emplace_back(std::move(w.given), Err(std::move(*why)));
      it = queue.erase(it);
    }
  }

  // The budget's thread: runs while shares wait; gives them as room comes back, refuses them
  // when their time is up or their caller has gone.
  void run(const core::StopFlag& stop) {
    Outcomes outcomes;
    std::unique_lock lock(mutex);
    for (;;) {
      const uint64_t seen = changes;
      // Whose caller has gone is asked without the lock: the question may take the caller's.
      std::vector<std::shared_ptr<Waiter>> asked;
      for (auto& w : queue) {
        if (w->gone && !w->caller_gone) asked.push_back(w);
      }
      if (!asked.empty()) {
        lock.unlock();
        std::vector<char> gone(asked.size());
        for (size_t i = 0; i < asked.size(); ++i) gone[i] = asked[i]->gone() ? 1 : 0;
        lock.lock();
        for (size_t i = 0; i < asked.size(); ++i) asked[i]->caller_gone = asked[i]->caller_gone || gone[i];
      }
      const bool stopping = closing || core::stop_requested(stop);
      const core::Instant now = time().now();
      // A share that fits at its deadline is still given; one refused lets the next by.
      give_fitting_locked(outcomes);
      refuse_locked(stopping, now, outcomes);
      give_fitting_locked(outcomes);
      if (queue.empty()) {
        thread_running = false;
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
      core::Instant next = queue.front()->deadline;
      for (auto& w : queue) next = std::min(next, w->deadline);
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
  st.queue.push_back(waiter);
  ++st.changes;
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
      st.queue.remove(waiter);
      lock.unlock();
      return waiter->given(Errf("not enough memory for {} bytes of clips: {}", bytes, thread.error()));
    }
    thread->detach();  // it ends once no share waits
    st.thread_running = true;
    ++st.threads_alive;
  }
  lock.unlock();
  st.cv.notify_all();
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
