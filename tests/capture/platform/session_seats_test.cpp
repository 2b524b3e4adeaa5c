// The seats of a kind of session on their own: real threads, a slot of the test's own, bodies
// that run until their stop flag rises and then end only when the test lets them (their
// teardown), and answers counted one by one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture/platform/session_seats.h"
#include "core/runtime.h"
#include "core/slot.h"
#include "core/thread.h"
#include "support/gate.h"
#include "support/wait.h"

using namespace vedur;
using namespace vedur::capture::platform;
using namespace std::chrono_literals;

namespace {

constexpr size_t kSeatsUnderTest = 2;

// What the sessions' bodies did, and what each start was answered.
struct SeatLog {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> ran;  // the starts whose body ran, in order
  size_t alive = 0;
  size_t most_alive = 0;
  std::vector<int> answers;  // per start: how many times it was answered
  std::vector<std::optional<Status>> outcome;
  std::shared_ptr<test::Gate> teardown = std::make_shared<test::Gate>();

  explicit SeatLog(size_t starts) : answers(starts, 0), outcome(starts) {}

  void body(int id, const core::StopFlag& stop) {
    {
      std::lock_guard lock(mutex);
      ran.push_back(id);
      most_alive = std::max(most_alive, ++alive);
    }
    cv.notify_all();
    while (!core::stop_requested(stop)) std::this_thread::sleep_for(1ms);
    teardown->enter();
    {
      std::lock_guard lock(mutex);
      --alive;
    }
    cv.notify_all();
  }
  void answered(int id, Status s) {
    {
      std::lock_guard lock(mutex);
      ++answers[id];
      outcome[id] = std::move(s);
    }
    cv.notify_all();
  }
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, test::kPatience, [&] { return pred(); });
  }
  size_t unanswered() {
    return static_cast<size_t>(std::count(answers.begin(), answers.end(), 0));
  }
};

// A slot, its seats and the runtime held starts run on, as a kind of session has them.
struct SeatBench {
  core::Slot<std::optional<SessionHandle>> slot;
  core::Runtime runtime{2, 2};
  SeatedSessions seats{kSeatsUnderTest, slot};
  SeatLog log;
  std::vector<core::StopFlag> stops;

  explicit SeatBench(size_t starts) : log(starts), stops(starts) {}
  ~SeatBench() {
    log.teardown->open();
    if (auto h = seats.take()) {
      core::request_stop(h->stop);
      if (h->thread) (void)h->thread->join();
    }
    // The stopped sessions still ending hold their seats until their bodies return.
    EXPECT_TRUE(test::eventually([&] { return seats.seats_taken() == 0; }));
    runtime.shutdown(test::kPatience);
  }

  void start(int id) {
    SessionStart s;
    s.thread_name = "seat-test";
    s.stop = core::make_stop_flag();
    stops[id] = s.stop;
    s.body = [this, id, stop = s.stop] { log.body(id, stop); };
    s.answer = StartAnswer{[this, id](Status st) { log.answered(id, std::move(st)); }, &runtime};
    seats.start(std::move(s));
  }
  // The session in the slot: its stop flag, and whether its thread has started.
  std::optional<std::pair<core::StopFlag, bool>> in_slot() {
    return slot.with([](std::optional<SessionHandle>& h) -> std::optional<std::pair<core::StopFlag, bool>> {
      if (!h) return std::nullopt;
      return std::make_pair(h->stop, h->thread.has_value());
    });
  }
};

}  // namespace

// One caller starts a few hundred sessions in a row while the stopped ones are still ending:
// the first ones take the seats, every later one but the last is answered at once (a newer
// start stopped it) and never runs, and the last is held, unanswered and threadless, until a
// seat frees; then it runs. No more bodies ever run at once than there are seats.
TEST(SeatedSessions, AFloodOfStartsRunsNoMoreThreadsThanSeatsAndTheLastOneRuns) {
  constexpr int kStarts = 300;
  SeatBench b(kStarts);
  for (int i = 0; i < kStarts; ++i) b.start(i);

  ASSERT_TRUE(b.log.wait([&] { return b.log.unanswered() == 1 && b.log.ran.size() == kSeatsUnderTest; }))
      << b.log.unanswered() << " unanswered";
  {
    std::lock_guard lock(b.log.mutex);
    EXPECT_EQ(b.log.answers[kStarts - 1], 0) << "the last start is held until a seat frees";
    EXPECT_EQ(std::set<int>(b.log.ran.begin(), b.log.ran.end()), (std::set<int>{0, 1}))
        << "the starts given up never ran";
  }
  EXPECT_EQ(b.seats.seats_taken(), kSeatsUnderTest);
  EXPECT_EQ(b.seats.starts_held(), 1u);
  auto held = b.in_slot();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->first, b.stops[kStarts - 1]) << "the held start is the running session";
  EXPECT_FALSE(held->second) << "it holds no thread";

  b.log.teardown->open();
  ASSERT_TRUE(b.log.wait([&] { return b.log.unanswered() == 0 && b.log.ran.size() == 3; }));
  std::lock_guard lock(b.log.mutex);
  EXPECT_EQ(b.log.ran.back(), kStarts - 1);
  EXPECT_FALSE(core::stop_requested(b.stops[kStarts - 1])) << "the last session runs";
  EXPECT_LE(b.log.most_alive, kSeatsUnderTest);
  for (int i = 0; i < kStarts; ++i) {
    EXPECT_EQ(b.log.answers[i], 1) << "start " << i;
    EXPECT_TRUE(b.log.outcome[i] && *b.log.outcome[i]) << "start " << i;
  }
}

