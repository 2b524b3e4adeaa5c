#include "core/channel.h"
#include "support/wait.h"
#include "support/joined_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

using namespace vedur::core;
using namespace std::chrono_literals;

TEST(Channel, FullChannelRefusesTrySendAndKeepsOrder) {
  auto [tx, rx] = channel<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  auto r = tx.try_send(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SendError::Full);
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_EQ(*rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

TEST(Channel, ClosesWhenLastSenderGoesAfterDrainingQueue) {
  auto [tx, rx] = channel<int>(4);
  {
    Sender<int> second = tx;
    ASSERT_TRUE(second.try_send(7));
  }
  EXPECT_EQ(*rx.try_recv(), 7);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty) << "one sender is still alive";
  ASSERT_TRUE(tx.try_send(8));
  tx.reset();
  EXPECT_EQ(*rx.recv(), 8) << "queued values survive the close";
  EXPECT_EQ(rx.recv().error(), RecvError::Closed);
}

TEST(Channel, SendersSeeClosedWhenReceiverGoes) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  std::thread t([rx = std::move(rx)]() mutable {
    std::this_thread::sleep_for(20ms);
    rx = Receiver<int>();
  });
  auto r = tx.send(2);  // waits for room until the receiver is dropped
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SendError::Closed);
}

// A receiver that closes the channel gets back every value queued before, and none is taken in
// after: each value sent is either handed back or refused to its sender.
TEST(Channel, AReceiverThatClosesGetsWhatWasQueuedAndSendersSeeClosed) {
  auto [tx, rx] = channel<int>(4);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  EXPECT_EQ(rx.close(), (std::deque<int>{1, 2}));
  EXPECT_EQ(tx.try_send(3).error(), SendError::Closed);
  EXPECT_EQ(tx.send(4).error(), SendError::Closed) << "no wait for room on a closed channel";
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
  EXPECT_TRUE(rx.close().empty());
}

TEST(Channel, SendUntilGivesUpAtDeadlineAndRecvUntilTimesOut) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto start = std::chrono::steady_clock::now();
  auto r = tx.send_until(2, start + 30ms);
  EXPECT_EQ(r.error(), SendError::Full);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_EQ(*rx.recv_until(start + 1s), 1);
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 10ms).error(), RecvError::Empty);
}

TEST(Channel, SendUntilSucceedsWhenRoomAppears) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    (void)rx.try_recv();
  });
  EXPECT_TRUE(tx.send_until(2, std::chrono::steady_clock::now() + vedur::test::kPatience));
  t.join();
  EXPECT_EQ(*rx.try_recv(), 2);
}

TEST(Select, WakesOnSendFromAnotherThread) {
  auto [tx, rx] = channel<int>(4);
  Select sel;
  sel.add(rx);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    (void)tx.try_send(5);
  });
  auto i = sel.wait_until(std::chrono::steady_clock::now() + vedur::test::kPatience);
  t.join();
  ASSERT_TRUE(i);
  EXPECT_EQ(*i, 0u);
  EXPECT_EQ(*rx.try_recv(), 5);
}

// A receiver watched by more selects than a send keeps inline wakes every one of them.
TEST(Select, ASendWakesEverySelectWatchingTheReceiver) {
  auto [tx, rx] = channel<int>(4);
  constexpr int kSelects = 6;
  std::vector<std::unique_ptr<Select>> selects;
  for (int i = 0; i < kSelects; ++i) {
    selects.push_back(std::make_unique<Select>());
    selects.back()->add(rx);
  }
  std::atomic<int> woken{0};
  std::vector<vedur::test::JoinedThread> waiters;
  for (auto& sel : selects) {
    waiters.emplace_back([&woken, s = sel.get()] {
      if (s->wait_until(std::chrono::steady_clock::now() + vedur::test::kPatience) == std::optional<size_t>(0)) ++woken;
    });
  }
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(tx.try_send(7));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), kSelects);
  EXPECT_EQ(*rx.try_recv(), 7);
}

