// The responder of a page's call: one answer, from an explicit step only.

#include "os/shell/ipc.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <barrier>
#include <functional>
#include <mutex>
#include <thread>

using namespace vedur::os::shell;

TEST(Responder, CopiesShareOneAnswerAndLettingGoAnswersNothing) {
  std::vector<Answer> got;
  auto sink = [&got](Answer a) { got.push_back(std::move(a)); };
  {
    Responder first("probe", sink);
    Responder copy = first;
    std::thread([copy]() mutable { copy.resolve_json("1"); }).join();
    EXPECT_TRUE(first.answered());
    first.reject(nlohmann::json("late"));
    first.resolve_bytes({1});
  }
  ASSERT_EQ(got.size(), 1u) << "the first answer wins";
  EXPECT_EQ(got[0].kind, Answer::Kind::Json);
  EXPECT_EQ(got[0].json, "1");

  got.clear();
  {
    Responder dropped("probe", sink);
    Responder copy = dropped;
    EXPECT_FALSE(copy.answered());
  }
  EXPECT_TRUE(got.empty()) << "no answer comes from a destructor";
}

// A call that makes a change claims its answer first; the exit overtakes the calls still running.
// Whichever comes first decides, on any thread: the call that won its claim gives the one answer
// (the exit's overtake leaves it, and its later fallback is dropped), the call that lost makes no
// change and the exit's answer is the one.
TEST(Responder, AClaimAndTheExitsOvertakeRacingEndWithTheOneAnswerOfWhicheverCameFirst) {
  constexpr int kRounds = 2000;
  std::mutex mutex;
  std::vector<Answer> got;
  Responder call;
  bool mine = false;
  // Each round both sides set off from the barrier together.
  std::barrier round_starts(2), round_ends(2);
  std::thread calling([&] {
    for (int round = 0; round < kRounds; ++round) {
      round_starts.arrive_and_wait();
      Responder own = call;
      mine = own.claim();
      if (mine) own.resolve_json("\"changed\"");
      round_ends.arrive_and_wait();
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    got.clear();
    call = Responder("probe", [&](Answer a) {
      std::lock_guard lock(mutex);
      got.push_back(std::move(a));
    });
    Responder exit = call;
    round_starts.arrive_and_wait();
    const bool answered_by_exit = exit.overtake(nlohmann::json("the application is shutting down"));
    round_ends.arrive_and_wait();
    exit.finish_claimed(nlohmann::json("the call ran; its outcome is not known"));
    std::lock_guard lock(mutex);
    EXPECT_EQ(got.size(), 1u) << "round " << round;
    if (got.size() != 1) continue;  // the other side still takes its rounds
    if (mine) {
      EXPECT_EQ(got[0].json, "\"changed\"") << "round " << round;
    } else {
      EXPECT_TRUE(answered_by_exit) << "round " << round;
      EXPECT_EQ(got[0].json, "\"the application is shutting down\"") << "round " << round;
    }
  }
  calling.join();
}

// The exit's two steps on each state of a call's answer: what the call did before the first step
// (overtake, at the calls' point) and between the two (finish_claimed, at the claimed calls'
// point). A call that commits its answer between them (its change made, still tidying up) is
// answered with it at the last step, not that its outcome is not known.
TEST(Responder, TheExitAnswersAsTheCallsClaimAndCommitTell) {
  const auto nothing = [](Responder&) {};
  const auto commit = [](Responder& r) { r.commit(Answer{Answer::Kind::Json, "\"kept\"", {}}); };
  struct Row {
    const char* name;
    std::function<void(Responder&)> before;   // what the call did before the exit's first step
    std::function<void(Responder&)> between;  // and between its two steps
    const char* at_first_step;                // the answer by then ("" for none)
    const char* at_last_step;                 // the answer by the exit's last point for it
  };
  const Row rows[] = {
      {"nothing", nothing, nothing, "\"shutting down\"", "\"shutting down\""},
      {"answered", [](Responder& r) { r.resolve_json("1"); }, nothing, "1", "1"},
      {"claimed", [](Responder& r) { ASSERT_TRUE(r.claim()); }, nothing, "", "\"ran, not known\""},
      {"claimed and committed",
       [&](Responder& r) {
         ASSERT_TRUE(r.claim());
         commit(r);
       },
       nothing, "\"kept\"", "\"kept\""},
      {"claimed, and committed between the steps", [](Responder& r) { ASSERT_TRUE(r.claim()); }, commit, "",
       "\"kept\""},
      {"claimed, and answered between the steps", [](Responder& r) { ASSERT_TRUE(r.claim()); },
       [](Responder& r) { r.resolve_json("2"); }, "", "2"},
      {"committed without a claim", commit, nothing, "\"shutting down\"", "\"shutting down\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Answer> got;
    Responder r("probe", [&got](Answer a) { got.push_back(std::move(a)); });
    row.before(r);
    (void)r.overtake(nlohmann::json("shutting down"));
    EXPECT_EQ(got.empty() ? std::string() : got.back().json, row.at_first_step);
    row.between(r);
    r.finish_claimed(nlohmann::json("ran, not known"));
    r.resolve_json("\"late\"");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].json, row.at_last_step);
    EXPECT_FALSE(r.claim()) << "an answered call claims nothing";
  }
}
