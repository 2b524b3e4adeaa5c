#pragma once
// The async runtime: two pools of threads of a fixed most, whatever is asked of them. The
// workers run tasks that compute (the asynchronous commands, the program's small tasks); the
// blocking pool runs work that waits on the system (files, enumerations, snapshots, joins).
//
// Each job is queued in a lane: the jobs of one caller (a control connection, a web view's
// page; kProgramLane for the program's own work). A free thread takes the next job of the lane
// that runs the fewest jobs at that moment; lanes that run as few take turns, one job each, and
// a lane that had nothing queued or running goes before those that have had a turn. No lane runs more than half of
// a pool's threads at once. So a caller's backlog of thousands of calls never stands in front of
// another caller's one call: that call waits only for a thread to come free. A lane whose caller
// has gone (its answers can reach nobody) goes after every lane whose caller is still there: its
// jobs still run, once nobody who waits for an answer has one ready.
//
// Nothing here waits behind a wait: a job that waits for something another thread does (a clip's
// share of memory, a move that runs one at a time) does not hold its thread meanwhile, it hands
// its rest on (as a new job, or to whoever gives what it waits for) and ends. A Future's get()
// blocks its thread: it is for threads of their own, never for a job that waits on another job
// of the same pool (which could wait for ever once every thread does the same).
//
// A job that cannot have a thread because the system refuses one fails at once with that text.
// The pools' threads hold the pools by shared ownership: a thread left running after a bounded
// shutdown (and the runtime's destruction) still finds its pool.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/clock.h"
#include "core/panic.h"
#include "core/result.h"
#include "core/thread.h"

namespace vedur::core {

namespace detail {
struct Pool;
}  // namespace detail

// Whose work a job is: the calls of one caller share a lane and take turns with other lanes.
using Lane = uint64_t;
// The program's own work.
inline constexpr Lane kProgramLane = 0;

// A value that another thread sets once.
template <class T>
class Future {
 public:
  Future() : state_(std::make_shared<State>()) {}

  bool ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }
  // Waits for the value and moves it out. Blocks the calling thread (see above).
  T get() {
    wait_until(std::nullopt);
    std::lock_guard lock(state_->mutex);
    return std::move(*state_->value);
  }
  std::optional<T> get_until(Instant deadline) {
    if (!wait_until(deadline)) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    return std::move(*state_->value);
  }
  void set(T value) {
    {
      std::lock_guard lock(state_->mutex);
      state_->value.emplace(std::move(value));
    }
    state_->cv.notify_all();
  }

 private:
  // True once the value is there.
  bool wait_until(std::optional<Instant> deadline) {
    std::unique_lock lock(state_->mutex);
    auto has_value = [&] { return state_->value.has_value(); };
    if (!deadline) {
      state_->cv.wait(lock, has_value);
      return true;
    }
    return state_->cv.wait_until(lock, *deadline, has_value);
  }

  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
  };
  std::shared_ptr<State> state_;
};

// Runs `f` on this thread and answers its value, or "blocking task failed: {}" with what it threw
// (reported to the panic hook), as a job of the blocking pool answers: the blocking part of a
// command that runs on the pool already.
template <class F>
auto run_caught(F f) -> Result<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      return Result<R>{};
    } else {
      return Result<R>(f());
    }
  } catch (...) {
    return Result<R>(Errf("blocking task failed: {}", report_caught(std::current_exception(), {"blocking task", 0})));
  }
}

// What a pool holds at one moment.
struct PoolLoad {
  size_t threads = 0;  // started and not yet ended
  size_t running = 0;  // jobs running
  size_t queued = 0;   // jobs waiting for a thread
};

class Runtime {
 public:
  // The workers start at once and stay; the blocking pool starts a thread when a job finds none
  // free, up to `blocking_threads`, and lets it end after a while without work.
  Runtime(size_t workers, size_t blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime, started on first use: kWorkersMost workers at most (one per core,
  // at least 2) and kBlockingThreads blocking threads.
  static Runtime& global();
  static constexpr size_t kWorkersMost = 8;
  static constexpr size_t kBlockingThreads = 32;
  // The names of the pools' threads, as core::running_thread_names() lists them.
  static constexpr std::string_view kWorkerThreadName = "vedur-worker";
  static constexpr std::string_view kBlockingThreadName = "vedur-blocking";

  // Runs the task on a worker in `lane`'s turn; nobody joins it. A task that fails is reported
  // to the panic hook and dropped. Fails when the runtime has shut down, or when no worker runs
  // and none can start. When the runtime shuts down with the task still queued, `dropped` is
  // called instead (on the thread that shuts the runtime down), so the task's owner can answer
  // for it.
  // `caller_gone` (optional) tells whether the lane's caller has gone; it is asked, with the
  // pool's lock held, when the lane is next in turn, and must not wait for the runtime.
  Status spawn(std::function<void()> task, std::function<void()> dropped = {}, Lane lane = kProgramLane,
               std::function<bool()> caller_gone = {});

  // Runs `job` on the blocking pool in `lane`'s turn, as spawn does on the workers: fails when
  // it cannot be queued (the runtime has shut down, or no thread runs and none can start), and
  // `dropped` is told why when the runtime shuts down with the job still queued.
  Status run_blocking(std::function<void()> job, std::function<void(const std::string&)> dropped = {},
                      Lane lane = kProgramLane, std::function<bool()> caller_gone = {});

  // Runs `f` on the blocking pool. The Future holds f's value, or "blocking task failed: {}"
  // with the text of its failure: f failed, no thread could start for it, or the runtime shut
  // down before it ran.
  template <class F>
  auto spawn_blocking(F f, Lane lane = kProgramLane) -> Future<Result<std::invoke_result_t<F>>> {
    using R = std::invoke_result_t<F>;
    Future<Result<R>> future;
    auto fail = [future](const std::string& why) mutable {
      future.set(Result<R>(Errf("blocking task failed: {}", why)));
    };
    Status queued = run_blocking([future, f = std::move(f)]() mutable { future.set(run_caught(std::move(f))); },
                                 fail, lane);
    if (!queued) fail(queued.error());
    return future;
  }

  PoolLoad workers_load() const;
  PoolLoad blocking_load() const;
  // The most threads both pools together ever run.
  size_t threads_most() const;

  // Stops taking work, drops what is queued and has not started (its owners are told, on the
  // calling thread) and waits until the threads have finished what they run, or the time is
  // up. Answers whether every thread ended.
  bool shutdown(Duration bound);

 private:
  std::shared_ptr<detail::Pool> workers_;
  std::shared_ptr<detail::Pool> blocking_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace vedur::core
