#include "os/shell/headless/loop_turns.h"

#include <utility>

namespace vedur::os::shell::headless {

// What the loop holds of a job posted: shared by the two functions posted, so the job's turn
// ends when the loop lets go of both, whether it ran one of them or let them go unrun.
struct LoopTurns::Posted {
  Job job;
  std::weak_ptr<LoopTurns> turns;
  uint64_t key = 0;
  ~Posted() {
    if (auto t = turns.lock()) t->finished(key);
  }
};

std::shared_ptr<LoopTurns> LoopTurns::make(Post post) { return std::shared_ptr<LoopTurns>(new LoopTurns(std::move(post))); }

void LoopTurns::post(uint64_t key, std::function<void()> run, std::function<void()> dropped) {
  {
    std::lock_guard lock(mutex_);
    turns_.push(key, Job{std::move(run), std::move(dropped)});
  }
  pump();
}

size_t LoopTurns::waiting() const {
  std::lock_guard lock(mutex_);
  return turns_.waiting();
}

void LoopTurns::finished(uint64_t key) {
  {
    std::lock_guard lock(mutex_);
    turns_.done(key);
  }
  pump();
}

void LoopTurns::pump() {
  std::unique_lock lock(mutex_);
  // Another caller posting now posts this turn too: it takes turns until none is left, under
  // this lock, after what was done here.
  if (pumping_) return;
  pumping_ = true;
  for (;;) {
    auto taken = turns_.take();
    if (!taken) break;
    auto posted = std::make_shared<Posted>();
    posted->job = std::move(taken->item);
    posted->turns = weak_from_this();
    posted->key = taken->key;
    lock.unlock();
    const bool queued = post_([posted] { if (posted->job.run) posted->job.run(); },
                              [posted] { if (posted->job.dropped) posted->job.dropped(); });
    if (!queued) {
      // The loop has ended: the job is dropped, and its turn ends with it (when `posted` goes).
      std::function<void()> dropped = std::move(posted->job.dropped);
      posted.reset();
      if (dropped) dropped();
    }
    posted.reset();
    lock.lock();
  }
  pumping_ = false;
}

}  // namespace vedur::os::shell::headless
