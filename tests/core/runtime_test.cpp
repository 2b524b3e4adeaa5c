// The async runtime under load: its pools run no more threads than their most however much is
// queued, lanes take turns so that one lane's backlog never stands before another's job, jobs
// without a thread fail with an answer, and a thread left running by a bounded shutdown
// outlives the runtime safely.

#include "core/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/gate.h"
#include "support/wait.h"
#include "support/joined_thread.h"
#include "support/threads.h"

using namespace vedur;
using namespace vedur::core;
using namespace std::chrono_literals;
using vedur::test::Gate;
using vedur::test::OpenOnExit;

namespace {

Instant in(Duration d) { return std::chrono::steady_clock::now() + d; }

// A bound no test of a shutdown that ends by itself comes near.
constexpr Duration kPatienceForShutdown = vedur::test::kPatience;

// Makes every start of a thread with that name fail with EAGAIN while it lives.
struct RefuseThreads {
  explicit RefuseThreads(std::string name) {
    set_thread_start_fault([name](std::string_view n) { return n == name ? EAGAIN : 0; });
  }
  ~RefuseThreads() { set_thread_start_fault(nullptr); }
};

const std::string kRefused = "Resource temporarily unavailable (os error 11)";

// Waits (bounded) until no more than `n` threads started through core run.
bool threads_fall_to(size_t n) {
  return vedur::test::eventually([&] { return running_threads() <= n; });
}

}  // namespace

TEST(Runtime, BlockingFailureBecomesErrorTextAndValuesPassThrough) {
  Runtime rt(2, 4);
  auto ok = rt.spawn_blocking([] { return 41 + 1; });
  EXPECT_EQ(*ok.get(), 42);
  auto bad = rt.spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
  auto r = bad.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "blocking task failed: disk gone");

  Future<int> done;
  ASSERT_TRUE(rt.spawn([&rt, done]() mutable {
    auto inner = rt.spawn_blocking([] { return 7; });
    done.set(*inner.get());
  }));
  EXPECT_EQ(done.get_until(in(vedur::test::kPatience)), 7);
  EXPECT_TRUE(rt.shutdown(vedur::test::kPatience));
  EXPECT_FALSE(rt.spawn([] {}));
}

// However much is queued, a pool runs no more threads than its most: the rest waits as entries.
TEST(Runtime, APoolNeverRunsMoreThreadsThanItsMost) {
  const size_t before = vedur::test::threads_at_rest();
  Runtime rt(2, 4);
  auto gate = std::make_shared<Gate>();
  OpenOnExit release(*gate);
  constexpr int kJobs = 200;
  std::vector<Future<Result<int>>> jobs;
  for (int i = 0; i < kJobs; ++i) {
    // Spread over lanes, as many callers' calls are.
    jobs.push_back(rt.spawn_blocking([gate, i] {
      gate->enter();
      return i;
    }, Lane(i % 7)));
  }
  std::atomic<int> tasks_ran{0};
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(rt.spawn([gate, &tasks_ran] {
      gate->enter();
      ++tasks_ran;
    }, {}, Lane(i % 5)));
  }
  ASSERT_TRUE(gate->wait_inside(4 + 2));
  EXPECT_TRUE(vedur::test::eventually([&] { return rt.blocking_load().running == 4 && rt.workers_load().running == 2; }));
  EXPECT_EQ(rt.blocking_load().threads, 4u);
  EXPECT_EQ(rt.blocking_load().queued, size_t{kJobs - 4});
  EXPECT_EQ(rt.workers_load().threads, 2u);
  EXPECT_EQ(rt.workers_load().queued, size_t{kJobs - 2});
  EXPECT_EQ(running_threads(), before + rt.threads_most());
  gate->open();
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(*jobs[i].get(), i);
  EXPECT_TRUE(vedur::test::eventually([&] { return tasks_ran.load() == kJobs; }));
  EXPECT_TRUE(rt.shutdown(vedur::test::kPatience));
}

