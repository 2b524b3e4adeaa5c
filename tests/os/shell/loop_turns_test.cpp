#include "os/shell/headless/loop_turns.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/joined_thread.h"
#include "support/wait.h"

using vedur::os::shell::headless::LoopTurns;

namespace {

// An event loop the test runs by hand: what is posted waits in order until the test runs it, and
// once it has ended it takes nothing more and drops what it holds (as the headless loop does,
// or, with `calls_dropped` false, lets it go without a word, as a loop that only destroys it).
struct HandLoop {
  struct Posted {
    std::function<void()> run;
    std::function<void()> dropped;
  };
  std::deque<Posted> queue;
  bool ended = false;

  LoopTurns::Post post() {
    return [this](std::function<void()> run, std::function<void()> dropped) {
      if (ended) return false;
      queue.push_back({std::move(run), std::move(dropped)});
      return true;
    };
  }
  // Runs the first job queued; false when none is.
  bool run_one() {
    if (queue.empty()) return false;
    Posted p = std::move(queue.front());
    queue.pop_front();
    p.run();
    return true;
  }
  void end(bool calls_dropped = true) {
    ended = true;
    std::deque<Posted> left = std::move(queue);
    for (auto& p : left) {
      if (calls_dropped && p.dropped) p.dropped();
    }
  }
};

// Jobs that write what became of them into `log`: "a1" ran, "a1!" was dropped.
struct Jobs {
  std::vector<std::string> log;
  void post(LoopTurns& turns, char connection, int n) {
    const std::string name = std::string(1, connection) + std::to_string(n);
    turns.post(static_cast<uint64_t>(connection), [this, name] { log.push_back(name); },
               [this, name] { log.push_back(name + "!"); });
  }
};

}  // namespace

// A connection has one job in the loop at a time: a flood's next job is posted once the one
// before has run, behind another connection's job posted meanwhile, so that job waits for one
// job of the flood, not for the flood.
TEST(LoopTurns, AFloodHasOneJobInTheLoopAndAnotherConnectionsJobGoesNext) {
  HandLoop loop;
  auto turns = LoopTurns::make(loop.post());
  Jobs jobs;
  for (int i = 1; i <= 100; ++i) jobs.post(*turns, 'a', i);
  EXPECT_EQ(loop.queue.size(), 1u) << "the flood has one job in the loop";
  EXPECT_EQ(turns->waiting(), 99u);
  jobs.post(*turns, 'b', 1);
  EXPECT_EQ(loop.queue.size(), 2u) << "another connection's job goes to the loop at once";
  jobs.post(*turns, 'b', 2);
  EXPECT_EQ(loop.queue.size(), 2u);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(loop.run_one());
  EXPECT_EQ(jobs.log, (std::vector<std::string>{"a1", "b1", "a2", "b2", "a3"}));
  while (loop.run_one()) {
  }
  ASSERT_EQ(jobs.log.size(), 102u) << "every job ran";
  for (int i = 4; i <= 100; ++i) EXPECT_EQ(jobs.log[static_cast<size_t>(i + 1)], "a" + std::to_string(i));
  EXPECT_EQ(turns->waiting(), 0u);
}

// When the loop ends, every job is dropped once and none runs after: those it held, those still
// waiting for their turn, and those posted later; also when the loop lets its jobs go without
// dropping them.
TEST(LoopTurns, AtTheLoopsEndEveryJobNotRunIsDroppedOnce) {
  for (bool calls_dropped : {true, false}) {
    SCOPED_TRACE(calls_dropped ? "the loop drops what it held" : "the loop lets go of what it held");
    HandLoop loop;
    auto turns = LoopTurns::make(loop.post());
    Jobs jobs;
    for (int i = 1; i <= 3; ++i) jobs.post(*turns, 'a', i);
    jobs.post(*turns, 'b', 1);
    ASSERT_TRUE(loop.run_one());
    loop.end(calls_dropped);
    jobs.post(*turns, 'c', 1);
    std::vector<std::string> want = {"a1", "b1!", "a2!", "a3!", "c1!"};
    if (!calls_dropped) want = {"a1", "a3!", "c1!"};  // a2 and b1 went with the loop, unanswered
    EXPECT_EQ(jobs.log, want);
    EXPECT_EQ(turns->waiting(), 0u);
  }
}

// Jobs posted from several threads while the loop runs on another: each runs once, each
// connection's in the order it posted them.
TEST(LoopTurns, JobsPostedFromManyThreadsRunOnceInTheirConnectionsOrder) {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  bool ended = false;
  auto turns = LoopTurns::make([&](std::function<void()> run, std::function<void()>) {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(run));
    cv.notify_all();
    return true;
  });
  constexpr int kThreads = 4, kJobs = 2000;
  std::vector<std::vector<int>> ran(kThreads);  // touched on the loop thread alone
  vedur::test::JoinedThread loop(
      [&] {
        std::unique_lock lock(mutex);
        for (;;) {
          cv.wait(lock, [&] { return ended || !queue.empty(); });
          if (queue.empty()) return;
          auto job = std::move(queue.front());
          queue.pop_front();
          lock.unlock();
          job();
          job = nullptr;  // its turn ends here, outside the loop's lock
          lock.lock();
        }
      },
      [&] {
        std::lock_guard lock(mutex);
        ended = true;
        cv.notify_all();
      });
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kJobs; ++i) turns->post(static_cast<uint64_t>(t), [&ran, t, i] { ran[t].push_back(i); }, nullptr);
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_TRUE(vedur::test::eventually([&] {
    std::lock_guard lock(mutex);
    return queue.empty() && turns->waiting() == 0;
  }));
  {
    std::lock_guard lock(mutex);
    ended = true;
    cv.notify_all();
  }
  loop.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(ran[t].size(), static_cast<size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) ASSERT_EQ(ran[t][static_cast<size_t>(i)], i);
  }
}
