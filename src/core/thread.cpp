#include "core/thread.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include "core/decimal.h"
#include "core/panic.h"

namespace vedur::core {

namespace detail {

struct ThreadState {
  std::string name;
  std::function<void()> body;
  StopFlag stop;
  std::function<void()> wake;  // called once, by the first shutdown_threads that finds it
  bool outside_shutdown = false;
  pthread_t handle{};
  bool joinable = false;
  // Set by the thread itself under the registry's lock.
  pthread_t self{};
  bool has_self = false;

  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<std::string> failure;
  std::string activity;  // under `mutex`: what the thread says it does (ThreadActivity)
};

}  // namespace detail

namespace {

struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  std::list<std::shared_ptr<detail::ThreadState>> live;
};

Registry& registry() {
  static Registry* r = new Registry();  // outlives static destruction on purpose
  return *r;
}

struct StartFault {
  std::mutex mutex;
  ThreadStartFault fault;
};

StartFault& start_fault() {
  static StartFault* f = new StartFault();  // outlives static destruction on purpose
  return *f;
}

// What a refused start reports: the system's text and number.
tl::unexpected<std::string> refused(int rc) {
  return Errf("{} (os error {})", std::strerror(rc), rc);
}

// The injected refusal for a thread of that name, or 0.
int injected_start_error(std::string_view name) {
  StartFault& f = start_fault();
  ThreadStartFault fault;
  {
    std::lock_guard lock(f.mutex);
    if (!f.fault) return 0;
    fault = f.fault;
  }
  // Asked outside the lock: a fault that waits holds up no other thread's start.
  return fault(name);
}

// The state of the calling thread, when Thread::spawn started it.
thread_local detail::ThreadState* t_self = nullptr;

void* thread_main(void* arg) {
  // The registry holds a reference until the body has ended.
  auto* raw = static_cast<std::shared_ptr<detail::ThreadState>*>(arg);
  std::shared_ptr<detail::ThreadState> st = std::move(*raw);
  delete raw;
  t_self = st.get();

  {
    std::lock_guard lock(registry().mutex);
    st->self = pthread_self();
    st->has_self = true;
  }
  std::string short_name = st->name.substr(0, 15);
  (void)pthread_setname_np(pthread_self(), short_name.c_str());

  std::optional<std::string> failure;
  try {
    st->body();
  } catch (...) {
    failure = report_caught(std::current_exception(), SourceLocation{st->name, 0});
  }
  st->body = nullptr;
  t_self = nullptr;
  {
    std::lock_guard lock(st->mutex);
    st->failure = std::move(failure);
    st->done = true;
  }
  st->done_cv.notify_all();

  Registry& reg = registry();
  {
    std::lock_guard lock(reg.mutex);
    reg.live.remove(st);
  }
  reg.changed.notify_all();
  return nullptr;
}

// With the registry's lock held.
bool is_caller(const detail::ThreadState& st) {
  return st.has_self && pthread_equal(st.self, pthread_self());
}

}  // namespace

Result<size_t> parse_thread_stack_setting(std::string_view text) {
  const auto refuse = [text] {
    return Errf("VEDUR_THREAD_STACK: \"{}\" is not a stack size: give a decimal byte count from {} ({} MiB) "
                "to {} ({} MiB); threads reserve the default {} bytes",
                text, kMinThreadStack, kMinThreadStack >> 20, kMaxThreadStack, kMaxThreadStack >> 20,
                kDefaultThreadStack);
  };
  auto value = parse_decimal_count(text, kMinThreadStack, kMaxThreadStack);
  if (!value) return refuse();
  return static_cast<size_t>(*value);
}

namespace {

const CountSetting<size_t>& stack_setting() {
  static const CountSetting<size_t> setting =
      read_count_setting("VEDUR_THREAD_STACK", kDefaultThreadStack, parse_thread_stack_setting);
  return setting;
}

}  // namespace

size_t default_stack_size() { return stack_setting().value; }

std::optional<std::string> thread_stack_setting_problem() { return stack_setting().problem; }

Thread::Thread(Thread&&) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    detach();
    state_ = std::move(other.state_);
  }
  return *this;
}

Thread::~Thread() { detach(); }

Result<Thread> Thread::spawn(std::string name, std::function<void()> body, ThreadOptions options) {
  if (int rc = injected_start_error(name); rc != 0) return refused(rc);
  auto st = std::make_shared<detail::ThreadState>();
  st->name = std::move(name);
  st->body = std::move(body);
  st->stop = options.stop;
  st->wake = std::move(options.wake);
  st->outside_shutdown = options.outside_shutdown;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t stack = options.stack_size ? options.stack_size : default_stack_size();
  stack = std::max<size_t>(stack, PTHREAD_STACK_MIN);
  pthread_attr_setstacksize(&attr, stack);

  Registry& reg = registry();
  {
    std::lock_guard lock(reg.mutex);
    reg.live.push_back(st);
  }
  auto* arg = new std::shared_ptr<detail::ThreadState>(st);
  int rc = pthread_create(&st->handle, &attr, thread_main, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    {
      std::lock_guard lock(reg.mutex);
      reg.live.remove(st);
    }
    reg.changed.notify_all();
    return refused(rc);
  }
  st->joinable = true;
  return Thread(std::move(st));
}

