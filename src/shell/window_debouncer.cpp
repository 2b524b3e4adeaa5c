#include "shell/window_debouncer.h"

#include <atomic>

#include "core/panic.h"
#include "core/slot.h"

namespace vedur::shell {

Result<std::shared_ptr<WindowStateDebouncer>> WindowStateDebouncer::start(core::Clock& clock, Post post) {
  std::shared_ptr<WindowStateDebouncer> d(new WindowStateDebouncer());
  d->channel_ = std::make_shared<Channel>();
  auto thread = core::Thread::spawn_with(
      "", d->channel_,
      [&clock, post = std::move(post)](Channel& channel) { run(channel, clock, post); },
      core::ThreadOptions{0, d->channel_->stop});
  if (!thread) return tl::unexpected(thread.error());
  d->thread_ = std::move(*thread);
  return d;
}

WindowStateDebouncer::~WindowStateDebouncer() {
  if (channel_) (void)close(core::Duration::zero());
}

bool WindowStateDebouncer::notify(os::shell::AppHandle app) {
  {
    std::lock_guard lock(channel_->mutex);
    if (channel_->closed) return false;
    channel_->notices.push_back(std::move(app));
  }
  channel_->cv.notify_all();
  return true;
}

bool WindowStateDebouncer::close(core::Duration bound) {
  {
    std::lock_guard lock(channel_->mutex);
    channel_->closed = true;
  }
  channel_->cv.notify_all();
  if (!thread_.joinable()) return true;
  return thread_.join_until(std::chrono::steady_clock::now() + bound).has_value();
}

size_t WindowStateDebouncer::queued() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->notices.size();
}

void WindowStateDebouncer::run(Channel& ch, core::Clock& clock, const Post& post) {
  std::unique_lock lock(ch.mutex);
  auto gone = [&] { return ch.closed || core::stop_requested(ch.stop); };
  auto ready = [&] { return !ch.notices.empty() || gone(); };
  for (;;) {
    clock.wait_until(lock, ch.cv, core::Instant::max(), ready);
    if (ch.notices.empty()) return;  // every sender is gone
    os::shell::AppHandle kept;
    for (;;) {
      // A newer notice replaces the kept one, and the quiet time starts over.
      kept = std::move(ch.notices.back());
      ch.notices.clear();
      const core::Instant deadline = clock.now() + kWindowStateQuiet;
      if (!clock.wait_until(lock, ch.cv, deadline, ready) || ch.notices.empty()) break;
    }
    lock.unlock();
    post(kept);
    kept = {};
    lock.lock();
  }
}

namespace {

struct ProcessDebouncer {
  std::mutex mutex;
  std::shared_ptr<WindowStateDebouncer> debouncer;
};

ProcessDebouncer& process_debouncer() {
  static auto* d = new ProcessDebouncer();
  return *d;
}

std::atomic<core::Clock*> debouncer_clock{nullptr};

}  // namespace

void save_main_window_state(const os::shell::AppHandle& app);

std::shared_ptr<WindowStateDebouncer> start_window_state_debouncer() {
  ProcessDebouncer& p = process_debouncer();
  std::lock_guard lock(p.mutex);
  if (p.debouncer) return p.debouncer;
  core::Clock* clock = debouncer_clock.load();
  auto started = WindowStateDebouncer::start(clock ? *clock : core::system_clock(), [](const os::shell::AppHandle& app) {
    (void)app.run_on_main_thread([app] { save_main_window_state(app); });
  });
  if (!started) core::panic(fmt::format("failed to spawn thread: {}", started.error()));
  p.debouncer = std::move(*started);
  return p.debouncer;
}

void stop_window_state_debouncer(core::Duration bound) {
  std::shared_ptr<WindowStateDebouncer> d;
  {
    ProcessDebouncer& p = process_debouncer();
    std::lock_guard lock(p.mutex);
    d = std::move(p.debouncer);
  }
  if (d) (void)d->close(bound);
}

void set_window_state_clock(core::Clock* clock) { debouncer_clock.store(clock); }

}  // namespace vedur::shell
