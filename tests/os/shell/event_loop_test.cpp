#include "os/shell/headless/backend.h"

#include <gtest/gtest.h>

#include <thread>

#include "os/shell/app.h"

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

// Work handed to the loop with a fallback: exactly one of the two runs. The work on the loop's
// thread while the loop runs; the fallback for work the loop let go of unrun when it ended (on
// the loop's thread), and at once on the caller's thread once the loop has ended.
TEST(HeadlessEventLoop, WorkWithAFallbackRunsExactlyOneOfTheTwo) {
  auto core = std::make_shared<AppCore>();
  core->self = core;
  core->backend = std::make_unique<headless::HeadlessBackend>(BackendOptions{});
  Backend& loop = *core->backend;
  const AppHandle app(core);
  std::vector<std::string> order;  // the loop's thread writes it while it runs, this one after
  std::thread::id loop_thread;
  auto where = [&] { return std::this_thread::get_id() == loop_thread ? " on the loop" : " elsewhere"; };
  auto handed = [&](const std::string& name) {
    return app.run_on_main_thread_or([&, name] { order.push_back("ran " + name + where()); },
                                     [&, name] { order.push_back("fell back " + name + where()); });
  };
  ASSERT_TRUE(loop.post([&] { loop_thread = std::this_thread::get_id(); }));
  EXPECT_TRUE(handed("queued"));
  ASSERT_TRUE(loop.post([&] {
    EXPECT_TRUE(handed("left"));
    loop.stop_loop();
  }));
  std::thread([&] { loop.run_loop(); }).join();
  EXPECT_FALSE(handed("late"));
  EXPECT_EQ(order, (std::vector<std::string>{"ran queued on the loop", "fell back left on the loop",
                                             "fell back late elsewhere"}));
}
