#pragma once
// Named threads with cooperative stop flags. A Thread never terminates the process: destroying
// one that was not joined detaches it. Joins can be bounded. Every thread started here is known
// to a registry, so an exit path can raise all stop flags and wait a bounded time for them.
//
// Ownership across a bounded join. A join_until that times out leaves the thread running, and
// the Thread handle's destructor then detaches it: the thread may outlive the object that
// started it. So a thread body never reaches into its owner through a raw pointer or a
// reference (`[this]`). Either:
//   - the body holds everything it touches by shared ownership: put the state the thread
//     shares with its owner in a std::shared_ptr and start the thread with spawn_with (or
//     capture the shared_ptr by value); the state then lives until both have let go, however
//     late the thread ends. This is the rule for any thread whose join is bounded.
//   - or the owner waits out the thread with an unbounded join() before it lets go of what the
//     body uses (only where the body is known to end: a short task with no blocking waits).
// Stop flags are shared (StopFlag) for the same reason.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"

namespace vedur::core {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }
inline bool stop_requested(const StopFlag& f) { return f && f->load(std::memory_order_acquire); }
inline void request_stop(const StopFlag& f) {
  if (f) f->store(true, std::memory_order_release);
}

struct ThreadOptions {
  // Stack reservation in bytes; 0 takes the default (default_stack_size).
  size_t stack_size = 0;
  // Raised by shutdown_threads; the body is expected to watch it.
  StopFlag stop;
  // Called once by shutdown_threads, after it raised `stop`, on its own thread: wakes a body
  // that waits on something else than the flag (a message queue), so it sees the flag now.
  std::function<void()> wake;
  // Neither stopped nor waited for by shutdown_threads, nor named among the threads still
  // running: a thread whose part at the exit is to end the process itself (the exit's watchdog).
  bool outside_shutdown = false;
};

namespace detail {
struct ThreadState;
}

class Thread {
 public:
  Thread() = default;
  Thread(Thread&&) noexcept;
  Thread& operator=(Thread&&) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  // Starts `body` on a new thread named `name` (cut to the system's 15-byte limit; a naming
  // failure is ignored). Fails with the system's error text when no thread can be created.
  static Result<Thread> spawn(std::string name, std::function<void()> body,
                              ThreadOptions options = {});

  // Starts `body(*shared)` on a new thread that holds its own reference to `shared` until the
  // body has returned: what the thread shares with its owner stays alive even when the owner
  // gives up on a bounded join and goes away first.
  template <class S, class F>
  static Result<Thread> spawn_with(std::string name, std::shared_ptr<S> shared, F body,
                                   ThreadOptions options = {}) {
    return spawn(
        std::move(name),
        [shared = std::move(shared), body = std::move(body)]() mutable { body(*shared); },
        std::move(options));
  }

  bool joinable() const;
  // True once the body has returned (or failed).
  bool finished() const;
  const std::string& name() const;

  // Waits for the thread. The error is the text of an unexpected failure of the body (which
  // was reported to the panic hook on that thread).
  Status join();
  // Waits until the deadline; none when the thread is still running then (it stays joinable).
  std::optional<Status> join_until(Instant deadline);
  // The same with a deadline on `clock`.
  std::optional<Status> join_until(Clock& clock, Instant deadline);
  // Lets the thread run on alone.
  void detach();

 private:
  explicit Thread(std::shared_ptr<detail::ThreadState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ThreadState> state_;
};

// The stack a thread reserves when its start names none: 2 MiB, unless VEDUR_THREAD_STACK gives
// a decimal byte count from kMinThreadStack to kMaxThreadStack (read once per process). A
// smaller stack would overflow in the program's own threads, a larger one could not be
// reserved: a value outside the bounds, or not a plain decimal count, leaves the default and is
// reported by thread_stack_setting_problem.
inline constexpr size_t kDefaultThreadStack = size_t{2} << 20;
inline constexpr size_t kMinThreadStack = size_t{1} << 20;
inline constexpr size_t kMaxThreadStack = size_t{1} << 30;
size_t default_stack_size();

// The stack size a VEDUR_THREAD_STACK text gives, or why it gives none (the error names the
// setting).
Result<size_t> parse_thread_stack_setting(std::string_view text);
// Why the process's VEDUR_THREAD_STACK was not taken (none when it is unset or was taken).
std::optional<std::string> thread_stack_setting_problem();

// Raises the stop flag of every running thread started with one (and wakes the threads that
// asked for it) and waits until all threads started through Thread::spawn have ended or the
// time is up (but those started outside_shutdown). Answers how many still run.
size_t shutdown_threads(Duration bound);

// Number of threads started through Thread::spawn that have not ended yet.
size_t running_threads();
// The names of those threads other than the caller, in the order they started.
std::vector<std::string> running_thread_names();

// What the calling thread does, for as long as this object lives ("command read_local_clip"); the
// one it replaces comes back when it goes, so they nest. An exit that gives up on the thread
// names it. It costs the thread's own lock and a copy of the text; a thread not started through
// Thread::spawn keeps none.
class ThreadActivity {
 public:
  explicit ThreadActivity(std::string_view what);
  // "{kind} {name}", made in the thread's own text (no allocation once it has held as much).
  ThreadActivity(std::string_view kind, std::string_view name);
  ~ThreadActivity();
  ThreadActivity(const ThreadActivity&) = delete;
  ThreadActivity& operator=(const ThreadActivity&) = delete;

 private:
  std::string before_;
  bool kept_ = false;
};

// A thread started through Thread::spawn and what it does now (empty: nothing said).
struct RunningThread {
  std::string name;
  std::string activity;
};
// Those threads other than the caller and those started outside_shutdown, in the order they
// started.
std::vector<RunningThread> running_thread_activities();
// Threads in words, each name with what it does in brackets, alike ones once with their count:
// "vedur-blocking (command read_local_clip) ×12, replay-video".
std::string threads_text(const std::vector<RunningThread>& threads);

// For tests: when set, Thread::spawn asks it first with the thread's name; a nonzero answer
// (an errno value such as EAGAIN) makes the spawn fail as if the system had refused the thread.
// Null removes it.
using ThreadStartFault = std::function<int(std::string_view name)>;
void set_thread_start_fault(ThreadStartFault fault);

}  // namespace vedur::core
