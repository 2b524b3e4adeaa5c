// The responder of a page's call: one answer, from an explicit step only.

#include "os/shell/ipc.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
