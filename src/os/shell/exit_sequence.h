#pragma once
// The application's exit, from its request to the process's end: its stages, the two points at
// which one of two sides takes something for itself (a call's answer, the teardown), and the
// watchdog that ends the process when the event loop does not come back to carry the exit out.
// The places that carry an exit out ask this unit for their instants and their turn; the rules
// are here alone.
//
// The sequence. Every instant counts from the exit's first request (a termination signal's as
// its handler took it, however late a thread got to it; an exit call's as it was made, off the
// event loop or on it). A later request changes nothing; an exit the application keeps from
// going ahead is forgotten, and the next request begins a new one.
// - 0 s, the request goes first: from it no call waiting for a thread starts, and the event loop
//   takes the exit ahead of the work queued for it. As it takes it, the calls still waiting are
//   answered "the application is shutting down" and never run.
// - until 3 s (calls()): a call still running may finish and is answered with its result. Then
//   the exit overtakes those still running (answered so too), but for a call that has claimed
//   its answer (below).
// - until 4 s (claimed()): a call that had claimed its answer may finish; one that has not
//   answered by then is answered that it ran with its outcome not known.
// - until 5 s (answers()): the answers are written to their clients (wind_down.h says what goes
//   whole and what short).
// - until 7 s (end()): the program's threads are waited for; then the teardown ends the process.
// - at 8 s (overdue()): when the event loop has not taken the exit by then (it is busy with one
//   long piece of work), the watchdog takes the teardown instead: it logs so, stops the threads
//   until 9 s and ends the process. A loop that takes the exit before then, however late, carries
//   it out itself: the points already past wait for nothing, so its teardown is quick.
// - at 9 s (last()): the last point of any teardown. A teardown the exit's own path took that has
//   not ended the process by then (something in it hangs) is cut short: the watchdog ends the
//   process at once, tearing nothing down.
// - by 10 s (kExitPromised): the program has ended; what is left after 9 s is what a busy machine
//   takes for the last steps.
//
// The decisions. Each is one atomic step between two sides, with no moment at which both could
// believe they have it.
// - A call's answer (CallAnswer): a call that makes a lasting change claims its answer just
//   before it makes it; the exit overtakes the calls still running at calls(). Whichever comes
//   first has the call: a call the exit overtook makes no change, and a call that claimed its
//   answer is never answered that it did not run.
// - The teardown (ExitSequence::take): who winds the application down and ends the process. The
//   exit's own path takes it: the event loop as it takes the exit (before it tells the
//   application, so nothing of the exit is carried out unless the loop holds it), or, where no
//   loop runs, the caller of the exit. The watchdog takes it at overdue() if nobody has. The side
//   that did not take it stands aside: the loop stops and runs nothing more, a caller returns,
//   and the application's end on the main thread (its destruction, the program's last steps)
//   waits for the process to end, letting go of nothing. So one teardown runs, and the watchdog's
//   line "the event loop had not come back to carry out the exit" is logged only when it holds
//   the teardown, which the loop then never had.
// - Once the exit's own path holds the teardown, the watchdog stays only to end the process
//   should that teardown not have ended it by last(); ending the process is not a teardown. Its
//   own teardown, when it holds it, waits for the threads until last() and has nothing else that
//   waits, so it ends the process by then without a second watch.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/clock.h"
#include "core/result.h"
#include "os/kernel/kernel.h"

namespace vedur::os::shell {

inline constexpr core::Duration kExitCallsWait = std::chrono::seconds(3);
inline constexpr core::Duration kExitClaimedWait = std::chrono::seconds(4);
inline constexpr core::Duration kExitAnswersWait = std::chrono::seconds(5);
inline constexpr core::Duration kExitBound = std::chrono::seconds(7);
inline constexpr core::Duration kExitOverdue = std::chrono::seconds(8);
inline constexpr core::Duration kExitLast = std::chrono::seconds(9);
inline constexpr core::Duration kExitPromised = std::chrono::seconds(10);

// The exit's instants, fixed once when it begins, on the machine's clock (os::kernel::clock()).
// Each stage waits at most until its own point, however long an earlier one took and however
// many clients and calls there are: the exit ends by the same instant.
struct ExitDeadline {
  core::Instant begun{};

