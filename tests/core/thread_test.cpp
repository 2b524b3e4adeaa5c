#include "core/thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/panic.h"
#include "support/wait.h"

using namespace vedur::core;
using namespace std::chrono_literals;

namespace {
std::atomic<int> g_hook_calls{0};
std::string g_hook_message;
void counting_hook(const std::string* message, const SourceLocation&) {
  g_hook_message = message ? *message : "<none>";
  ++g_hook_calls;
}
}  // namespace

TEST(Thread, LongNamesAreCutAndTheThreadStillRuns) {
  std::string seen;
  auto t = Thread::spawn("a-very-long-thread-name", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen = buf;
  });
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->join());
  EXPECT_EQ(seen, "a-very-long-thr");
}

TEST(Thread, BodyFailureIsReportedOnceAndReturnedByJoin) {
  set_panic_hook(counting_hook);
  g_hook_calls = 0;
  auto t = Thread::spawn("fails", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(t);
  auto r = t->join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "boom");
  EXPECT_EQ(g_hook_calls.load(), 1);

  g_hook_calls = 0;
  auto p = Thread::spawn("panics", [] { panic("explicit"); });
  auto rp = p->join();
  EXPECT_EQ(rp.error(), "explicit");
  EXPECT_EQ(g_hook_calls.load(), 1) << "a panic is reported where it is raised, not again";
  set_panic_hook(nullptr);
}

TEST(Thread, JoinUntilIsBoundedAndDestroyingARunningThreadDetaches) {
  auto stop = make_stop_flag();
  auto t = Thread::spawn(
      "waits", [stop] {
        while (!stop_requested(stop)) std::this_thread::sleep_for(1ms);
      },
      {.stack_size = 0, .stop = stop});
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->join_until(std::chrono::steady_clock::now() + 20ms));
  EXPECT_TRUE(t->joinable());
  {
    Thread moved = std::move(*t);  // destroyed while running: must not terminate
  }
  request_stop(stop);
}

TEST(Thread, ShutdownRaisesStopFlagsAndWaits) {
  auto stop = make_stop_flag();
  std::atomic<bool> ended{false};
  auto t = Thread::spawn(
      "worker", [stop, &ended] {
        while (!stop_requested(stop)) std::this_thread::sleep_for(1ms);
        ended = true;
      },
      {.stack_size = 0, .stop = stop});
  ASSERT_TRUE(t);
  t->detach();
  EXPECT_EQ(shutdown_threads(vedur::test::kPatience), 0u);
  EXPECT_TRUE(ended.load());
}

// A thread whose part at the exit is to end the process itself (the exit's watchdog) outlives
// the exit's stop of the threads: its flag stays down, it is not waited for, and it is not named
// among the threads left running; a worker beside it is stopped and waited for as ever.
TEST(Thread, AThreadOutsideTheShutdownIsNeitherStoppedNorWaitedFor) {
  auto outside_stop = make_stop_flag();
  auto release = make_stop_flag();
  auto outside = Thread::spawn(
      "ends-process", [release] {
        while (!stop_requested(release)) std::this_thread::sleep_for(1ms);
      },
      {.stop = outside_stop, .outside_shutdown = true});
  ASSERT_TRUE(outside);
  auto worker_stop = make_stop_flag();
  auto worker = Thread::spawn(
      "worker", [worker_stop] {
        while (!stop_requested(worker_stop)) std::this_thread::sleep_for(1ms);
      },
      {.stop = worker_stop});
  ASSERT_TRUE(worker);
  EXPECT_EQ(shutdown_threads(vedur::test::kPatience), 0u);
  EXPECT_TRUE(worker->finished());
  EXPECT_FALSE(stop_requested(outside_stop));
  EXPECT_FALSE(outside->finished());
  for (const auto& t : running_thread_activities()) EXPECT_NE(t.name, "ends-process");
  const auto names = running_thread_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "ends-process"), names.end()) << "it still runs";
  request_stop(release);
  EXPECT_TRUE(outside->join());
}

TEST(Thread, TheThreadsStillRunningAreNamedButNotTheCaller) {
  auto release = make_stop_flag();
  auto outer = Thread::spawn("names-outer", [release] {
    auto inner = Thread::spawn("names-inner", [release] {
      while (!stop_requested(release)) std::this_thread::sleep_for(1ms);
    });
    if (!inner) return;
    inner->detach();
    // Asked from a thread of the registry: the others, without itself.
    const auto names = running_thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "names-inner"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "names-outer"), names.end());
  });
  ASSERT_TRUE(outer);
  ASSERT_TRUE(outer->join());
  request_stop(release);
  EXPECT_TRUE(vedur::test::eventually([] {
    const auto names = running_thread_names();
    return std::find(names.begin(), names.end(), "names-inner") == names.end();
  })) << "a thread that ended is no longer named";
}