// A free thread takes the next job of the lane that runs the fewest: a lane's one job goes
// before the backlog of lanes that run more, and no lane runs more than half the threads.
TEST(Runtime, ALanesBacklogNeverStandsBeforeAnotherLanesJob) {
  Runtime rt(1, 4);
  auto held = std::make_shared<Gate>();
  OpenOnExit release_held(*held);
  auto freed = std::make_shared<Gate>();
  OpenOnExit release_freed(*freed);
  std::atomic<int> backlog_started{0};
  // Lane 1 asks for 50; it may run 2 of them at once. Lane 2 holds the other two threads.
  for (int i = 0; i < 50; ++i) {
    (void)rt.spawn_blocking([held, &backlog_started] {
      ++backlog_started;
      held->enter();
    }, Lane(1));
  }
  (void)rt.spawn_blocking([held] { held->enter(); }, Lane(2));
  auto frees_one = rt.spawn_blocking([freed] { freed->enter(); }, Lane(2));
  ASSERT_TRUE(held->wait_inside(3));
  ASSERT_TRUE(freed->wait_inside(1));
  EXPECT_EQ(backlog_started.load(), 2) << "a lane runs half the threads at most";
  EXPECT_EQ(rt.blocking_load().running, 4u);
  // Every thread is busy; lane 3's one job waits for the first to come free and then goes
  // before lane 1's 48.
  auto one = rt.spawn_blocking([] { return 3; }, Lane(3));
  EXPECT_FALSE(one.ready());
  freed->open();
  ASSERT_TRUE(frees_one.get());
  auto got = one.get_until(in(vedur::test::kPatience));
  ASSERT_TRUE(got) << "the lone job waited behind another lane's backlog";
  EXPECT_EQ(**got, 3);
  EXPECT_EQ(backlog_started.load(), 2);
  held->open();
  EXPECT_TRUE(vedur::test::eventually([&] { return backlog_started.load() == 50; }));
  EXPECT_TRUE(rt.shutdown(vedur::test::kPatience));
}

// Lanes with backlogs take turns, one job each, in the order they came.
TEST(Runtime, LanesWithBacklogsTakeTurns) {
  for (const bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking pool" : "workers");
    Runtime rt(1, 1);
    auto gate = std::make_shared<Gate>();
    OpenOnExit release(*gate);
    auto push = [&](std::function<void()> job, Lane lane) {
      if (blocking) {
        ASSERT_TRUE(rt.run_blocking(std::move(job), {}, lane));
      } else {
        ASSERT_TRUE(rt.spawn(std::move(job), {}, lane));
      }
    };
    push([gate] { gate->enter(); }, kProgramLane);  // holds the one thread while the lanes fill
    ASSERT_TRUE(gate->wait_inside(1));
    std::mutex m;
    std::string order;
    for (const char lane : {'a', 'b', 'c'}) {
      for (int i = 0; i < (lane == 'c' ? 1 : 4); ++i) {
        push([&m, &order, lane] {
          std::lock_guard lock(m);
          order += lane;
        }, Lane(lane));
      }
    }
    gate->open();
    EXPECT_TRUE(vedur::test::eventually([&] {
      std::lock_guard lock(m);
      return order.size() == 9;
    }));
    std::lock_guard lock(m);
    EXPECT_EQ(order, "abcababab");
    EXPECT_TRUE(rt.shutdown(vedur::test::kPatience));
  }
}

// A lane that had nothing queued or running goes before the lanes that have had a turn, so a
// caller's one call waits for no round of other callers' backlogs (only for lanes that, like
// it, wait for their first turn).
TEST(Runtime, ALaneThatHadNothingToDoGoesBeforeThoseThatHadATurn) {
  Runtime rt(1, 1);
  auto gate = std::make_shared<Gate>();
  OpenOnExit release(*gate);
  ASSERT_TRUE(rt.run_blocking([gate] { gate->enter(); }, {}, kProgramLane));  // holds the one thread
  ASSERT_TRUE(gate->wait_inside(1));
  std::mutex m;
  std::string order;
  auto job = [&m, &order](char lane) {
    return [&m, &order, lane] {
      std::lock_guard lock(m);
      order += lane;
    };
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rt.run_blocking(job('a'), {}, Lane('a')));
  // Lane c's one job comes while lane b's first job runs: lane a has had its turn by then.
  ASSERT_TRUE(rt.run_blocking([&] {
    job('b')();
    ASSERT_TRUE(rt.run_blocking(job('c'), {}, Lane('c')));
  }, {}, Lane('b')));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(rt.run_blocking(job('b'), {}, Lane('b')));
  gate->open();
  EXPECT_TRUE(vedur::test::eventually([&] {
    std::lock_guard lock(m);
    return order.size() == 7;
  }));
  std::lock_guard lock(m);
  EXPECT_EQ(order, "abcabab");
  EXPECT_TRUE(rt.shutdown(vedur::test::kPatience));
}

