#include "os/shell/exit_sequence.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "core/thread.h"

namespace vedur::os::shell {

// Shared with the watchdog's thread, which may outlive the sequence.
struct ExitSequence::Shared {
  explicit Shared(core::Clock& c) : clock(c) {}
  core::Clock& clock;
  std::mutex mutex;
  std::condition_variable changed;
  // Each exit asked for counts one up (and so does letting go of the sequence): a watchdog acts
  // for its own exit only.
  uint64_t generation = 0;
  std::optional<ExitDeadline> exit;
  bool watched = false;  // the exit's watchdog has started
  std::optional<ExitSide> holder;
  bool ended = false;  // the holder has come to its last step
  bool cut = false;    // the watchdog has cut the holder's teardown short
};

namespace {

// The watchdog of the exit of generation `mine`, on its own thread.
void watch_exit(ExitSequence::Watch watch, uint64_t mine, ExitDeadline exit, auto& s) {
  std::unique_lock lock(s.mutex);
  const auto gone = [&] { return s.generation != mine; };
  // Until the loop takes the exit, or its overdue point.
  const auto taken = [&] { return gone() || s.holder.has_value(); };
  while (!taken() && s.clock.now() < exit.overdue()) {
    (void)s.clock.wait_until(lock, s.changed, exit.overdue(), taken);
  }
  if (gone()) return;
  if (!s.holder) {
    s.holder = ExitSide::Watchdog;
    lock.unlock();
    if (watch.overdue) watch.overdue();
    return;
  }
  if (*s.holder == ExitSide::Watchdog) return;
  // The exit's own path holds the teardown: the watchdog only ends the process should that
  // teardown not have ended it by the exit's last point.
  const auto over = [&] { return gone() || s.ended; };
  while (!over() && s.clock.now() < exit.last()) {
    (void)s.clock.wait_until(lock, s.changed, exit.last(), over);
  }
  if (over()) return;
  s.cut = true;
  lock.unlock();
  if (watch.cut_short) watch.cut_short();
}

}  // namespace

ExitSequence::ExitSequence(core::Clock& clock) : shared_(std::make_shared<Shared>(clock)) {}

ExitSequence::~ExitSequence() {
  std::lock_guard lock(shared_->mutex);
  ++shared_->generation;
  shared_->changed.notify_all();
}

ExitDeadline ExitSequence::ask(core::Instant at) {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->exit) {
    shared_->exit = ExitDeadline{at};
    shared_->watched = false;
    ++shared_->generation;
    shared_->changed.notify_all();
  }
  return *shared_->exit;
}

Status ExitSequence::watch(Watch watch) {
  uint64_t mine = 0;
  ExitDeadline exit;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->exit || shared_->watched) return Ok();
    shared_->watched = true;
    mine = shared_->generation;
    exit = *shared_->exit;
  }
  auto thread = core::Thread::spawn_with(
      "exit-watchdog", shared_,
      [watch = std::move(watch), mine, exit](Shared& s) mutable { watch_exit(std::move(watch), mine, exit, s); },
      // It ends the process when the exit's own path does not: the exit's stop of the threads
      // leaves it be.
      core::ThreadOptions{.outside_shutdown = true});
  if (!thread) return Errf("the exit's watchdog: {}", thread.error());
  thread->detach();
  return Ok();
}

bool ExitSequence::take(ExitSide side) {
  std::lock_guard lock(shared_->mutex);
  Shared& s = *shared_;
  if (s.cut || side == ExitSide::Watchdog) return false;
  if (!s.holder) {
    s.holder = side;
    s.changed.notify_all();
    return true;
  }
  return *s.holder == ExitSide::Loop && side == ExitSide::Loop;
}

void ExitSequence::keep() {
  std::lock_guard lock(shared_->mutex);
  Shared& s = *shared_;
  if (s.holder != ExitSide::Loop || s.ended || s.cut) return;
  s.holder.reset();
  s.exit.reset();
  s.watched = false;
  ++s.generation;
  s.changed.notify_all();
}

bool ExitSequence::ending() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->cut) return false;
  shared_->ended = true;
  shared_->changed.notify_all();
  return true;
}

bool ExitSequence::asked() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->exit.has_value();
}

std::optional<ExitDeadline> ExitSequence::deadline() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->exit;
}

std::optional<ExitSide> ExitSequence::holder() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->holder;
}

void ExitSequence::stand_aside() {
  for (;;) ::pause();
}

bool CallAnswer::claim() {
  uint8_t was = kOpen;
  return stage_.compare_exchange_strong(was, kClaimed) || was == kClaimed;
}

bool CallAnswer::answer() {
  uint8_t was = stage_.load();
  do {
    if (was == kAnswered) return false;
  } while (!stage_.compare_exchange_weak(was, kAnswered));
  return true;
}

CallAnswer::Overtaken CallAnswer::overtake() {
  uint8_t was = kOpen;
  if (stage_.compare_exchange_strong(was, kAnswered)) return Overtaken::Now;
  return was == kAnswered ? Overtaken::Answered : Overtaken::Claimed;
}

}  // namespace vedur::os::shell
