#include "core/runtime.h"

#include <algorithm>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace vedur::core {

namespace detail {

// A queue of lanes with threads, shared by the runtime and each of its threads. A fixed pool
// (the workers) starts its threads at once and keeps them; an elastic pool (the blocking pool)
// starts a thread whenever jobs a thread could take outnumber its idle threads, up to its most,
// and lets a thread end after a while without work. Either never runs more threads than its
// most.
struct Pool : std::enable_shared_from_this<Pool> {
  struct Job {
    std::function<void()> run;
    std::function<void(const std::string&)> dropped;
    std::function<bool()> caller_gone;
    // A call of an application: its group, and whom to tell why it never ran when the group
    // gives it up.
    std::shared_ptr<CallGroup> group;
    std::function<void(const std::string&)> refused;
  };
  using HeldCalls = std::deque<std::pair<Job, Lane>>;

  // The jobs of one lane.
  struct LaneJobs {
    std::deque<Job> jobs;
    size_t running = 0;
    // Its place among the lanes that run as many jobs: those waiting for their first turn since
    // they had nothing to do (tier 0) before those that had a turn (tier 1), each in the order
    // they came.
    int tier = 1;
    uint64_t turn = 0;
    bool listed = false;    // in `ready`, under (listed_running, tier, turn)
    size_t listed_running = 0;
    size_t startable = 0;   // what it adds to Pool::startable
    bool left = false;      // its caller has gone: it goes after the lanes of those still there
  };
  // A lane a free thread may take a job from: those whose callers are still there first, of them
  // the fewest running, then the earliest turn.
  using Key = std::tuple<bool, size_t, int, uint64_t, Lane>;
  // Where a lane goes among those that run as many jobs.
  enum class Turn {
    Kept,    // where it was (behind all, when it was not listed)
    Behind,  // behind all: it has just had its turn
    First,   // ahead of those that had a turn: it had nothing queued or running
  };

  Pool(std::string name, size_t max_threads, bool elastic, std::string shut_text)
      : name(std::move(name)),
        max_threads(std::max<size_t>(max_threads, 1)),
        lane_most(std::max<size_t>(this->max_threads / 2, 1)),
        elastic(elastic),
        shut_text(std::move(shut_text)) {}

  const std::string name;
  const size_t max_threads;
  const size_t lane_most;  // jobs of one lane running at once
  const bool elastic;
  const std::string shut_text;  // what a job pushed after shutdown is told

  mutable std::mutex mutex;
  std::condition_variable cv;     // work or stop for the threads
  std::condition_variable ended;  // a thread ended
  std::unordered_map<Lane, LaneJobs> lanes;  // lanes with jobs queued or running
  std::set<Key> ready;
  uint64_t turns = 0;
  size_t queued = 0;
  size_t running = 0;
  size_t startable = 0;  // queued jobs a free thread could start now (their lanes' room allowing)
  size_t alive = 0;      // threads started and not yet ended
  size_t idle = 0;       // of those, the ones not running a job
  bool stopping = false;
  HeldCalls held;        // calls of held groups, in the order they came (counted as queued)

  static constexpr auto kIdleEnd = std::chrono::seconds(10);

  // With the lock held: takes the lane out of `ready`.
  void unlist(Lane id, LaneJobs& l) {
    if (l.listed) ready.erase(Key{l.left, l.listed_running, l.tier, l.turn, id});
    l.listed = false;
    startable -= l.startable;
    l.startable = 0;
  }

  // With the lock held: lists the lane in `ready` as it now stands (when it has a job queued
  // and room to run it), its turn as `turn` says.
  void place(Lane id, LaneJobs& l, Turn turn) {
    const bool was_listed = l.listed;
    unlist(id, l);
    if (l.jobs.empty() || l.running >= lane_most) return;
    if (turn == Turn::First) {
      l.tier = 0;
      l.turn = turns++;
    } else if (turn == Turn::Behind || !was_listed) {
      l.tier = 1;
      l.turn = turns++;
    }
    ready.insert(Key{l.left, l.running, l.tier, l.turn, id});
    l.listed = true;
    l.listed_running = l.running;
    l.startable = std::min(l.jobs.size(), lane_most - l.running);
    startable += l.startable;
  }

