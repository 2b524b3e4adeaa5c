#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/semver.h"

namespace vedur::context {
namespace {

// The precedence chain of Semantic Versioning 2.0.0 (rule 11), each before the next, and build
// metadata that takes no part.
TEST(SemVerOrder, FollowsThePrecedenceChain) {
  const std::vector<std::string> chain = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "1.9.0", "1.10.0", "2.0.0",
      "8.18.3", "8.18.10", "8.19.0", "18446744073709551615.0.0"};
  for (size_t i = 0; i < chain.size(); ++i) {
    for (size_t j = 0; j < chain.size(); ++j) {
      auto a = parse_semver(chain[i]);
      auto b = parse_semver(chain[j]);
      ASSERT_TRUE(a && b) << chain[i] << " " << chain[j];
      int want = i < j ? -1 : i > j ? 1 : 0;
      int got = compare_precedence(*a, *b);
      EXPECT_EQ((got > 0) - (got < 0), want) << chain[i] << " vs " << chain[j];
    }
  }
}

TEST(SemVerOrder, NewerThanTheRunningVersion) {
  struct Row {
    const char* candidate;
    const char* running;
    bool newer;
  };
  const Row rows[] = {
      {"8.18.4", "8.18.3", true},      {"8.18.3", "8.18.3", false},
      {"8.18.2", "8.18.3", false},     {"8.9.99", "8.18.3", false},  // not text order
      {"8.18.3+build.7", "8.18.3", false},                           // metadata is no update
      {"8.18.3-rc.1", "8.18.3", false}, {"8.18.4-rc.1", "8.18.3", true},
      {"10.0.0", "9.99.99", true},
      // Pre-releases of one version, numeric parts of equal length: by value.
      {"8.19.0-rc.2", "8.19.0-rc.1", true},  {"8.19.0-rc.1", "8.19.0-rc.2", false},
      {"8.19.0-rc.19", "8.19.0-rc.21", false}, {"8.19.0-rc.21", "8.19.0-rc.19", true},
      {"8.19.0-rc.2", "8.19.0-rc.2", false}, {"8.19.0-rc.10", "8.19.0-rc.9", true},
  };
  for (const auto& r : rows) {
    auto newer = semver_newer(r.candidate, r.running);
    ASSERT_TRUE(newer) << r.candidate << ": " << newer.error();
    EXPECT_EQ(*newer, r.newer) << r.candidate << " vs " << r.running;
  }
  for (const char* bad : {"v8.19.0", "8.19", "8.19.0.1", "08.19.0", "", "8.19.0-"}) {
    EXPECT_FALSE(semver_newer(bad, "8.18.3")) << bad;
  }
}

}  // namespace
}  // namespace vedur::context