  core::Instant calls() const { return begun + kExitCallsWait; }
  core::Instant claimed() const { return begun + kExitClaimedWait; }
  core::Instant answers() const { return begun + kExitAnswersWait; }
  core::Instant end() const { return begun + kExitBound; }
  core::Instant overdue() const { return begun + kExitOverdue; }
  core::Instant last() const { return begun + kExitLast; }

  // An exit that begins now.
  static ExitDeadline from_now() { return ExitDeadline{kernel::clock().now()}; }
};

// Who holds an exit's teardown.
enum class ExitSide : uint8_t {
  // The application's own end: the event loop takes it as it takes the exit, and carries it on
  // on its thread once it has returned (the application's destruction, the program's last steps).
  Loop,
  // An exit asked for while no event loop runs: the asking thread carries it out.
  Caller,
  // The exit's watchdog, when the loop had not taken the exit by its overdue point.
  Watchdog,
};

// One exit of one application: its instants, who holds its teardown, and its watchdog. Safe on
// any thread.
class ExitSequence {
 public:
  // What the watchdog does, on its own thread; in the program neither returns.
  struct Watch {
    // The loop had not taken the exit by overdue(): the watchdog holds the teardown. Stops the
    // threads until last() and ends the process.
    std::function<void()> overdue;
    // The teardown the exit's own path holds had not ended the process by last(): ends it at
    // once, tearing nothing down.
    std::function<void()> cut_short;
  };

  explicit ExitSequence(core::Clock& clock);
  // Lets go of a watchdog that has not acted, without anything ending (it is not waited for).
  ~ExitSequence();
  ExitSequence(const ExitSequence&) = delete;
  ExitSequence& operator=(const ExitSequence&) = delete;

  // An exit is asked for at `at`: the first request fixes the exit's instants, and a later one
  // changes nothing. Answers the exit's instants.
  ExitDeadline ask(core::Instant at);
  // Watches the exit asked for: its watchdog's thread starts, once per exit (later calls change
  // nothing, as does one with no exit asked). Fails when the thread cannot start: the exit is
  // asked for all the same, and nothing ends it but its own path.
  Status watch(Watch watch);

  // The exit's own path takes the teardown, in one step against the watchdog. True when `side`
  // holds it from now on: nobody held it (an exit need not have been asked: the application's
  // end after a failure holds it too), or, for the loop, the loop held it already (its thread
  // carries its teardown on). False when another side holds it, or the teardown has been cut
  // short: the caller stands aside and tears nothing down.
  bool take(ExitSide side);
  // The loop, holding the exit, lets it go: the application kept it from going ahead. The
  // watchdog stands down and the exit is forgotten; the next request begins a new one.
  void keep();
  // The side that holds the teardown has come to its last step (the process ends, or the program
  // returns from main): the watchdog stands down. False when the watchdog has cut the teardown
  // short meanwhile: the process is being ended, and the caller stands aside.
  bool ending();

  // Whether an exit is asked for (and not kept from going ahead).
  bool asked() const;
  // The instants of the exit asked for.
  std::optional<ExitDeadline> deadline() const;
  // Who holds the teardown; none while nobody does.
  std::optional<ExitSide> holder() const;

  // For a thread that can neither return nor tear down because another side holds the teardown
  // (the program's main thread): waits for the process to end.
  [[noreturn]] static void stand_aside();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Who answers a call still running at the exit, settled in one atomic step (see the decisions
// above). A call is open until someone answers it or the call claims its answer.
class CallAnswer {
 public:
  // The call is about to make its change. True when its answer is its own from now on (it had
  // claimed it already, or nobody had answered); false when it was answered already: it makes
  // no change.
  bool claim();
  // An answer is given. True for the one answer; false when the call was answered before.
  bool answer();

  enum class Overtaken {
    Answered,  // the call had been answered already
    Now,       // the call was open: the exit answers it now (it did not run)
    Claimed,   // the call claimed its answer: its answer is left to it until claimed()
  };
  // The exit overtakes the call, at calls().
  Overtaken overtake();

  bool claimed() const { return stage_.load() == kClaimed; }
  bool answered() const { return stage_.load() == kAnswered; }

 private:
  enum : uint8_t { kOpen, kClaimed, kAnswered };
  std::atomic<uint8_t> stage_{kOpen};
};

}  // namespace vedur::os::shell