  // With the lock held: forgets a lane with nothing queued or running.
  void forget_if_done(std::unordered_map<Lane, LaneJobs>::iterator it) {
    if (it->second.jobs.empty() && it->second.running == 0) {
      unlist(it->first, it->second);
      lanes.erase(it);
    }
  }

  // With the lock held: the next job to run and its lane, when one may start.
  std::optional<std::pair<Job, Lane>> take_locked() {
    for (;;) {
      if (ready.empty()) return std::nullopt;
      const Lane id = std::get<4>(*ready.begin());
      LaneJobs& l = lanes.at(id);
      const auto& gone = l.jobs.front().caller_gone;
      if (l.left || !gone || !gone()) break;
      // Its caller has gone since it came: it goes behind the lanes of those still there.
      unlist(id, l);
      l.left = true;
      place(id, l, Turn::Kept);
    }
    const Lane id = std::get<4>(*ready.begin());
    LaneJobs& l = lanes.at(id);
    Job job = std::move(l.jobs.front());
    l.jobs.pop_front();
    --queued;
    ++l.running;
    ++running;
    place(id, l, Turn::Behind);
    return std::pair<Job, Lane>(std::move(job), id);
  }

  // With the lock held: a job of `id` has ended.
  void done_locked(Lane id) {
    auto it = lanes.find(id);
    if (it == lanes.end()) return;
    --it->second.running;
    --running;
    place(id, it->second, Turn::Kept);
    forget_if_done(it);
  }

  // With the lock held.
  Status start_thread() {
    auto t = Thread::spawn_with(name, shared_from_this(), [](Pool& pool) { pool.loop(); });
    if (!t) return tl::unexpected(t.error());
    ++alive;
    ++idle;
    return Ok();  // the handle detaches; the pool counts its threads itself
  }

