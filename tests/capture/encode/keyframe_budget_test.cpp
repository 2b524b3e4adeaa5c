// The keyframe budget driven by instants alone: pacing from the keyframes forced in the last
// 10 s, deferral of repair requests, the join window, at most one join keyframe a second, and
// the order of serving when both kinds wait.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/encode/keyframe_budget.h"
#include "capture/encode/share_stats.h"
#include "support/log_capture.h"

using namespace vedur::capture::encode;
using namespace std::chrono_literals;
using vedur::core::Duration;
using vedur::core::Instant;
using vedur::core::VirtualClock;

namespace {

constexpr const char* kTarget = "app_lib::capture::control::keyframe_budget";

// What one step of a scenario does at its instant (relative to the budget's creation).
enum class Op {
  Forced,       // note_forced_keyframe
  RaiseJoin,    // raise_join_request
  OpenWindow,   // open_join_window (a viewer joined)
  Request,      // keyframe request for the main stream
  RungRequest,  // keyframe request for a rung's stream
  Serve,        // serve_keyframe_budget, answer checked against `served`
  RungServe,    // serve_rung_keyframe, answer checked against `served` (None or Repair)
};

struct Step {
  Duration at;
  Op op;
  ServedKeyframe served = ServedKeyframe::None;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
  uint64_t kf_deferred;
  uint64_t idr_join;
  uint64_t idr_repair;
  bool deferred_after;
  bool join_request_after;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr auto kNone = ServedKeyframe::None;
constexpr auto kJoin = ServedKeyframe::Join;
constexpr auto kRepair = ServedKeyframe::Repair;

class BudgetScenario : public ::testing::TestWithParam<Case> {};

TEST_P(BudgetScenario, ServesAndCountsAsTheRulesSay) {
  const Case& c = GetParam();
  VirtualClock clock;
  share_stats().reset_counters();
  KeyframeBudget budget = keyframe_budget_new(clock);
  const Instant start = clock.now();
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    const Instant now = start + s.at;
    SCOPED_TRACE("step " + std::to_string(i));
    switch (s.op) {
      case Op::Forced: note_forced_keyframe(budget, now); break;
      case Op::RaiseJoin: raise_join_request(budget); break;
      case Op::OpenWindow: open_join_window(budget, now); break;
      case Op::Request: request_keyframe(budget, now); break;
      case Op::RungRequest: request_rung_keyframe(budget, now); break;
      case Op::Serve: EXPECT_EQ(serve_keyframe_budget(budget, now), s.served); break;
      case Op::RungServe:
        EXPECT_EQ(serve_rung_keyframe(budget, now), s.served != kNone);
        break;
    }
  }
  EXPECT_EQ(share_stats().kf_deferred.load(), c.kf_deferred);
  EXPECT_EQ(share_stats().idr_join.load(), c.idr_join);
  EXPECT_EQ(share_stats().idr_repair.load(), c.idr_repair);
  EXPECT_EQ(budget.deferred, c.deferred_after);
  EXPECT_EQ(budget.join_request, c.join_request_after);
}

INSTANTIATE_TEST_SUITE_P(
    KeyframeBudget, BudgetScenario,
    ::testing::Values(
        // A fresh budget serves the first request of either kind at once.
        Case{"FirstRepairServedAtOnceUncounted",
             {{0ms, Op::Request}, {0ms, Op::Serve, kRepair}, {0ms, Op::Serve, kNone}},
             0, 0, 1, false, false},
        Case{"FirstJoinServedAtOnce",
             {{0ms, Op::RaiseJoin}, {0ms, Op::Serve, kJoin}, {0ms, Op::Serve, kNone}},
             0, 1, 0, false, false},
        // Deferral: counted while the pacing has not passed (edge at exactly 700 ms).
        Case{"RepairOneNanosecondBeforePacingIsCounted",
             {{0ms, Op::Forced}, {700ms - 1ns, Op::Request}, {700ms - 1ns, Op::Serve, kNone},
              {700ms, Op::Serve, kRepair}},
             1, 0, 1, false, false},
        Case{"RepairExactlyAtPacingIsSilent",
             {{0ms, Op::Forced}, {700ms, Op::Request}, {700ms, Op::Serve, kRepair}},
             0, 0, 1, false, false},
        // Two requests in quick succession: the second finds one already deferred.
        Case{"TwoRepairsAfterPacingCountOnce",
             {{0ms, Op::Forced}, {800ms, Op::Request}, {801ms, Op::Request}},
             1, 0, 0, true, false},
        Case{"TwoRepairsWithinPacingCountTwice",
             {{0ms, Op::Forced}, {100ms, Op::Request}, {101ms, Op::Request},
              {699ms, Op::Serve, kNone}, {700ms, Op::Serve, kRepair}, {701ms, Op::Serve, kNone}},
             2, 0, 1, false, false},
        // Widened pacing: the sixth keyframe in 10 s holds a repair for 2.8 s.
        Case{"SixForcedHoldRepairFor2800ms",
             {{0s, Op::Forced}, {1s, Op::Forced}, {2s, Op::Forced}, {3s, Op::Forced},
              {4s, Op::Forced}, {5s, Op::Forced}, {5s + 2799ms, Op::Request},
              {5s + 2799ms, Op::Serve, kNone}, {5s + 2800ms, Op::Serve, kRepair}},
             1, 0, 1, false, false},
        // Join window: a request within 3 s of a viewer joining is a join, served regardless of
        // the pacing; at exactly 3 s it is a repair again.
        Case{"RequestInJoinWindowIsServedAsJoinDespitePacing",
             {{0ms, Op::Forced}, {100ms, Op::OpenWindow}, {3100ms - 1ns, Op::Forced},
              {3100ms - 1ns, Op::Request}, {3100ms - 1ns, Op::Serve, kJoin}},
             0, 1, 0, false, false},
        Case{"RequestAtJoinWindowEndIsRepair",
             {{0ms, Op::Forced}, {100ms, Op::OpenWindow}, {3100ms, Op::Forced},
              {3100ms, Op::Request}, {3100ms, Op::Serve, kNone}, {3800ms, Op::Serve, kRepair}},
             1, 0, 1, false, false},
        // At most one join keyframe a second, counted in whole seconds.
        Case{"SecondJoinWaitsAWholeSecond",
             {{0ms, Op::RaiseJoin}, {0ms, Op::Serve, kJoin}, {500ms, Op::RaiseJoin},
              {500ms, Op::Serve, kNone}, {1s - 1ns, Op::Serve, kNone}, {1s, Op::Serve, kJoin}},
             0, 2, 0, false, false},
        Case{"JoinWindowRequestsWithinASecondGiveOneJoinKeyframe",
             {{0ms, Op::OpenWindow}, {10ms, Op::Request}, {10ms, Op::Serve, kJoin},
              {20ms, Op::Request}, {30ms, Op::Request}, {40ms, Op::Serve, kNone},
              {1009ms, Op::Serve, kNone}, {1010ms, Op::Serve, kJoin}},
             0, 2, 0, false, false},
        // Both kinds outstanding and both due: the join goes first, and its keyframe also
        // clears the deferred repair.
        Case{"JoinAndRepairTogetherJoinFirst",
             {{0ms, Op::Request}, {0ms, Op::RaiseJoin}, {0ms, Op::Serve, kJoin},
              {5s, Op::Serve, kNone}},
             0, 1, 0, false, false},
        // A join raised less than a second after the last join waits; a deferred keyframe is
        // served meanwhile and takes the recorded kind (the join, recorded first).
        Case{"WaitingJoinLetsDeferredThroughWithRecordedKind",
             {{0ms, Op::RaiseJoin}, {0ms, Op::Serve, kJoin}, {100ms, Op::RaiseJoin},
              {200ms, Op::Request}, {699ms, Op::Serve, kNone}, {700ms, Op::Serve, kJoin},
              {999ms, Op::Serve, kNone}, {1s, Op::Serve, kJoin}},
             1, 3, 0, false, false},
        // The first request's kind is kept: a repair recorded before a join is raised makes
        // the deferred keyframe a repair.
        Case{"RecordedRepairKindIsKept",
             {{0ms, Op::RaiseJoin}, {0ms, Op::Serve, kJoin}, {100ms, Op::Request},
              {200ms, Op::RaiseJoin}, {700ms, Op::Serve, kRepair}, {1s, Op::Serve, kJoin}},
             1, 2, 1, false, false},
        // A rung's budget: the same deferral, served without touching the share's counters.
        Case{"RungRequestsDeferAndServeWithoutIdrCounts",
             {{0ms, Op::RungRequest}, {0ms, Op::RungRequest}, {0ms, Op::RungServe, kRepair},
              {100ms, Op::RungRequest}, {699ms, Op::RungServe, kNone},
              {700ms, Op::RungServe, kRepair}},
             2, 0, 0, false, false}),
    [](const auto& info) { return info.param.name; });

// The pacing after each forced keyframe, and the lines that announce a change.
struct PacingCase {
  std::string name;
  std::vector<Duration> forced;         // instants of forced keyframes
  std::vector<uint32_t> pacing_ms;      // pacing after each
  std::vector<std::string> log;         // the lines logged, in order
};

void PrintTo(const PacingCase& c, std::ostream* os) { *os << c.name; }

class Pacing : public ::testing::TestWithParam<PacingCase> {};

TEST_P(Pacing, FollowsTheKeyframesOfTheLastTenSeconds) {
  const PacingCase& c = GetParam();
  ASSERT_EQ(c.forced.size(), c.pacing_ms.size());
  vedur::test::LogCapture log;
  VirtualClock clock;
  KeyframeBudget budget = keyframe_budget_new(clock);
  EXPECT_EQ(pacing_ms(budget), 700u);
  for (size_t i = 0; i < c.forced.size(); ++i) {
    note_forced_keyframe(budget, clock.now() + c.forced[i]);
    EXPECT_EQ(pacing_ms(budget), c.pacing_ms[i]) << "after keyframe " << i;
  }
  EXPECT_EQ(log.messages(kTarget), c.log);
}

const std::string kHigh4 = "[NativeCapture] Keyframe demand high — 4 forced IDRs in 10s; pacing to 1400ms";
const std::string kHigh6 = "[NativeCapture] Keyframe demand high — 6 forced IDRs in 10s; pacing to 2800ms";

INSTANTIATE_TEST_SUITE_P(
    KeyframeBudget, Pacing,
    ::testing::Values(
        PacingCase{"ThreeInWindowKeepBasePacing", {0s, 1s, 2s}, {700, 700, 700}, {}},
        PacingCase{"SixInTenSecondsWidenTwice",
                   {0s, 1s, 2s, 3s, 4s, 5s},
                   {700, 700, 700, 1400, 1400, 2800},
                   {kHigh4, kHigh6}},
        // An instant exactly 10 s old stays in the window; one a nanosecond older leaves it.
        PacingCase{"TenSecondsOldStays",
                   {0s, 1s, 2s, 10s},
                   {700, 700, 700, 1400},
                   {kHigh4}},
        PacingCase{"OlderThanTenSecondsLeaves",
                   {0s, 1s, 2s, 10s + 1ns},
                   {700, 700, 700, 700},
                   {}},
        // Widened pacing stays until a forced keyframe finds fewer in the window.
        PacingCase{"EasesOnlyAtTheNextForcedKeyframe",
                   {0s, 1s, 2s, 3s, 4s, 5s, 30s},
                   {700, 700, 700, 1400, 1400, 2800, 700},
                   {kHigh4, kHigh6, "[NativeCapture] Keyframe demand eased — pacing back to 700ms"}},
        PacingCase{"EasesStepByStep",
                   {0s, 1s, 2s, 3s, 4s, 5s, 12s + 500ms},
                   {700, 700, 700, 1400, 1400, 2800, 1400},
                   {kHigh4, kHigh6,
                    "[NativeCapture] Keyframe demand eased — pacing back to 1400ms"}}),
    [](const auto& info) { return info.param.name; });

// Resetting after an encoder rebuild starts over from the clock's instant at that time.
TEST(KeyframeBudget, NewBudgetStartsFromTheCurrentInstant) {
  VirtualClock clock;
  clock.advance(1h);
  const KeyframeBudget budget = keyframe_budget_new(clock);
  EXPECT_EQ(budget.last_forced_keyframe, clock.now() - 700ms);
  EXPECT_EQ(budget.last_served_join, clock.now() - 1s);
  EXPECT_TRUE(budget.forced_keyframes.empty());
  EXPECT_FALSE(budget.deferred);
  EXPECT_FALSE(budget.join_request);
  EXPECT_FALSE(budget.join_window_end.has_value());
  EXPECT_EQ(budget.recorded_kind, KeyframeRequestKind::None);
}

// An instant before the budget's own instants (a clock that the caller read earlier) counts as
// no time passed: nothing is served and a repair is counted as held back.
TEST(KeyframeBudget, EarlierInstantCountsAsNoTimePassed) {
  VirtualClock clock;
  share_stats().reset_counters();
  KeyframeBudget budget = keyframe_budget_new(clock);
  const Instant earlier = clock.now() - 5s;
  raise_join_request(budget);
  request_keyframe(budget, earlier);
  EXPECT_FALSE(join_keyframe_due(budget, earlier));
  EXPECT_FALSE(deferred_keyframe_due(budget, earlier));
  EXPECT_EQ(serve_keyframe_budget(budget, earlier), ServedKeyframe::None);
  EXPECT_EQ(share_stats().kf_deferred.load(), 1u);
}

}  // namespace
