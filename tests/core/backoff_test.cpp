#include "core/backoff.h"

#include <gtest/gtest.h>

#include <vector>

using namespace vedur::core;
using namespace std::chrono_literals;

namespace {

std::vector<Duration> waits(Backoff& b, int n) {
  std::vector<Duration> out;
  for (int i = 0; i < n; ++i) out.push_back(b.next());
  return out;
}

}  // namespace

TEST(Backoff, WaitsDoubleUpToTheLongestAndASuccessStartsThemOver) {
  struct Row {
    const char* name;
    Duration first, longest;
    std::vector<Duration> expected;
  };
  const Row rows[] = {
      {"doubling reaches the longest exactly", 1s, 8s, {1s, 2s, 4s, 8s, 8s}},
      {"a longest that is no power of two caps the doubling", 1s, 30s, {1s, 2s, 4s, 8s, 16s, 30s, 30s}},
      {"a longest below the first is the first", 5s, 2s, {5s, 5s, 5s}},
      {"a longest near the end of the range does not overflow", 1s, Duration::max(), {1s, 2s, 4s}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Backoff b(r.first, r.longest);
    EXPECT_EQ(b.coming(), r.first);
    EXPECT_EQ(waits(b, int(r.expected.size())), r.expected);
    b.reset();
    EXPECT_EQ(b.next(), r.first);
  }
}
