#pragma once
// What went wrong in a benchmark program's run, as each benchmark reported it on its run, and the
// program's exit status from it: a benchmark program that starts the real program fails when a
// benchmark could not measure what it is for.

#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace bench_failures {

struct Failures {
  std::mutex mutex;
  std::vector<std::string> texts;
};
inline Failures& failures() {
  static Failures f;
  return f;
}

// Reports `what` on the run of `state` and fails the program.
inline void fail(benchmark::State& state, const std::string& what) {
  state.SkipWithError(what.c_str());
  std::lock_guard lock(failures().mutex);
  failures().texts.push_back(what);
}

// The exit status of `program` once it ran `ran` benchmarks: 1 when none ran (a filter that
// matches none), when one failed, or when the process helpers reported a failure (as test
// failures); each is told on standard error.
inline int exit_status(const char* program, size_t ran) {
  int status = 0;
  if (ran == 0) {
    std::fprintf(stderr, "%s: no benchmark matched\n", program);
    status = 1;
  }
  std::lock_guard lock(failures().mutex);
  for (const std::string& text : failures().texts) {
    std::fprintf(stderr, "%s: failed: %s\n", program, text.c_str());
    status = 1;
  }
  if (::testing::UnitTest::GetInstance()->Failed()) {
    std::fprintf(stderr, "%s: failed: the process helpers reported a failure (above)\n", program);
    status = 1;
  }
  return status;
}

}  // namespace bench_failures
