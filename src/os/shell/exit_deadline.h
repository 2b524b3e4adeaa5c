#pragma once
// The exit's one bound. It is fixed once, when the exit begins (the request is taken), on the
// machine's clock (os::kernel::clock()), and each stage of the exit waits at most until its own
// point of it: the calls still running, the answers being written, the threads. However many
// clients and calls there are, and however long an earlier stage took, the exit ends by the
// same instant.

#include <chrono>

#include "core/clock.h"
#include "os/kernel/kernel.h"

namespace vedur::os::shell {

// From the exit's start: the calls still running may answer until 3 s; a call that by then
// has claimed its answer (it is making its change, Responder::claim) may answer until 4 s; their
// answers are written until 5 s, and the program's threads have until 7 s to end; then the
// program ends whatever still runs.
inline constexpr core::Duration kExitCallsWait = std::chrono::seconds(3);
inline constexpr core::Duration kExitClaimedWait = std::chrono::seconds(4);
inline constexpr core::Duration kExitAnswersWait = std::chrono::seconds(5);
inline constexpr core::Duration kExitBound = std::chrono::seconds(7);
// When the event loop has not come back to carry the exit out by 8 s (it is busy with one long
// piece of work), the exit's watchdog ends the program without it: it stops the threads until
// 9 s and ends the process then at the latest, within the 10 s the exit promises.
inline constexpr core::Duration kExitOverdue = std::chrono::seconds(8);
inline constexpr core::Duration kExitOverdueThreads = std::chrono::seconds(9);

struct ExitDeadline {
  core::Instant begun{};

  core::Instant calls() const { return begun + kExitCallsWait; }
  core::Instant claimed() const { return begun + kExitClaimedWait; }
  core::Instant answers() const { return begun + kExitAnswersWait; }
  core::Instant end() const { return begun + kExitBound; }
  core::Instant overdue() const { return begun + kExitOverdue; }
  core::Instant overdue_end() const { return begun + kExitOverdueThreads; }

  // An exit that begins now.
  static ExitDeadline from_now() { return ExitDeadline{kernel::clock().now()}; }
};

}  // namespace vedur::os::shell