bool Thread::joinable() const { return state_ && state_->joinable; }

bool Thread::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

const std::string& Thread::name() const {
  static const std::string empty;
  return state_ ? state_->name : empty;
}

Status Thread::join() {
  if (!joinable()) return Err("thread is not joinable");
  pthread_join(state_->handle, nullptr);
  state_->joinable = false;
  std::lock_guard lock(state_->mutex);
  if (state_->failure) return Err(*state_->failure);
  return Ok();
}

std::optional<Status> Thread::join_until(Instant deadline) { return join_until(system_clock(), deadline); }

std::optional<Status> Thread::join_until(Clock& clock, Instant deadline) {
  if (!joinable()) return Status(Err("thread is not joinable"));
  {
    std::unique_lock lock(state_->mutex);
    if (!clock.wait_until(lock, state_->done_cv, deadline, [&] { return state_->done; })) {
      return std::nullopt;
    }
  }
  return join();
}

void Thread::detach() {
  if (state_ && state_->joinable) {
    pthread_detach(state_->handle);
    state_->joinable = false;
  }
  state_.reset();
}

size_t shutdown_threads(Duration bound) {
  Registry& reg = registry();
  Instant deadline = std::chrono::steady_clock::now() + bound;
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(reg.mutex);
    for (auto& st : reg.live) {
      if (st->outside_shutdown) continue;
      request_stop(st->stop);
      if (st->wake) wakes.push_back(std::exchange(st->wake, nullptr));
    }
  }
  // Outside the lock: a wake may post to the thread, which may be ending meanwhile.
  for (auto& wake : wakes) wake();
  wakes.clear();
  std::unique_lock lock(reg.mutex);
  reg.changed.wait_until(lock, deadline, [&] {
    // A thread that is the caller itself would never end while we wait.
    for (auto& st : reg.live) {
      if (!is_caller(*st) && !st->outside_shutdown) return false;
    }
    return true;
  });
  size_t n = 0;
  for (auto& st : reg.live) {
    if (!is_caller(*st) && !st->outside_shutdown) ++n;
  }
  return n;
}

void set_thread_start_fault(ThreadStartFault fault) {
  StartFault& f = start_fault();
  std::lock_guard lock(f.mutex);
  f.fault = std::move(fault);
}

size_t running_threads() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  return reg.live.size();
}

std::vector<std::string> running_thread_names() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  std::vector<std::string> names;
  names.reserve(reg.live.size());
  for (const auto& st : reg.live) {
    if (!is_caller(*st)) names.push_back(st->name);
  }
  return names;
}

ThreadActivity::ThreadActivity(std::string_view what) : ThreadActivity(what, {}) {}

ThreadActivity::ThreadActivity(std::string_view kind, std::string_view name) {
  detail::ThreadState* st = t_self;
  if (!st) return;
  std::lock_guard lock(st->mutex);
  before_.swap(st->activity);
  st->activity.assign(kind);
  if (!name.empty()) {
    st->activity += ' ';
    st->activity += name;
  }
  kept_ = true;
}

ThreadActivity::~ThreadActivity() {
  detail::ThreadState* st = t_self;
  if (!kept_ || !st) return;
  std::lock_guard lock(st->mutex);
  st->activity.swap(before_);
}

std::vector<RunningThread> running_thread_activities() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  std::vector<RunningThread> threads;
  threads.reserve(reg.live.size());
  for (const auto& st : reg.live) {
    if (is_caller(*st) || st->outside_shutdown) continue;
    std::lock_guard own(st->mutex);
    threads.push_back({st->name, st->activity});
  }
  return threads;
}

std::string threads_text(const std::vector<RunningThread>& threads) {
  // Each kind once, in the order it first comes, with how many there are.
  std::vector<std::pair<const RunningThread*, size_t>> kinds;
  for (const auto& t : threads) {
    auto same = std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) {
      return k.first->name == t.name && k.first->activity == t.activity;
    });
    if (same != kinds.end()) {
      ++same->second;
    } else {
      kinds.emplace_back(&t, 1);
    }
  }
  std::string text;
  for (const auto& [t, count] : kinds) {
    if (!text.empty()) text += ", ";
    text += t->name;
    if (!t->activity.empty()) text += " (" + t->activity + ")";
    if (count > 1) text += " \u00d7" + std::to_string(count);
  }
  return text;
}

}  // namespace vedur::core
