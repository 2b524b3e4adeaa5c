#include "os/sim/fault_plan.h"

#include <gtest/gtest.h>

#include <thread>

using namespace vedur::os::sim;
using namespace std::chrono_literals;

TEST(FaultPlan, NthEveryAndLimitedFaults) {
  FaultPlan plan;
  plan.add({.call = "A", .kind = FaultKind::Fail, .code = 0x887A0005, .nth = 2});
  plan.add({.call = "B", .kind = FaultKind::Empty, .times = 2});
  EXPECT_FALSE(plan.check("A"));
  auto second = plan.check("A");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->code, 0x887A0005u);
  EXPECT_FALSE(plan.check("A"));
  EXPECT_EQ(plan.calls("A"), 3u);

  EXPECT_EQ(plan.check("B")->kind, FaultKind::Empty);
  EXPECT_EQ(plan.check("B")->kind, FaultKind::Empty);
  EXPECT_FALSE(plan.check("B")) << "a fault limited to two calls is spent";
  EXPECT_FALSE(plan.check("C"));
}

TEST(FaultPlan, DelayUsesTheClockAndHangWaitsForClear) {
  FaultPlan plan;
  vedur::core::VirtualClock clock;
  plan.set_clock(&clock);
  plan.add({.call = "slow", .kind = FaultKind::Delay, .delay = 250ms});
  auto before = clock.now();
  EXPECT_FALSE(plan.check("slow"));
  EXPECT_EQ(clock.now() - before, 250ms);

  plan.add({.call = "stuck", .kind = FaultKind::Hang});
  std::atomic<bool> returned{false};
  std::thread t([&] {
    (void)plan.check("stuck");
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());
  plan.clear();
  t.join();
  EXPECT_TRUE(returned.load());
}

TEST(FaultPlan, LoadsJsonAndRejectsBadEntries) {
  FaultPlan plan;
  auto ok = plan.load_json(nlohmann::json::parse(
      R"([{"call":"X","kind":"fail","code":"0x8007000E","message":"Not enough memory","nth":1}])"));
  ASSERT_TRUE(ok) << ok.error();
  auto f = plan.check("X");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->code, 0x8007000Eu);
  EXPECT_EQ(f->message, "Not enough memory");
  EXPECT_FALSE(plan.load_json(nlohmann::json::parse(R"([{"kind":"fail"}])")));
  EXPECT_FALSE(plan.load_json(nlohmann::json::parse(R"([{"call":"X","kind":"explode"}])")));
  EXPECT_FALSE(plan.load_json(nlohmann::json::parse(R"({"call":"X"})")));
}
