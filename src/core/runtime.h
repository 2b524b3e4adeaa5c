#pragma once
// The async runtime: a fixed set of worker threads that run detached tasks (the asynchronous
// commands), and an elastic blocking pool for work that waits (files, enumerations, joins).
// A task that needs blocking work hands it to spawn_blocking and waits on the Future.
//
// Nothing waits behind a wait: the blocking pool starts a thread whenever queued jobs outnumber
// its free threads (up to its maximum), and a worker that waits on a Future hands its place to a
// stand-in worker for the time of the wait, so other tasks keep running however many tasks
// wait on slow blocking work. A job that cannot have a thread because the system refuses one
// fails at once with that text, and so does its Future.
//
// The pools' threads hold the pools by shared ownership: a thread left running after a bounded
// shutdown (and the runtime's destruction) still finds its pool.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "core/clock.h"
#include "core/panic.h"
#include "core/result.h"
#include "core/thread.h"

namespace vedur::core {

namespace detail {
struct Pool;

// While it lives on a runtime worker thread, that worker counts as waiting and its place goes to
// a stand-in worker. Elsewhere it does nothing.
class WorkerWait {
 public:
  WorkerWait();
  ~WorkerWait();
  WorkerWait(const WorkerWait&) = delete;
  WorkerWait& operator=(const WorkerWait&) = delete;

 private:
  Pool* pool_ = nullptr;
};
}  // namespace detail

// A value that another thread sets once. Waiting for it on a runtime worker does not hold the
// worker: another takes its place while it waits.
template <class T>
class Future {
 public:
  Future() : state_(std::make_shared<State>()) {}

  bool ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }
  // Waits for the value and moves it out.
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
    if (ready()) return true;
    detail::WorkerWait waiting;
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

class Runtime {
 public:
  Runtime(size_t workers, size_t max_blocking);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime, started on first use.
  static Runtime& global();

  // Runs the task on a worker; nobody joins it. A task that fails is reported to the panic
  // hook and dropped. Fails when the runtime has shut down, or when no worker runs and none
  // can start. When the runtime shuts down with the task still queued, `dropped` is called
  // instead (on the thread that shuts the runtime down), so the task's owner can answer for it.
  Status spawn(std::function<void()> task, std::function<void()> dropped = {});

  // Runs `f` on the blocking pool. The Future holds f's value, or "blocking task failed: {}"
  // with the text of its failure: f failed, no thread could start for it, or the runtime shut
  // down before it ran.
  template <class F>
  auto spawn_blocking(F f) -> Future<Result<std::invoke_result_t<F>>> {
    using R = std::invoke_result_t<F>;
    Future<Result<R>> future;
    auto fail = [future](const std::string& why) mutable {
      future.set(Result<R>(Errf("blocking task failed: {}", why)));
    };
    Status queued = push_blocking(
        [future, fail, f = std::move(f)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              f();
              future.set(Result<R>{});
            } else {
              future.set(Result<R>(f()));
            }
          } catch (...) {
            fail(report_caught(std::current_exception(), {"blocking task", 0}));
          }
        },
        fail);
    if (!queued) fail(queued.error());
    return future;
  }

  // Stops taking work, drops what is queued and has not started (its owners are told, on the
  // calling thread) and waits until the threads have finished what they run, or the time is
  // up. Answers whether every thread ended.
  bool shutdown(Duration bound);

 private:
  Status push_blocking(std::function<void()> job, std::function<void(const std::string&)> dropped);

  std::shared_ptr<detail::Pool> workers_;
  std::shared_ptr<detail::Pool> blocking_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace vedur::core