  // With the lock held: starts threads while jobs that could start outnumber the idle threads
  // and the most allows. Fails with the system's text when a needed thread cannot start.
  Status grow() {
    while (startable > idle && alive < max_threads) {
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

  // With the lock held: moves the calls of `group` waiting in the lanes to `out`, each lane's in
  // its order.
  void take_calls_locked(const CallGroup* group, HeldCalls& out) {
    const auto of_group = [group](const Job& job) { return job.group.get() == group; };
    for (auto it = lanes.begin(); it != lanes.end();) {
      auto next = std::next(it);
      std::deque<Job>& jobs = it->second.jobs;
      if (std::any_of(jobs.begin(), jobs.end(), of_group)) {
        std::deque<Job> rest;
        for (Job& job : jobs) {
          if (of_group(job)) {
            out.emplace_back(std::move(job), it->first);
          } else {
            rest.push_back(std::move(job));
          }
        }
        jobs.swap(rest);
        place(it->first, it->second, Turn::Kept);
        forget_if_done(it);
      }
      it = next;
    }
  }

  // With the lock held: moves the held calls of `group` to `out`.
  void take_held_locked(const CallGroup* group, HeldCalls& out) {
    HeldCalls rest;
    for (auto& entry : held) {
      (entry.first.group.get() == group ? out : rest).push_back(std::move(entry));
    }
    held.swap(rest);
  }

  Status push(Job job, Lane lane) {
    std::unique_lock lock(mutex);
    if (stopping) return Err(shut_text);
    if (job.group) {
      auto [state, why] = job.group->admit(shared_from_this());
      if (state == CallGroup::State::Closed) return Err(why);
      if (state == CallGroup::State::Held) {
        held.emplace_back(std::move(job), lane);
        ++queued;
        return Ok();
      }
    }
    auto [it, idle_lane] = lanes.try_emplace(lane);
    it->second.jobs.push_back(std::move(job));
    ++queued;
    place(lane, it->second, idle_lane ? Turn::First : Turn::Kept);
    if (auto grown = grow(); !grown && alive == 0) {
      // Nobody would ever run it. With a thread alive it waits for that one.
      it->second.jobs.pop_back();
      --queued;
      place(lane, it->second, Turn::Kept);
      forget_if_done(it);
      return Errf("no thread could start for it: {}", grown.error());
    }
    lock.unlock();
    cv.notify_one();
    return Ok();
  }

  PoolLoad load() const {
    std::lock_guard lock(mutex);
    return PoolLoad{alive, running, queued};
  }

  void hold_group(const CallGroup* group) {
    std::lock_guard lock(mutex);
    if (!stopping) take_calls_locked(group, held);
  }

  void release_group(const CallGroup* group) {
    HeldCalls refused;
    std::string why;
    {
      std::lock_guard lock(mutex);
      HeldCalls going;
      take_held_locked(group, going);
      if (going.empty()) return;
      for (auto& [job, lane] : going) {
        auto [it, idle_lane] = lanes.try_emplace(lane);
        it->second.jobs.push_back(std::move(job));
        place(lane, it->second, idle_lane ? Turn::First : Turn::Kept);
      }
      if (auto grown = grow(); !grown && alive == 0) {
        // The threads ended while the calls were held and none can start now: nobody would run them.
        take_calls_locked(group, refused);
        queued -= refused.size();
        why = fmt::format("no thread could start for it: {}", grown.error());
      }
    }
    cv.notify_all();
    for (auto& [job, lane] : refused) {
      if (job.refused) job.refused(why);
    }
  }

  size_t close_group(const CallGroup* group, const std::string& why) {
    HeldCalls given_up;
    {
      std::lock_guard lock(mutex);
      take_held_locked(group, given_up);
      take_calls_locked(group, given_up);
      queued -= given_up.size();
    }
    for (auto& [job, lane] : given_up) {
      if (job.refused) job.refused(why);
    }
    return given_up.size();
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
    auto wake = [&] { return stopping || !ready.empty(); };
    bool woke = elastic ? cv.wait_for(lock, kIdleEnd, wake) : (cv.wait(lock, wake), true);
    if (ready.empty() && (stopping || !woke)) break;
    auto next = take_locked();
    if (!next) continue;
    --idle;
    // Another thread may take the next job meanwhile.
    if (!ready.empty()) cv.notify_one();
    lock.unlock();
    try {
      next->first.run();
    } catch (...) {
      report_caught(std::current_exception(), {name, 0});
    }
    next->first = {};
    lock.lock();
    ++idle;
    done_locked(next->second);
  }
  --idle;
  --alive;
  current_pool = nullptr;
  lock.unlock();
  ended.notify_all();
}

bool Pool::stop(Instant deadline) {
  // What has not started yet is dropped at once (its owners are told): a shutdown waits only
  // for the work already running, however much is queued.
  std::vector<Job> left;
  {
    std::lock_guard lock(mutex);
    stopping = true;
    for (auto& [job, lane] : held) left.push_back(std::move(job));
    held.clear();
    queued = 0;
    for (auto it = lanes.begin(); it != lanes.end();) {
      for (auto& job : it->second.jobs) left.push_back(std::move(job));
      it->second.jobs.clear();
      unlist(it->first, it->second);
      if (it->second.running == 0) {
        it = lanes.erase(it);
      } else {
        ++it;
      }
    }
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

}  // namespace detail

std::pair<CallGroup::State, std::string> CallGroup::admit(const std::shared_ptr<detail::Pool>& pool) {
  std::lock_guard lock(mutex_);
  bool noted = false;
  for (auto it = pools_.begin(); it != pools_.end();) {
    auto p = it->lock();
    if (!p) {
      it = pools_.erase(it);
      continue;
    }
    noted = noted || p == pool;
    ++it;
  }
  if (!noted) pools_.push_back(pool);
  return {state_, why_};
}

std::vector<std::shared_ptr<detail::Pool>> CallGroup::pools() const {
  std::vector<std::shared_ptr<detail::Pool>> out;
  std::lock_guard lock(mutex_);
  for (const auto& weak : pools_) {
    if (auto p = weak.lock()) out.push_back(std::move(p));
  }
  return out;
}

std::optional<std::string> CallGroup::closed_with() const {
  std::lock_guard lock(mutex_);
  if (state_ != State::Closed) return std::nullopt;
  return why_;
}

// Each step sets the state first and then goes over the pools: a call queued meanwhile either
// finds the new state or is queued before the step reaches its pool, which then finds it.
void CallGroup::hold() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Open) return;
    state_ = State::Held;
  }
  for (auto& pool : pools()) pool->hold_group(this);
}

void CallGroup::release() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Held) return;
    state_ = State::Open;
  }
  for (auto& pool : pools()) pool->release_group(this);
}