// What a thread says it does is listed with it while it does it; an inner activity gives way to
// the outer one again when it ends, and a thread that said nothing lists none.
TEST(Thread, AThreadIsListedWithWhatItDoes) {
  auto step = std::make_shared<std::atomic<int>>(0);
  auto go_on = std::make_shared<std::atomic<int>>(0);
  auto doing = [](const char* name) {
    for (const auto& t : running_thread_activities()) {
      if (t.name == name) return std::optional<std::string>(t.activity);
    }
    return std::optional<std::string>();
  };
  auto t = Thread::spawn("activity-test", [step, go_on] {
    auto wait_for = [&](int n) {
      while (go_on->load() < n) std::this_thread::sleep_for(1ms);
    };
    step->store(1);
    wait_for(1);
    {
      const ThreadActivity outer("command", "read_local_clip");
      step->store(2);
      wait_for(2);
      {
        const ThreadActivity inner("a clip read");
        step->store(3);
        wait_for(3);
      }
      step->store(4);
      wait_for(4);
    }
    step->store(5);
    wait_for(5);
  });
  ASSERT_TRUE(t);
  const std::optional<std::string> expected[] = {"", "command read_local_clip", "a clip read",
                                                 "command read_local_clip", ""};
  for (int n = 1; n <= 5; ++n) {
    ASSERT_TRUE(vedur::test::eventually([&] { return step->load() == n; }));
    EXPECT_EQ(doing("activity-test"), expected[n - 1]) << "step " << n;
    go_on->store(n);
  }
  ASSERT_TRUE(t->join());
  // On a thread the registry does not know, an activity is kept nowhere.
  const ThreadActivity here("not listed");
  EXPECT_EQ(doing("activity-test"), std::nullopt);
}

TEST(Thread, ThreadsInWordsCountAlikeOnesOnce) {
  const struct {
    std::vector<RunningThread> threads;
    const char* text;
  } rows[] = {
      {{}, ""},
      {{{"replay-video", ""}}, "replay-video"},
      {{{"vedur-blocking", "command read_local_clip"}}, "vedur-blocking (command read_local_clip)"},
      {{{"vedur-blocking", "command read_local_clip"},
        {"replay-video", ""},
        {"vedur-blocking", "command read_local_clip"},
        {"vedur-blocking", "command trim_clip"},
        {"vedur-blocking", ""},
        {"vedur-blocking", "command read_local_clip"},
        {"replay-video", ""}},
       "vedur-blocking (command read_local_clip) \u00d73, replay-video \u00d72, vedur-blocking (command trim_clip), "
       "vedur-blocking"},
  };
  for (const auto& r : rows) EXPECT_EQ(threads_text(r.threads), r.text);
}

TEST(Thread, StackSizeIsHonoured) {
  size_t got = 0;
  auto t = Thread::spawn(
      "big-stack", [&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &got);
        pthread_attr_destroy(&attr);
      },
      {.stack_size = 8u << 20, .stop = nullptr});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->join());
  EXPECT_GE(got, 8u << 20);
}

TEST(Thread, TheStackSettingTakesOnlyADecimalCountWithinItsBounds) {
  const struct {
    const char* text;
    std::optional<size_t> size;
  } cases[] = {
      {"1048576", size_t{1} << 20},          {"2097152", size_t{2} << 20},
      {"1073741824", size_t{1} << 30},       {"1048575", std::nullopt},
      {"1073741825", std::nullopt},          {"1", std::nullopt},
      {"65536", std::nullopt},               {"0", std::nullopt},
      {"-1", std::nullopt},                  {"+2097152", std::nullopt},
      {" 2097152", std::nullopt},            {"2097152 ", std::nullopt},
      {"0x200000", std::nullopt},            {"8M", std::nullopt},
      {"", std::nullopt},                    {"1000000000000000", std::nullopt},
      // Wraps to 2097152 in 64 bits: refused, not wrapped.
      {"18446744073711648768", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_thread_stack_setting(c.text);
    if (c.size) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.size);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().rfind("VEDUR_THREAD_STACK: \"" + std::string(c.text) + "\" is not a stack size", 0), 0u)
          << got.error();
    }
  }
}

TEST(Thread, ShutdownWakesABodyThatWaitsOnSomethingElseThanItsFlag) {
  struct Queue {
    std::mutex mutex;
    std::condition_variable cv;
    bool quit = false;
  };
  auto queue = std::make_shared<Queue>();
  auto stop = make_stop_flag();
  std::atomic<int> wakes{0};
  auto t = Thread::spawn(
      "waits-on-queue",
      [queue] {
        std::unique_lock lock(queue->mutex);
        queue->cv.wait(lock, [&] { return queue->quit; });
      },
      {.stack_size = 0, .stop = stop, .wake = [queue, &wakes] {
         ++wakes;
         {
           std::lock_guard lock(queue->mutex);
           queue->quit = true;
         }
         queue->cv.notify_all();
       }});
  ASSERT_TRUE(t);
  EXPECT_EQ(shutdown_threads(120s), 0u);
  EXPECT_TRUE(stop_requested(stop));
  ASSERT_TRUE(t->join());
  EXPECT_EQ(shutdown_threads(120s), 0u);
  EXPECT_EQ(wakes.load(), 1) << "woken once, however often the threads are stopped";
}