// Callers that sent one call each and went (before their calls were queued, or while they
// waited) come before another caller's one call and a backlog: the calls of those still there
// run first, in their turns, and the calls of those gone still run, after them.
TEST(Runtime, LanesOfCallersThatWentGoAfterThoseStillThere) {
  for (const bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking pool" : "workers");
    Runtime rt(1, 1);
    auto gate = std::make_shared<Gate>();
    OpenOnExit release(*gate);
    std::mutex m;
    std::string order;
    std::atomic<bool> went_later{false};
    auto push = [&](char lane, std::function<bool()> gone) {
      auto job = [&m, &order, lane] {
        std::lock_guard lock(m);
        order += lane;
      };
      if (blocking) {
        ASSERT_TRUE(rt.run_blocking(job, {}, Lane(lane), std::move(gone)));
      } else {
        ASSERT_TRUE(rt.spawn(job, {}, Lane(lane), std::move(gone)));
      }
    };
    const auto holder = [gate] { gate->enter(); };
    ASSERT_TRUE(blocking ? rt.run_blocking(holder) : rt.spawn(holder));  // holds the one thread
    ASSERT_TRUE(gate->wait_inside(1));
    push('x', [] { return true; });                            // gone before its call was queued
    push('y', [&went_later] { return went_later.load(); });  // goes while its call waits
    push('z', [] { return true; });
    push('w', [&went_later] { return went_later.load(); });
    for (int i = 0; i < 2; ++i) push('a', [] { return false; });
    push('l', [] { return false; });
    push('p', {});  // tells nothing of its caller
    went_later = true;
    gate->open();
    EXPECT_TRUE(vedur::test::eventually([&] {
      std::lock_guard lock(m);
      return order.size() == 8;
    }));
    std::lock_guard lock(m);
    EXPECT_EQ(order.substr(0, 4), "alpa") << order;
    std::string gone = order.substr(4);
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(gone, "wxyz") << order;
    EXPECT_TRUE(rt.shutdown(vedur::test::kPatience));
  }
}

TEST(Runtime, BlockingPoolStartsAThreadForEveryJobThatFindsNoFreeOne) {
  Runtime rt(1, 16);
  ASSERT_TRUE(rt.spawn_blocking([] {}).get());  // one thread, now free
  auto gate = std::make_shared<Gate>();
  OpenOnExit release(*gate);
  auto long_a = rt.spawn_blocking([gate] { gate->enter(); });
  auto long_b = rt.spawn_blocking([gate] { gate->enter(); });
  auto short_job = rt.spawn_blocking([] { return 5; });
  auto got = short_job.get_until(in(vedur::test::kPatience));
  ASSERT_TRUE(got) << "a short job waited behind long ones";
  EXPECT_EQ(**got, 5);
  EXPECT_TRUE(gate->wait_inside(2));
  gate->open();
  EXPECT_TRUE(long_a.get());
  EXPECT_TRUE(long_b.get());
  EXPECT_TRUE(rt.shutdown(vedur::test::kPatience));
}

// Round after round of more jobs than threads, and tasks that wait on the blocking pool's jobs:
// the workers stay as many as they were started and the blocking pool at its most.
TEST(Runtime, WaitsAndBacklogsStartNoMoreThreads) {
  const size_t before = vedur::test::threads_at_rest();
  Runtime rt(2, 8);
  EXPECT_EQ(running_threads(), before + 2);
  for (int round = 0; round < 3; ++round) {
    auto gate = std::make_shared<Gate>();
    OpenOnExit release(*gate);
    std::vector<Future<Result<void>>> jobs;
    for (int i = 0; i < 20; ++i) jobs.push_back(rt.spawn_blocking([gate] { gate->enter(); }, Lane(i)));
    // Two tasks wait on the workers for jobs of their own behind those.
    Future<int> waited[2];
    for (auto& done : waited) {
      ASSERT_TRUE(rt.spawn([&rt, done]() mutable { done.set(*rt.spawn_blocking([] { return 1; }).get()); }));
    }
    ASSERT_TRUE(gate->wait_inside(8));
    EXPECT_EQ(running_threads(), before + 2 + 8) << "round " << round;
    gate->open();
    for (auto& job : jobs) EXPECT_TRUE(job.get());
    for (auto& done : waited) EXPECT_EQ(done.get_until(in(vedur::test::kPatience)), 1);
    EXPECT_LE(running_threads(), before + 2 + 8);
  }
  EXPECT_TRUE(rt.shutdown(vedur::test::kPatience));
}

