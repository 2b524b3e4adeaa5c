#include "os/shell/exit_watchdog.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/thread.h"

namespace vedur::os::shell {

// Shared with the thread of each arming, which may outlive the watchdog.
struct ExitWatchdog::Shared {
  explicit Shared(core::Clock& c) : clock(c) {}
  core::Clock& clock;
  std::mutex mutex;
  std::condition_variable changed;
  // Each arming counts one up; a thread acts only for its own.
  uint64_t generation = 0;
  bool is_armed = false;
  bool claimed = false;
  bool has_fired = false;
};

ExitWatchdog::ExitWatchdog(core::Clock& clock) : shared_(std::make_shared<Shared>(clock)) {}

ExitWatchdog::~ExitWatchdog() {
  std::lock_guard lock(shared_->mutex);
  ++shared_->generation;  // an armed thread ends without acting
  shared_->is_armed = false;
  shared_->changed.notify_all();
}

Status ExitWatchdog::arm(core::Instant deadline, Ending ending) {
  uint64_t mine = 0;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->is_armed || shared_->has_fired) return Ok();
    shared_->is_armed = true;
    shared_->claimed = false;
    mine = ++shared_->generation;
  }
  core::StopFlag stop = core::make_stop_flag();
  std::weak_ptr<Shared> weak = shared_;
  auto thread = core::Thread::spawn_with(
      "exit-watchdog", shared_,
      [mine, deadline, stop, ending = std::move(ending)](Shared& s) {
        std::unique_lock lock(s.mutex);
        // Over once the arming is let go of or claimed, or the threads are stopped by the exit's
        // own path (which claims first).
        const auto over = [&] { return s.generation != mine || s.claimed || core::stop_requested(stop); };
        while (!over() && s.clock.now() < deadline) {
          (void)s.clock.wait_until(lock, s.changed, deadline, over);
        }
        if (over()) return;
        s.has_fired = true;
        lock.unlock();
        ending();
      },
      core::ThreadOptions{0, stop, [weak] {
                            if (auto s = weak.lock()) {
                              std::lock_guard lock(s->mutex);
                              s->changed.notify_all();
                            }
                          }});
  // Without its thread the exit is still asked for (armed() answers so); nothing ends it early.
  if (!thread) return Errf("the exit's watchdog: {}", thread.error());
  thread->detach();
  return Ok();
}

void ExitWatchdog::disarm() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->has_fired) return;
  ++shared_->generation;
  shared_->is_armed = false;
  shared_->changed.notify_all();
}

bool ExitWatchdog::claim() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->has_fired) return false;
  shared_->claimed = true;
  shared_->changed.notify_all();
  return true;
}

bool ExitWatchdog::armed() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->is_armed;
}

bool ExitWatchdog::fired() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->has_fired;
}

}  // namespace vedur::os::shell
