#include "core/runtime.h"

#include <algorithm>
#include <thread>

namespace vedur::core {

// A queue with threads. A fixed pool starts all its threads at once; an elastic one starts a
// thread when work waits and none is idle, up to its maximum, and lets idle threads end.
struct Runtime::Pool {
  Pool(std::string name, size_t max_threads, bool elastic)
      : name(std::move(name)), max_threads(max_threads), elastic(elastic) {}

  std::string name;
  size_t max_threads;
  bool elastic;

  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::vector<Thread> threads;
  size_t idle = 0;
  size_t alive = 0;
  bool stopping = false;

  bool push(std::function<void()> job) {
    std::unique_lock lock(mutex);
    if (stopping) return false;
    queue.push_back(std::move(job));
    if (idle == 0 && alive < max_threads && (elastic || threads.empty())) start_locked();
    lock.unlock();
    cv.notify_one();
    return true;
  }

  void start_all() {
    std::lock_guard lock(mutex);
    while (alive < max_threads) start_locked();
  }

  void start_locked() {
    threads.erase(std::remove_if(threads.begin(), threads.end(),
                                 [](const Thread& t) { return t.finished(); }),
                  threads.end());
    auto t = Thread::spawn(name, [this] { loop(); });
    if (t) {
      ++alive;
      threads.push_back(std::move(*t));
    }
  }

  void loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      bool have = elastic ? cv.wait_for(lock, std::chrono::seconds(10),
                                        [&] { return stopping || !queue.empty(); })
                          : (cv.wait(lock, [&] { return stopping || !queue.empty(); }), true);
      --idle;
      if (queue.empty() && (stopping || !have)) break;
      auto job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        report_caught(std::current_exception(), {name, 0});
      }
      job = nullptr;
      lock.lock();
    }
    --alive;
  }

  bool stop(Instant deadline) {
    std::vector<Thread> mine;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      mine.swap(threads);
    }
    cv.notify_all();
    bool all = true;
    for (auto& t : mine) {
      auto r = t.join_until(deadline);
      if (!r) all = false;  // left running: detached when `mine` goes
    }
    return all;
  }
};

Runtime::Runtime(size_t workers, size_t max_blocking)
    : workers_(std::make_unique<Pool>("vedur-worker", std::max<size_t>(workers, 1), false)),
      blocking_(std::make_unique<Pool>("vedur-blocking", std::max<size_t>(max_blocking, 1), true)) {
  workers_->start_all();
}

Runtime::~Runtime() { shutdown(std::chrono::seconds(2)); }

Runtime& Runtime::global() {
  // Never destroyed: threads of the pool may still run while statics are torn down.
  static Runtime* rt =
      new Runtime(std::max(2u, std::min(8u, std::thread::hardware_concurrency())), 256);
  return *rt;
}

bool Runtime::spawn(std::function<void()> task) { return workers_->push(std::move(task)); }

bool Runtime::push_blocking(std::function<void()> job) { return blocking_->push(std::move(job)); }

bool Runtime::shutdown(Duration bound) {
  Instant deadline = std::chrono::steady_clock::now() + bound;
  bool a = workers_->stop(deadline);
  bool b = blocking_->stop(deadline);
  return a && b;
}

}  // namespace vedur::core