TEST(Runtime, AJobWhoseThreadCannotStartFailsWithAnAnswer) {
  Runtime rt(1, 4);
  {
    RefuseThreads refuse("vedur-blocking");
    auto r = rt.spawn_blocking([] { return 1; }).get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "blocking task failed: no thread could start for it: " + kRefused);

    // Inside a task, the task goes on with the failure as its answer.
    Future<std::string> seen;
    ASSERT_TRUE(rt.spawn([&rt, seen]() mutable {
      auto inner = rt.spawn_blocking([] { return 2; }).get();
      seen.set(inner ? "ran" : inner.error());
    }));
    EXPECT_EQ(seen.get_until(in(vedur::test::kPatience)), "blocking task failed: no thread could start for it: " + kRefused);
  }
  EXPECT_EQ(*rt.spawn_blocking([] { return 3; }).get(), 3) << "the pool starts threads again";

  // A runtime none of whose workers could start refuses tasks instead of queueing them for
  // nobody, and starts a worker once the system allows.
  std::optional<Runtime> none;
  {
    RefuseThreads refuse("vedur-worker");
    none.emplace(2, 1);
    auto refused = none->spawn([] {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "no thread could start for it: " + kRefused);
  }
  Future<int> ran;
  ASSERT_TRUE(none->spawn([ran]() mutable { ran.set(4); }));
  EXPECT_EQ(ran.get_until(in(vedur::test::kPatience)), 4);
  EXPECT_TRUE(none->shutdown(vedur::test::kPatience));
  EXPECT_TRUE(rt.shutdown(vedur::test::kPatience));
}

TEST(Runtime, ShutdownTellsTheOwnersOfWorkItDrops) {
  Runtime rt(1, 1);
  auto gate = std::make_shared<Gate>();
  OpenOnExit release(*gate);
  ASSERT_TRUE(rt.spawn([gate] { gate->enter(); }));  // holds the only worker
  ASSERT_TRUE(gate->wait_inside(1));
  bool dropped = false;
  ASSERT_TRUE(rt.spawn([] { ADD_FAILURE() << "ran after shutdown"; }, [&dropped] { dropped = true; }));
  EXPECT_FALSE(rt.shutdown(50ms));
  EXPECT_TRUE(dropped) << "told during the shutdown, on the thread that shut down";
  EXPECT_FALSE(rt.spawn([] {}));
  auto late = rt.spawn_blocking([] { return 1; }).get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "blocking task failed: the async runtime has shut down");
}

TEST(Runtime, AThreadLeftRunningByABoundedShutdownOutlivesItsRuntime) {
  const size_t before = vedur::test::threads_at_rest();
  auto gate = std::make_shared<Gate>();
  Future<Result<int>> job;
  {
    OpenOnExit release(*gate);
    Runtime rt(1, 2);
    job = rt.spawn_blocking([gate] {
      gate->enter();
      return 9;
    });
    ASSERT_TRUE(gate->wait_inside(1));
    EXPECT_FALSE(rt.shutdown(20ms));
  }  // the runtime is gone while its blocking thread still runs the job; then the gate opens
  EXPECT_EQ(*job.get(), 9);
  // The thread goes back to its pool, finds it stopped and ends.
  EXPECT_TRUE(threads_fall_to(before));
}

TEST(Runtime, ShutdownDropsQueuedWorkAtOnceAndWaitsOnlyForWhatRuns) {
  Runtime rt(1, 1);
  auto gate = std::make_shared<Gate>();
  OpenOnExit release(*gate);
  ASSERT_TRUE(rt.spawn([gate] { gate->enter(); }));  // holds the only worker
  ASSERT_TRUE(gate->wait_inside(1));
  std::atomic<int> dropped{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(rt.spawn([] { ADD_FAILURE() << "queued work ran during the shutdown"; }, [&dropped] { ++dropped; }));
  }
  // The shutdown waits (with a generous bound) for the running task; the queued ones are
  // dropped before that wait, not when the bound passes or after the running task.
  std::atomic<bool> finished{false};
  std::thread stopper([&] {
    EXPECT_TRUE(rt.shutdown(kPatienceForShutdown));
    finished = true;
  });
  EXPECT_TRUE(vedur::test::eventually([&] { return dropped.load() == 3; }));
  EXPECT_FALSE(finished.load()) << "the running task still holds the worker";
  gate->open();
  stopper.join();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(dropped.load(), 3);
}

