#pragma once
// The async runtime: a fixed set of worker threads that run detached tasks (the asynchronous
// commands), and an elastic blocking pool for work that waits (files, enumerations, joins).
// A task that needs blocking work hands it to spawn_blocking and waits on the Future.

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "core/clock.h"
#include "core/panic.h"
#include "core/result.h"
#include "core/thread.h"

namespace vedur::core {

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
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->value.has_value(); });
    return std::move(*state_->value);
  }
  std::optional<T> get_until(Instant deadline) {
    std::unique_lock lock(state_->mutex);
    if (!state_->cv.wait_until(lock, deadline, [&] { return state_->value.has_value(); })) {
      return std::nullopt;
    }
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
  // hook and dropped. False when the runtime has shut down.
  bool spawn(std::function<void()> task);

  // Runs `f` on the blocking pool. The Future holds f's value, or the text of its failure.
  template <class F>
  auto spawn_blocking(F f) -> Future<Result<std::invoke_result_t<F>>> {
    using R = std::invoke_result_t<F>;
    Future<Result<R>> future;
    bool queued = push_blocking([future, f = std::move(f)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          future.set(Result<R>{});
        } else {
          future.set(Result<R>(f()));
        }
      } catch (...) {
        std::string text = report_caught(std::current_exception(), {"blocking task", 0});
        future.set(Result<R>(Errf("blocking task failed: {}", text)));
      }
    });
    if (!queued) future.set(Result<R>(Err("blocking task failed: runtime is shut down")));
    return future;
  }

  // Stops taking work, lets the threads finish what they run, and waits for them until the
  // time is up. Answers whether every thread ended.
  bool shutdown(Duration bound);

 private:
  struct Pool;
  bool push_blocking(std::function<void()> job);

  std::unique_ptr<Pool> workers_;
  std::unique_ptr<Pool> blocking_;
};

}  // namespace vedur::core
