// The async runtime under waiting work: tasks that wait on slow blocking jobs hold neither a
// worker nor the blocking pool's free threads; jobs without a thread fail with an answer; a
// thread left running by a bounded shutdown outlives the runtime safely.

#include "core/runtime.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "support/gate.h"
#include "support/wait.h"
#include "support/joined_thread.h"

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

// A task on `rt` that waits on a blocking job held at the gate; `done` gets 1 after the gate.
void spawn_slow_task(Runtime& rt, const std::shared_ptr<Gate>& gate, Future<int> done) {
  ASSERT_TRUE(rt.spawn([&rt, gate, done]() mutable {
    done.set(*rt.spawn_blocking([gate] {
                 gate->enter();
                 return 1;
               }).get());
  }));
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

TEST(Runtime, TasksWaitingOnSlowBlockingWorkStallNoOtherTask) {
  Runtime rt(2, 16);  // as many workers as slow tasks
  auto gate = std::make_shared<Gate>();
  OpenOnExit release(*gate);
  Future<int> slow[2];
  for (auto& done : slow) spawn_slow_task(rt, gate, done);
  ASSERT_TRUE(gate->wait_inside(2)) << "both slow jobs run at once on the blocking pool";

  // While both wait: a task with quick blocking work of its own, and a task that never blocks.
  Future<int> quick, plain;
  ASSERT_TRUE(rt.spawn([&rt, quick]() mutable { quick.set(*rt.spawn_blocking([] { return 3; }).get()); }));
  ASSERT_TRUE(rt.spawn([plain]() mutable { plain.set(4); }));
  EXPECT_EQ(plain.get_until(in(vedur::test::kPatience)), 4);
  EXPECT_EQ(quick.get_until(in(vedur::test::kPatience)), 3);
  EXPECT_FALSE(slow[0].ready() || slow[1].ready());

  gate->open();
  for (auto& done : slow) EXPECT_EQ(done.get_until(in(vedur::test::kPatience)), 1);
  EXPECT_TRUE(rt.shutdown(vedur::test::kPatience));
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

TEST(Runtime, AStandInWorkerEndsOnceTheWaitIsOver) {
  Runtime rt(1, 16);
  const size_t one_worker = running_threads();
  for (int round = 0; round < 3; ++round) {
    auto gate = std::make_shared<Gate>();
    OpenOnExit release(*gate);
    Future<int> waited, other;
    spawn_slow_task(rt, gate, waited);
    ASSERT_TRUE(gate->wait_inside(1));
    ASSERT_TRUE(rt.spawn([other]() mutable { other.set(2); }));
    EXPECT_EQ(other.get_until(in(vedur::test::kPatience)), 2) << "round " << round;
    gate->open();
    EXPECT_EQ(waited.get_until(in(vedur::test::kPatience)), 1);
  }
  // Left: the worker and the blocking pool's one thread (free; it lingers a while).
  EXPECT_TRUE(threads_fall_to(one_worker + 1));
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
  EXPECT_EQ(late.error(), "blocking task failed: the runtime is shut down");
}

TEST(Runtime, AThreadLeftRunningByABoundedShutdownOutlivesItsRuntime) {
  const size_t before = running_threads();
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
