#include "core/runtime.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace vedur::core {

namespace detail {

// A queue with threads, shared by the runtime and each of its threads. A fixed pool (the
// workers) starts all its threads at once and keeps them; a worker that waits on a Future lifts
// the limit by one for the time of the wait, and a thread above the limit ends once it is free.
// An elastic pool (the blocking pool) starts a thread whenever queued jobs outnumber its idle
// threads, up to its maximum, and lets a thread end after a while without work.
struct Pool : std::enable_shared_from_this<Pool> {
  struct Job {
    std::function<void()> run;
    std::function<void(const std::string&)> dropped;
  };

  Pool(std::string name, size_t max_threads, bool elastic, std::string shut_text)
      : name(std::move(name)),
        max_threads(std::max<size_t>(max_threads, 1)),
        elastic(elastic),
        shut_text(std::move(shut_text)) {}

  const std::string name;
  const size_t max_threads;
  const bool elastic;
  const std::string shut_text;  // what a job pushed after shutdown is told

  std::mutex mutex;
  std::condition_variable cv;     // work, stop or surplus for the threads
  std::condition_variable ended;  // a thread ended
  std::deque<Job> queue;
  size_t alive = 0;    // threads started and not yet ended
  size_t idle = 0;    // of those, the ones not running a job
  size_t waiting = 0;  // workers waiting on a Future inside their job
  bool stopping = false;

  static constexpr auto kIdleEnd = std::chrono::seconds(10);

  size_t limit() const { return max_threads + waiting; }
  bool surplus() const { return alive > limit(); }

  // With the lock held.
  Status start_thread() {
    auto t = Thread::spawn_with(name, shared_from_this(), [](Pool& pool) { pool.loop(); });
    if (!t) return tl::unexpected(t.error());
    ++alive;
    ++idle;
    return Ok();  // the handle detaches; the pool counts its threads itself
  }

  // With the lock held: starts threads while queued jobs outnumber the idle threads and the
  // limit allows. Fails with the system's text when a needed thread cannot start.
  Status grow() {
    while (queue.size() > idle && alive < limit()) {
      if (auto started = start_thread(); !started) return started;
    }
    return Ok();
  }

  void start_all() {
    std::lock_guard lock(mutex);
    // A thread that cannot start now is started later, when work needs it.
    while (alive < max_threads && start_thread()) {
    }
  }

  Status push(Job job) {
    std::unique_lock lock(mutex);
    if (stopping) return Err(shut_text);
    queue.push_back(std::move(job));
    if (auto grown = grow(); !grown) {
      // A blocking job needs a thread of its own now; a task can wait for a busy worker, as
      // long as there is one.
      if (elastic || alive == 0) {
        queue.pop_back();
        return Errf("no thread could start for it: {}", grown.error());
      }
    }
    lock.unlock();
    cv.notify_one();
    return Ok();
  }

  void loop();
  bool stop(Instant deadline);
};

namespace {
thread_local Pool* current_pool = nullptr;  // the pool whose thread this is
}

void Pool::loop() {
  current_pool = this;
  std::unique_lock lock(mutex);
  for (;;) {
    auto wake = [&] { return stopping || !queue.empty() || surplus(); };
    bool woke = elastic ? cv.wait_for(lock, kIdleEnd, wake) : (cv.wait(lock, wake), true);
    if (surplus() || (queue.empty() && (stopping || !woke))) break;
    if (queue.empty()) continue;
    Job job = std::move(queue.front());
    queue.pop_front();
    --idle;
    lock.unlock();
    try {
      job.run();
    } catch (...) {
      report_caught(std::current_exception(), {name, 0});
    }
    job = {};
    lock.lock();
    ++idle;
  }
  --idle;
  --alive;
  current_pool = nullptr;
  lock.unlock();
  ended.notify_all();
  cv.notify_all();  // another surplus thread may be waiting to see the count fall
}

bool Pool::stop(Instant deadline) {
  // What has not started yet is dropped at once (its owners are told): a shutdown waits only
  // for the work already running, however much is queued.
  std::deque<Job> left;
  {
    std::lock_guard lock(mutex);
    stopping = true;
    left.swap(queue);
  }
  cv.notify_all();
  for (auto& job : left) {
    if (job.dropped) job.dropped("the runtime shut down before it ran");
  }
  left.clear();
  std::unique_lock lock(mutex);
  // A thread of this pool that shuts the runtime down does not wait for itself.
  const size_t self = current_pool == this ? 1 : 0;
  return ended.wait_until(lock, deadline, [&] { return alive <= self; });
}

WorkerWait::WorkerWait() {
  Pool* pool = current_pool;
  if (!pool || pool->elastic) return;
  pool_ = pool;
  std::unique_lock lock(pool->mutex);
  ++pool->waiting;
  // The stand-in starts now if tasks are queued, else when one arrives. When no thread can
  // start, the queued tasks wait for a worker to come free.
  (void)pool->grow();
  lock.unlock();
  pool->cv.notify_one();
}

WorkerWait::~WorkerWait() {
  if (!pool_) return;
  std::unique_lock lock(pool_->mutex);
  --pool_->waiting;
  bool over = pool_->surplus();
  lock.unlock();
  if (over) pool_->cv.notify_all();
}

}  // namespace detail

Runtime::Runtime(size_t workers, size_t max_blocking)
    : workers_(std::make_shared<detail::Pool>("vedur-worker", workers, false,
                                              "the async runtime has shut down")),
      blocking_(std::make_shared<detail::Pool>("vedur-blocking", max_blocking, true,
                                               "the runtime is shut down")) {
  workers_->start_all();
}

Runtime::~Runtime() {
  if (!shut_down_) shutdown(std::chrono::seconds(2));
}

Runtime& Runtime::global() {
  // Never destroyed: threads of the pool may still run while statics are torn down.
  static Runtime* rt =
      new Runtime(std::max(2u, std::min(8u, std::thread::hardware_concurrency())), 256);
  return *rt;
}

Status Runtime::spawn(std::function<void()> task, std::function<void()> dropped) {
  std::function<void(const std::string&)> on_drop;
  if (dropped) on_drop = [dropped = std::move(dropped)](const std::string&) { dropped(); };
  return workers_->push({std::move(task), std::move(on_drop)});
}

Status Runtime::push_blocking(std::function<void()> job,
                              std::function<void(const std::string&)> dropped) {
  return blocking_->push({std::move(job), std::move(dropped)});
}

bool Runtime::shutdown(Duration bound) {
  shut_down_ = true;
  Instant deadline = std::chrono::steady_clock::now() + bound;
  bool a = workers_->stop(deadline);
  bool b = blocking_->stop(deadline);
  return a && b;
}

}  // namespace vedur::core
