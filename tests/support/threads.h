#pragma once
// A count of running threads that a test compares with later is taken once the threads of
// earlier tests have ended: a pool's or a stand-in's thread leaves the count a moment after the
// shutdown that ended it has returned, so a count taken at once can hold a thread about to go.
// For the test programs none of whose tests leaves a thread running for good (no shared runtime
// the commands start, for one): their count at rest is nought.

#include <gtest/gtest.h>

#include <cstddef>

#include "core/thread.h"
#include "support/wait.h"

namespace vedur::test {

// Waits (with the patience) until no more than `floor` threads run, and answers how many do.
inline size_t threads_at_rest(size_t floor = 0) {
  EXPECT_TRUE(eventually([&] { return core::running_threads() <= floor; }))
      << "threads of earlier tests still run: " << core::running_threads();
  return core::running_threads();
}

}  // namespace vedur::test