TEST(Select, BusySourceDoesNotStarveOthers) {
  auto [tx_a, rx_a] = channel<int>(100);
  auto [tx_b, rx_b] = channel<int>(100);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(tx_a.try_send(i));
  }
  ASSERT_TRUE(tx_b.try_send(99));
  Select sel;
  sel.add(rx_a);
  sel.add(rx_b);
  int served_b_at = -1;
  for (int n = 0; n < 4; ++n) {
    auto i = sel.wait_until(std::chrono::steady_clock::now() + 1s);
    ASSERT_TRUE(i);
    if (*i == 1) {
      served_b_at = n;
      (void)rx_b.try_recv();
    } else {
      (void)rx_a.try_recv();
    }
  }
  EXPECT_EQ(served_b_at, 1) << "the second source is served right after the first";
}

TEST(Select, TickerFiresAndTimeoutReturnsNone) {
  auto [tx, rx] = channel<int>(1);
  auto now = std::chrono::steady_clock::now();
  Ticker ticker(10ms, now + 10ms);
  Select sel;
  sel.add(rx);
  size_t tick_index = sel.add(ticker);
  auto i = sel.wait_until(now + vedur::test::kPatience);
  ASSERT_TRUE(i);
  EXPECT_EQ(*i, tick_index);
  ticker.consume(std::chrono::steady_clock::now());
  EXPECT_FALSE(ticker.due(std::chrono::steady_clock::now()));

  Select quiet;
  quiet.add(rx);
  EXPECT_FALSE(quiet.wait_until(std::chrono::steady_clock::now() + 10ms));
  (void)tx;
}

TEST(Select, TickersAndDeadlinesRunOnTheSelectsClock) {
  VirtualClock clock(WallTime(std::chrono::seconds(1'700'000'000)), /*auto_advance=*/false);
  auto [tx, rx] = channel<int>(1);
  Ticker ticker(10ms, clock);
  EXPECT_EQ(ticker.next(), clock.now() + 10ms);
  Select sel(clock);
  sel.add(rx);
  const size_t tick_index = sel.add(ticker);
  std::atomic<bool> returned{false};
  std::optional<size_t> got;
  std::thread t([&] {
    got = sel.wait();
    returned = true;
  });
  // Real time passes while the select waits on the clock, virtual time does not.
  EXPECT_TRUE(vedur::test::eventually([&] { return clock.waiters() == 1; }));
  EXPECT_FALSE(returned.load()) << "the tick is due on the virtual clock only";
  clock.advance(10ms);
  t.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, tick_index);

  // A deadline is virtual too: it passes when the clock is moved past it.
  ticker.consume(clock.now());
  returned = false;
  const Instant deadline = clock.now() + 5ms;
  std::thread d([&] {
    got = sel.wait_until(deadline);
    returned = true;
  });
  EXPECT_TRUE(vedur::test::eventually([&] { return clock.waiters() == 1; }));
  EXPECT_FALSE(returned.load());
  clock.advance(5ms);
  d.join();
  EXPECT_FALSE(got) << "the deadline came before the next tick";
  (void)tx;
}

TEST(Ticker, NextTickIsAPeriodAfterTheLastWasTaken) {
  Instant t0{};
  struct Case {
    const char* name;
    Instant taken;
    Instant next;
  };
  const Case cases[] = {
      {"taken on time", t0 + 10ms, t0 + 20ms},
      {"taken 3 ms late", t0 + 13ms, t0 + 23ms},
      {"taken 9 ms late", t0 + 19ms, t0 + 29ms},
  };
  for (const auto& c : cases) {
    Ticker ticker(10ms, t0 + 10ms);
    ASSERT_TRUE(ticker.due(c.taken)) << c.name;
    ticker.consume(c.taken);
    EXPECT_EQ(ticker.next(), c.next) << c.name;
    EXPECT_FALSE(ticker.due(c.next - 1ns)) << c.name;
  }
}

TEST(Ticker, SkipsMissedTicks) {
  Instant t0{};
  Ticker ticker(10ms, t0 + 10ms);
  ticker.consume(t0 + 55ms);
  EXPECT_EQ(ticker.next(), t0 + 65ms);
  ticker.consume(t0 + 65ms);
  EXPECT_EQ(ticker.next(), t0 + 75ms);
}
