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
// A caller's call to an application is queued as a call of that application's CallGroup: until
// a thread takes it, the application's exit may overtake it (see CallGroup). What a call hands
// on once it runs is a job like any other and goes on.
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
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/panic.h"
#include "core/result.h"
#include "core/thread.h"

namespace vedur::core {

namespace detail {
struct Pool;
}  // namespace detail

// The calls made to one application, on whatever runtimes they wait. From its exit's request
// the calls no thread has taken yet wait (hold); once the exit goes ahead they are given up
// unrun, each owner told why, and later ones are refused (close); an exit kept from going ahead
// lets them go on (release). The calls running, and every other job, go on meanwhile.
class CallGroup {
 public:
  CallGroup() = default;
  CallGroup(const CallGroup&) = delete;
  CallGroup& operator=(const CallGroup&) = delete;

  // From now on no call of the group starts that a thread has not taken yet: those waiting, and
  // those queued later, wait until release or close. Nothing once the group is closed.
  void hold();
  // The calls held go on, each in its lane's turn.
  void release();
  // Every call of the group no thread has taken yet (held or waiting) is given up: its owner is
  // told `why`, on the calling thread, and it never runs. A call queued from now on is refused
  // with `why`. Answers how many were given up.
  size_t close(const std::string& why);
  // The text the group was closed with; none while it is open or held. For work of a call that
  // waits elsewhere than on a runtime (its turn for something): once the group is closed, work
  // not begun is not begun.
  std::optional<std::string> closed_with() const;

 private:
  friend struct detail::Pool;
  enum class State { Open, Held, Closed };
  // With a pool's lock held: notes that `pool` queues a call of the group; answers the state
  // (and the text it was closed with).
  std::pair<State, std::string> admit(const std::shared_ptr<detail::Pool>& pool);
  std::vector<std::shared_ptr<detail::Pool>> pools() const;

  mutable std::mutex mutex_;
  State state_ = State::Open;
  std::string why_;
  std::vector<std::weak_ptr<detail::Pool>> pools_;  // where its calls have been queued
};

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

  // The pool a call runs on.
  enum class PoolKind { Workers, Blocking };

  // Queues a call of `group` on `pool` in `lane`'s turn, as spawn and run_blocking queue a job,
  // but one the group's exit may overtake until a thread takes it (see CallGroup; a null group:
  // a job like any other). `refused` is told why when it is given up unrun: the text the group
  // was closed with, or, for a call held and then let go, why no thread could start for it.
  // `dropped` is told when the runtime shuts down with it still waiting. Fails when it cannot be
  // queued: the group is closed (with its text), the runtime has shut down, or no thread runs
  // and none can start.
  Status queue_call(PoolKind pool, std::function<void()> call, std::shared_ptr<CallGroup> group,
                    std::function<void(const std::string&)> refused, std::function<void()> dropped, Lane lane,
                    std::function<bool()> caller_gone = {});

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
