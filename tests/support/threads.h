#pragma once
// A count of running threads that a test compares with later is taken once the threads of
// earlier tests have ended: a pool's or a stand-in's thread leaves the count a moment after the
// shutdown that ended it has returned, so a count taken at once can hold a thread about to go.
// For the test programs none of whose tests leaves a thread running for good (no shared runtime
// the commands start, for one): their count at rest is nought.

#include <gtest/gtest.h>

#include <cstddef>

#include "core/runtime.h"
#include "core/thread.h"
#include "support/wait.h"

namespace vedur::test {

// Waits (with the patience) until no more than `floor` threads run, and answers how many do.
inline size_t threads_at_rest(size_t floor = 0) {
  EXPECT_TRUE(eventually([&] { return core::running_threads() <= floor; }))
      << "threads of earlier tests still run: " << core::running_threads();
  return core::running_threads();
}

// The threads started through core other than the runtimes' pools. A test of threads that no
// runtime runs (a compositor, say) counts these: a program whose commands ran on the process's
// runtime keeps its workers for good, and a blocking thread ends once it has had no job for ten
// seconds, whenever that falls in a later test.
inline size_t threads_besides_runtimes() {
  size_t n = 0;
  for (const auto& name : core::running_thread_names()) {
    if (name != core::Runtime::kWorkerThreadName && name != core::Runtime::kBlockingThreadName) ++n;
  }
  return n;
}

// Waits (with the patience) until no thread besides the runtimes' runs, and answers how many do:
// a count a test compares with later, taken once the threads of earlier tests have ended.
inline size_t threads_besides_runtimes_at_rest() {
  EXPECT_TRUE(eventually([] { return threads_besides_runtimes() == 0; }))
      << "threads of earlier tests still run: " << threads_besides_runtimes();
  return threads_besides_runtimes();
}

}  // namespace vedur::test