TEST(Runtime, ABlockingJobQueuedAtShutdownFailsItsWaiterAtOnce) {
  Runtime rt(1, 1);
  auto gate = std::make_shared<Gate>();
  OpenOnExit release(*gate);
  auto running = rt.spawn_blocking([gate] { gate->enter(); });  // holds the only blocking thread
  ASSERT_TRUE(gate->wait_inside(1));
  auto queued = rt.spawn_blocking([] { return 1; });
  vedur::test::JoinedThread stopper([&] { (void)rt.shutdown(kPatienceForShutdown); }, [gate] { gate->open(); });
  auto got = queued.get_until(in(vedur::test::kPatience));
  ASSERT_TRUE(got) << "the waiter was left waiting";
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), "blocking task failed: the runtime shut down before it ran");
  gate->open();
  stopper.join();
  EXPECT_TRUE(running.get());
}

// Calls of a group held (from its application's exit's request until the exit goes ahead or is
// kept from it) wait however free the threads are, calls of the group queued meanwhile too,
// while other jobs run on: another group's calls, the program's own work, and what a call of
// the group hands on in its lane. Let go, each runs in its lane's order.
TEST(Runtime, CallsHeldWaitWhileOtherJobsRunAndGoOnWhenLetGo) {
  for (const auto pool : {Runtime::PoolKind::Workers, Runtime::PoolKind::Blocking}) {
    SCOPED_TRACE(pool == Runtime::PoolKind::Workers ? "workers" : "blocking pool");
    Runtime rt(2, 2);
    auto load = [&] { return pool == Runtime::PoolKind::Workers ? rt.workers_load() : rt.blocking_load(); };
    auto calls = std::make_shared<CallGroup>();
    auto others = std::make_shared<CallGroup>();
    auto gate = std::make_shared<Gate>();
    OpenOnExit release(*gate);
    std::mutex m;
    std::string order;
    auto note = [&m, &order](char c) {
      return [&m, &order, c] {
        std::lock_guard lock(m);
        order += c;
      };
    };
    auto refused = [](const std::string& why) { ADD_FAILURE() << "refused: " << why; };
    auto job = [&](std::function<void()> f, Lane lane) {
      return pool == Runtime::PoolKind::Workers ? rt.spawn(std::move(f), {}, lane) : rt.run_blocking(std::move(f), {}, lane);
    };
    // Lane 5 runs one job at a time: its running call keeps its two later calls waiting.
    ASSERT_TRUE(rt.queue_call(pool, [gate] { gate->enter(); }, calls, refused, {}, 5));
    ASSERT_TRUE(gate->wait_inside(1));
    ASSERT_TRUE(rt.queue_call(pool, note('a'), calls, refused, {}, 5));
    ASSERT_TRUE(rt.queue_call(pool, note('b'), calls, refused, {}, 5));
    calls->hold();
    ASSERT_TRUE(rt.queue_call(pool, note('c'), calls, refused, {}, 6));  // a thread is free, and still it waits
    ASSERT_TRUE(job(note('j'), 5));                                      // handed on by lane 5's running call
    ASSERT_TRUE(job(note('k'), kProgramLane));
    ASSERT_TRUE(rt.queue_call(pool, note('o'), others, refused, {}, 7));
    gate->open();
    EXPECT_TRUE(vedur::test::eventually([&] {
      std::lock_guard lock(m);
      return order.size() == 3;
    }));
    EXPECT_TRUE(vedur::test::eventually([&] { return load().running == 0; }));
    {
      std::lock_guard lock(m);
      std::string ran = order;
      std::sort(ran.begin(), ran.end());
      EXPECT_EQ(ran, "jko") << "no call of the group held started";
    }
    EXPECT_EQ(load().queued, 3u) << "the calls held are still queued";
    calls->release();
    EXPECT_TRUE(vedur::test::eventually([&] {
      std::lock_guard lock(m);
      return order.size() == 6;
    }));
    std::lock_guard lock(m);
    EXPECT_LT(order.find('a'), order.find('b')) << order;
    EXPECT_NE(order.find('c'), std::string::npos) << order;
  }
}

