#pragma once
// The outcome of a session's start (a share, the live audio stream), which the program gives
// through a callback, waited for on the test's own thread.

#include <chrono>
#include <utility>

#include "capture/platform/session_seats.h"
#include "core/result.h"
#include "core/runtime.h"
#include "support/wait.h"

namespace vedur::test {

// Calls `start` with an answer and waits for its outcome, the patience at most.
template <class F>
Status start_outcome(F start) {
  core::Future<Status> outcome;
  start(capture::platform::StartAnswer{[outcome](Status s) mutable { outcome.set(std::move(s)); }});
  auto got = outcome.get_until(std::chrono::steady_clock::now() + kPatience);
  if (!got) return Err("the start was not answered within the patience");
  return std::move(*got);
}

}  // namespace vedur::test
