#include "os/shell/headless/backend.h"

#include <gtest/gtest.h>

#include <thread>

using namespace vedur::os::shell;

TEST(HeadlessEventLoop, RunsClosuresInOrderThenTimersAndEndsOnStop) {
  headless::HeadlessBackend loop{BackendOptions{}};
  std::vector<std::string> order;
  // Queued before the loop runs, from this thread and from another one.
  ASSERT_TRUE(loop.post_after(std::chrono::milliseconds(30), [&] {
    order.push_back("late timer");
    loop.stop_loop();
  }));
  ASSERT_TRUE(loop.post_after(std::chrono::milliseconds(1), [&] { order.push_back("early timer"); }));
  ASSERT_TRUE(loop.post([&] { order.push_back("first"); }));
  std::thread([&] { ASSERT_TRUE(loop.post([&] { order.push_back("second"); })); }).join();
  ASSERT_TRUE(loop.post([&] {
    EXPECT_TRUE(loop.is_loop_thread());
    order.push_back("third");
  }));
  bool other_thread_is_loop = true;
  std::thread([&] { other_thread_is_loop = loop.is_loop_thread(); }).join();
  EXPECT_FALSE(other_thread_is_loop);

  loop.run_loop();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third", "early timer", "late timer"}));
  EXPECT_FALSE(loop.post([] {})) << "an ended loop takes nothing";
  EXPECT_FALSE(loop.post_after(std::chrono::milliseconds(1), [] {}));
}

TEST(HeadlessEventLoop, WorkLeftWhenTheLoopEndsIsToldItWasDropped) {
  headless::HeadlessBackend loop{BackendOptions{}};
  std::vector<std::string> order;
  ASSERT_TRUE(loop.post([&] {
    order.push_back("stop");
    loop.stop_loop();
  }));
  ASSERT_TRUE(loop.post_or_drop([&] { order.push_back("ran a"); }, [&] { order.push_back("dropped a"); }));
  ASSERT_TRUE(loop.post([&] { order.push_back("ran b"); }));
  ASSERT_TRUE(loop.post_or_drop([&] { order.push_back("ran c"); }, [&] { order.push_back("dropped c"); }));
  loop.run_loop();
  EXPECT_EQ(order, (std::vector<std::string>{"stop", "dropped a", "dropped c"}));
  EXPECT_FALSE(loop.post_or_drop([] {}, [] {})) << "an ended loop takes nothing";
}
