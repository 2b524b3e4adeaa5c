#include "os/sim/fault_plan.h"

#include "core/thread.h"
#include "os/kernel/kernel.h"
#include "os/sim/world.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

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

TEST(FaultPlan, TypedFieldsAndBoundedDelays) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"([{"call": "X", "kind": 5}])", "faults: \"kind\" of fault 0 must be a text"},
      {R"([{"call": "X", "message": 1}])", "faults: \"message\" of fault 0 must be a text"},
      {R"([{"call": "X", "nth": "2"}])", "faults: \"nth\" of fault 0 must be an integer from 0 to 18446744073709551615"},
      {R"([{"call": "X", "times": -1}])", "faults: \"times\" of fault 0 must be an integer from 0 to 18446744073709551615"},
      {R"([{"call": "X", "kind": "delay", "delayMs": 600001}])", "faults: \"delayMs\" of fault 0 must be an integer from 0 to 600000"},
      {R"([{"call": "X", "code": 4294967296}])", "faults: \"code\" of fault 0 must be a 32-bit number or a text"},
      {R"([{"call": "X", "code": "0x1FFFFFFFF"}])", "faults: bad code \"0x1FFFFFFFF\""},
      {R"([{"call": "X", "delay": 5}])", "faults: unknown key \"delay\" in fault 0"},
      {"[{", "faults: not valid JSON"},
      {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
       "faults: nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    FaultPlan plan;
    auto loaded = plan.load_text(c.text);
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error(), c.error);
  }
  // A wrong entry adds none of the entries before it.
  FaultPlan plan;
  ASSERT_FALSE(plan.load_text(R"([{"call": "A"}, {"call": "B", "kind": 5}])"));
  EXPECT_FALSE(plan.check("A"));
}

TEST(FaultPlan, TheEnvironmentIsReadOnlyWhenAskedAndErrorsNameIt) {
  ::setenv("VEDUR_FAULTS", R"([{"call": "generated_context", "kind": 5}])", 1);
  auto bad = load_global_faults();
  ::setenv("VEDUR_FAULTS", R"([{"call": "EnvLoaded", "times": 1}])", 1);
  auto good = load_global_faults();
  ::unsetenv("VEDUR_FAULTS");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "VEDUR_FAULTS: faults: \"kind\" of fault 0 must be a text");
  ASSERT_TRUE(good) << good.error();
  EXPECT_TRUE(FaultPlan::global().check("EnvLoaded"));
  EXPECT_FALSE(FaultPlan::global().check("generated_context"));
}

TEST(FaultPlan, DelaysOfTheGlobalPlanRunOnTheMachineClock) {
  // One clock for the whole machine: set through the kernel, seen by the World and the plan.
  vedur::core::VirtualClock clock;
  vedur::os::kernel::set_clock(&clock);
  EXPECT_EQ(&World::global().clock(), &clock);
  FaultPlan::global().add({.call = "slow-global", .kind = FaultKind::Delay, .times = 1, .delay = 3s});
  const auto before = clock.now();
  EXPECT_FALSE(FaultPlan::global().check("slow-global"));
  EXPECT_EQ(clock.now() - before, 3s);
  vedur::os::kernel::set_clock(nullptr);
  EXPECT_EQ(&vedur::os::kernel::clock(), &vedur::core::system_clock());
}

// A fault on "CreateThread(NAME)" from the environment refuses the threads of that name, once
// each as it says, as a system out of threads would; other threads start.
TEST(FaultPlan, AThreadStartNamedInTheEnvironmentIsRefused) {
  struct Forget {
    ~Forget() {
      vedur::core::set_thread_start_fault(nullptr);
      FaultPlan::global().clear();
    }
  } forget;
  ::setenv("VEDUR_FAULTS", R"x([{"call": "CreateThread(refused-one)", "times": 1}])x", 1);
  auto loaded = load_global_faults();
  ::unsetenv("VEDUR_FAULTS");
  ASSERT_TRUE(loaded) << loaded.error();
  auto spawn = [](const char* name) { return vedur::core::Thread::spawn(name, [] {}); };
  auto other = spawn("other-one");
  ASSERT_TRUE(other) << other.error();
  other->join();
  auto refused = spawn("refused-one");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("{} (os error {})", std::strerror(EAGAIN), EAGAIN));
  auto again = spawn("refused-one");
  ASSERT_TRUE(again) << "the fault was for one start: " << again.error();
  again->join();
}