size_t CallGroup::close(const std::string& why) {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::Closed) return 0;
    state_ = State::Closed;
    why_ = why;
  }
  size_t given_up = 0;
  for (auto& pool : pools()) given_up += pool->close_group(this, why);
  return given_up;
}

Runtime::Runtime(size_t workers, size_t blocking_threads)
    : workers_(std::make_shared<detail::Pool>(std::string(kWorkerThreadName), workers, false,
                                              "the async runtime has shut down")),
      blocking_(std::make_shared<detail::Pool>(std::string(kBlockingThreadName), blocking_threads, true,
                                               "the async runtime has shut down")) {
  workers_->start_all();
}

Runtime::~Runtime() {
  if (!shut_down_) shutdown(std::chrono::seconds(2));
}

Runtime& Runtime::global() {
  // Never destroyed: threads of the pool may still run while statics are torn down.
  static Runtime* rt = new Runtime(
      std::clamp<size_t>(std::thread::hardware_concurrency(), 2, kWorkersMost), kBlockingThreads);
  return *rt;
}

Status Runtime::spawn(std::function<void()> task, std::function<void()> dropped, Lane lane,
                      std::function<bool()> caller_gone) {
  std::function<void(const std::string&)> on_drop;
  if (dropped) on_drop = [dropped = std::move(dropped)](const std::string&) { dropped(); };
  return workers_->push({std::move(task), std::move(on_drop), std::move(caller_gone)}, lane);
}

Status Runtime::run_blocking(std::function<void()> job, std::function<void(const std::string&)> dropped,
                             Lane lane, std::function<bool()> caller_gone) {
  return blocking_->push({std::move(job), std::move(dropped), std::move(caller_gone)}, lane);
}

Status Runtime::queue_call(PoolKind pool, std::function<void()> call, std::shared_ptr<CallGroup> group,
                           std::function<void(const std::string&)> refused, std::function<void()> dropped,
                           Lane lane, std::function<bool()> caller_gone) {
  std::function<void(const std::string&)> on_drop;
  if (dropped) on_drop = [dropped = std::move(dropped)](const std::string&) { dropped(); };
  detail::Pool::Job job{std::move(call), std::move(on_drop), std::move(caller_gone), std::move(group),
                        std::move(refused)};
  return (pool == PoolKind::Workers ? workers_ : blocking_)->push(std::move(job), lane);
}

PoolLoad Runtime::workers_load() const { return workers_->load(); }

PoolLoad Runtime::blocking_load() const { return blocking_->load(); }

size_t Runtime::threads_most() const { return workers_->max_threads + blocking_->max_threads; }

bool Runtime::shutdown(Duration bound) {
  shut_down_ = true;
  Instant deadline = std::chrono::steady_clock::now() + bound;
  bool a = workers_->stop(deadline);
  bool b = blocking_->stop(deadline);
  return a && b;
}

}  // namespace vedur::core