// Several callers start at once: whatever the interleaving, every start but the one left in
// the slot is answered while the seats are still all taken, none twice, and once they free the
// one in the slot runs.
TEST(SeatedSessions, StartsFromManyThreadsAtOnceAreEachAnsweredOnceAndOneRuns) {
  constexpr int kCallers = 6;
  constexpr int kEach = 60;
  SeatBench b(kCallers * kEach);
  {
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&b, c] {
        for (int i = 0; i < kEach; ++i) b.start(c * kEach + i);
      });
    }
    for (auto& t : callers) t.join();
  }
  auto left = b.in_slot();
  ASSERT_TRUE(left);
  // Unanswered now: at most the one left in the slot, and only when its thread waits for a seat.
  ASSERT_TRUE(b.log.wait([&] { return b.log.unanswered() <= (left->second ? 0u : 1u); }))
      << b.log.unanswered() << " starts unanswered while the seats were taken";
  {
    std::lock_guard lock(b.log.mutex);
    EXPECT_LE(b.log.ran.size(), kSeatsUnderTest);
  }
  b.log.teardown->open();
  ASSERT_TRUE(b.log.wait([&] { return b.log.unanswered() == 0; }));
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(b.log.mutex);
    return !b.log.ran.empty() && b.stops[b.log.ran.back()] == left->first;
  })) << "the start left in the slot never ran";
  EXPECT_EQ(b.in_slot()->first, left->first);
  std::lock_guard lock(b.log.mutex);
  EXPECT_LE(b.log.most_alive, kSeatsUnderTest);
  for (size_t i = 0; i < b.log.answers.size(); ++i) EXPECT_EQ(b.log.answers[i], 1) << "start " << i;
}

// A held start ends without running in each of the ways a session can leave before its seat
// comes: taken out by a stop (answered Ok at once), or left to a runtime that shut down before
// its turn (answered why, and the slot empty). Either way its seat is never taken.
TEST(SeatedSessions, AHeldStartThatCannotRunIsAnsweredOnceAndLeavesNoSession) {
  struct Row {
    const char* how;
    bool stopped;  // else the runtime shuts down
  };
  for (const Row row : {Row{"stopped", true}, Row{"runtime gone", false}}) {
    SCOPED_TRACE(row.how);
    SeatBench b(3);
    for (int i = 0; i < 3; ++i) b.start(i);
    ASSERT_TRUE(b.log.wait([&] { return b.log.ran.size() == kSeatsUnderTest; }));
    ASSERT_EQ(b.seats.starts_held(), 1u);
    if (row.stopped) {
      auto taken = b.seats.take();
      ASSERT_TRUE(taken);
      EXPECT_FALSE(taken->thread);
      EXPECT_EQ(b.seats.starts_held(), 0u);
      std::lock_guard lock(b.log.mutex);
      EXPECT_EQ(b.log.answers[2], 1) << "a stop answers the held start before it returns";
      EXPECT_TRUE(b.log.outcome[2] && *b.log.outcome[2]);
    } else {
      b.runtime.shutdown(test::kPatience);
    }
    b.log.teardown->open();
    ASSERT_TRUE(b.log.wait([&] { return b.log.unanswered() == 0 && b.log.alive == 0; }));
    EXPECT_TRUE(test::eventually([&] { return b.seats.seats_taken() == 0; }));
    EXPECT_FALSE(b.in_slot()) << "no session is left without a thread";
    std::lock_guard lock(b.log.mutex);
    EXPECT_EQ(std::set<int>(b.log.ran.begin(), b.log.ran.end()), (std::set<int>{0, 1}));
    EXPECT_EQ(b.log.answers, (std::vector<int>{1, 1, 1}));
    if (!row.stopped) {
      EXPECT_FALSE(*b.log.outcome[2]) << "the start is told it could not run";
    }
  }
}