// Closing a group gives up at once every call of it that no thread has taken (held or waiting),
// each owner told the text on the closing thread, and refuses its later calls with it; the call
// of it running ends as it would, and other jobs, another group's calls among them, still run.
TEST(Runtime, CallsOfAGroupClosedNeverRunTheirOwnersToldWhyAtOnce) {
  const std::string kWhy = "the application is shutting down";
  struct Row {
    const char* name;
    Runtime::PoolKind pool;
    bool held_first;  // the calls were held before they were closed (an exit's request)
  };
  for (const Row& row : {Row{"workers", Runtime::PoolKind::Workers, false},
                         Row{"workers, held first", Runtime::PoolKind::Workers, true},
                         Row{"blocking pool", Runtime::PoolKind::Blocking, false},
                         Row{"blocking pool, held first", Runtime::PoolKind::Blocking, true}}) {
    SCOPED_TRACE(row.name);
    Runtime rt(1, 1);
    auto calls = std::make_shared<CallGroup>();
    auto others = std::make_shared<CallGroup>();
    auto gate = std::make_shared<Gate>();
    OpenOnExit release(*gate);
    std::atomic<bool> finished{false};
    auto never_refused = [](const std::string& why) { ADD_FAILURE() << "refused: " << why; };
    ASSERT_TRUE(rt.queue_call(row.pool, [gate, &finished] { gate->enter(); finished = true; }, calls,
                              never_refused, {}, 5));
    ASSERT_TRUE(gate->wait_inside(1));
    std::mutex m;
    std::vector<std::pair<std::string, std::thread::id>> told;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(rt.queue_call(
          row.pool, [] { ADD_FAILURE() << "a call given up ran"; }, calls,
          [&](const std::string& why) {
            std::lock_guard lock(m);
            told.emplace_back(why, std::this_thread::get_id());
          },
          [] { ADD_FAILURE() << "dropped instead of refused"; }, Lane(6 + i)));
    }
    std::atomic<bool> other_ran{false};
    ASSERT_TRUE(rt.queue_call(row.pool, [&] { other_ran = true; }, others, never_refused, {}, 6));
    if (row.held_first) calls->hold();
    EXPECT_EQ(calls->close(kWhy), 3u);
    {
      std::lock_guard lock(m);
      ASSERT_EQ(told.size(), 3u) << "told before close returned";
      for (const auto& [why, on] : told) {
        EXPECT_EQ(why, kWhy);
        EXPECT_EQ(on, std::this_thread::get_id());
      }
    }
    const Status late =
        rt.queue_call(row.pool, [] { ADD_FAILURE() << "a call queued after the close ran"; }, calls, never_refused, {}, 7);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), kWhy);
    // The program's own work goes on, and so do the call that was running and the other group's.
    std::atomic<bool> job_ran{false};
    ASSERT_TRUE(row.pool == Runtime::PoolKind::Workers ? rt.spawn([&] { job_ran = true; })
                                                       : rt.run_blocking([&] { job_ran = true; }));
    gate->open();
    EXPECT_TRUE(vedur::test::eventually([&] { return finished.load() && job_ran.load() && other_ran.load(); }));
    EXPECT_TRUE(rt.shutdown(vedur::test::kPatience));
  }
}

// A shutdown drops the calls held as it drops every other job that waits.
TEST(Runtime, CallsHeldAtShutdownAreDropped) {
  Runtime rt(1, 1);
  auto calls = std::make_shared<CallGroup>();
  calls->hold();
  bool dropped = false;
  ASSERT_TRUE(rt.queue_call(
      Runtime::PoolKind::Blocking, [] { ADD_FAILURE() << "ran after shutdown"; }, calls,
      [](const std::string& why) { ADD_FAILURE() << "refused: " << why; }, [&dropped] { dropped = true; }, 5));
  EXPECT_TRUE(rt.shutdown(vedur::test::kPatience));
  EXPECT_TRUE(dropped);
  EXPECT_EQ(calls->close("closed"), 0u) << "nothing is left to give up";
}

// Calls held while the blocking pool had no thread, let go when none can start: each is
// answered why, not left waiting for a thread that never comes.
TEST(Runtime, CallsLetGoWhenNoThreadCanStartAreAnsweredWhy) {
  Runtime rt(1, 1);
  auto calls = std::make_shared<CallGroup>();
  calls->hold();
  Future<std::string> told;
  ASSERT_TRUE(rt.queue_call(
      Runtime::PoolKind::Blocking, [] { ADD_FAILURE() << "ran without a thread"; }, calls,
      [told](const std::string& why) mutable { told.set(why); }, {}, 5));
  {
    RefuseThreads refuse(std::string(Runtime::kBlockingThreadName));
    calls->release();
  }
  EXPECT_EQ(told.get_until(in(vedur::test::kPatience)), "no thread could start for it: " + kRefused);
  EXPECT_EQ(rt.blocking_load().queued, 0u);
  EXPECT_TRUE(rt.shutdown(vedur::test::kPatience));
}
