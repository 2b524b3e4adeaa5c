// The application's exit and its calls waiting for a runtime's thread: from the exit's request
// none of them starts, however busy the event loop is when the request comes;
// once the loop takes it, an exit that goes ahead answers each of them "the application is
// shutting down" there and then, and they never run; an exit the application keeps from going
// ahead lets them run.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "headless_app.h"
#include "os/shell/exit_text.h"
#include "os/shell/lifecycle.h"
#include "support/gate.h"

using namespace vedur;
using namespace vedur::os::shell;

namespace {

// The exit's request is forgotten however a test ends.
struct ExitForgotten {
  ~ExitForgotten() { forget_exit_asked(); }
};

}  // namespace

TEST(ApplicationExit, CallsWaitingForAThreadStartNoMoreFromTheRequestAndNeverRunWhenItGoesAhead) {
  for (const bool prevented : {false, true}) {
    SCOPED_TRACE(prevented ? "the exit is kept from going ahead" : "the exit goes ahead");
    ExitForgotten forget;
    test::HeadlessApp app([prevented](AppCore& core) {
      core.run_handler = [prevented](const AppHandle&, RunEvent& event) {
        if (event.kind == RunEventKind::ExitRequested) event.prevent_exit = prevented;
      };
    });
    ASSERT_TRUE(app.started) << app.started.error();
    const std::shared_ptr<core::CallGroup> calls = app.core->handle().calls();
    core::Runtime rt(2, 4);
    constexpr core::Lane kLane = 42;
    // The lane's share of the blocking threads is taken, so its later calls wait their turn.
    const size_t share = 2;
    auto holders = std::make_shared<test::Gate>();
    test::OpenOnExit free_holders(*holders);
    for (size_t i = 0; i < share; ++i) {
      ASSERT_TRUE(rt.queue_call(core::Runtime::PoolKind::Blocking, [holders] { holders->enter(); }, calls,
                                [](const std::string& why) { ADD_FAILURE() << "a running call refused: " << why; },
                                {}, kLane));
    }
    ASSERT_TRUE(holders->wait_inside(static_cast<int>(share)));
    constexpr int kWaiting = 3;
    std::atomic<int> ran{0};
    std::mutex m;
    std::vector<std::string> refusals;
    for (int i = 0; i < kWaiting; ++i) {
      ASSERT_TRUE(rt.queue_call(
          core::Runtime::PoolKind::Blocking, [&ran] { ++ran; }, calls,
          [&](const std::string& why) {
            std::lock_guard lock(m);
            refusals.push_back(why);
          },
          [] { ADD_FAILURE() << "dropped by a shutdown"; }, kLane));
    }
    // The loop is busy when the request comes: it takes the request once this ends.
    auto loop_busy = std::make_shared<test::Gate>();
    test::OpenOnExit free_loop(*loop_busy);
    ASSERT_TRUE(app.backend->post([loop_busy] { loop_busy->enter(); }));
    ASSERT_TRUE(loop_busy->wait_inside(1));
    app.core->handle().exit(0);
    // The threads come free meanwhile: no waiting call takes one.
    holders->open();
    EXPECT_TRUE(test::eventually([&] { return rt.blocking_load().running == 0; }));
    EXPECT_EQ(ran.load(), 0) << "a call started after the exit's request";
    EXPECT_EQ(rt.blocking_load().queued, size_t{kWaiting});
    loop_busy->open();
    if (prevented) {
      EXPECT_TRUE(test::eventually([&] { return ran.load() == kWaiting; })) << ran.load() << " ran";
      std::lock_guard lock(m);
      EXPECT_TRUE(refusals.empty());
      continue;
    }
    ASSERT_TRUE(app.wait_loop_ended());
    {
      std::lock_guard lock(m);
      EXPECT_EQ(refusals, std::vector<std::string>(kWaiting, std::string(kShuttingDownText)))
          << "answered as the loop took the request, before any later step of the exit";
    }
    EXPECT_EQ(rt.blocking_load().queued, 0u);
    const Status late = rt.queue_call(core::Runtime::PoolKind::Blocking, [&ran] { ++ran; }, calls, {}, {}, kLane);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), kShuttingDownText);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_TRUE(rt.shutdown(test::kPatience));
  }
}
