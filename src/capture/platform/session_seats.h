#pragma once
// The threads of one kind of long-running capture session (the shares, the live audio stream)
// and the slot of its running session, together. Each session's thread holds a seat from its
// start until its body has returned, and a kind has a few seats: the running session's and
// those of sessions stopped before it that are still ending. A start stops the running session
// at once and puts its own into the slot at once (a stop, a newer start or a switch sees it
// there); its thread starts when a seat is free. When none is, the start is held, holding no
// thread, and its thread starts on the runtime, in its caller's turn, once a stopped session
// has ended. A held start whose session is stopped meanwhile (a newer start stops the one
// before it) is given up at once, its thread never started: however many starts a client
// sends, one at most is held, and however fast they come, the kind never runs more threads
// than its seats hold sessions.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/platform/session_handle.h"
#include "command/call.h"
#include "core/result.h"
#include "core/runtime.h"
#include "core/slot.h"
#include "core/thread.h"

namespace vedur::capture::platform {

// Where a start's outcome goes: `done` is told it once, Ok when the session's thread has
// started or when the session was stopped before its thread could start (it then never runs),
// else why no thread could start (the system refused one, or the runtime could not run a held
// start). It is told on the starting thread, or for a held start on the thread that gave it up
// or on a runtime worker, in `lane`'s turn of `runtime` (null: the process's runtime).
struct StartAnswer {
  std::function<void(Status)> done;
  core::Runtime* runtime = nullptr;
  core::Lane lane = core::kProgramLane;
};

// The answer of a start command's call: null once the start is done, else its error. The call
// holds no thread meanwhile; a held start runs in the call's turn.
StartAnswer answer_start_later(command::Call& call);

// What a start hands over: its session's thread, and where its outcome goes.
struct SessionStart {
  std::string thread_name;
  std::function<void()> body;
  // The session's stop flag: the slot's handle holds it from the start on, and the thread is
  // started with it.
  core::StopFlag stop;
  StartAnswer answer;
};

class SeatedSessions {
 public:
  // `seats`: at least 1; `slot` outlives this (both are process-wide).
  SeatedSessions(size_t seats, core::Slot<std::optional<SessionHandle>>& slot);
  SeatedSessions(const SeatedSessions&) = delete;
  SeatedSessions& operator=(const SeatedSessions&) = delete;

  // Stops the running session (without waiting), stores the new one in the slot and starts
  // its thread now or once a seat is free, as described above.
  void start(SessionStart start);
  // Takes the running session out of the slot and raises its stop flag; a start held for it is
  // given up (told Ok) before this returns. The caller joins the thread or leaves it to
  // spawn_capture_stop.
  std::optional<SessionHandle> take();

  // For tests: seats taken (threads started and still running their body) and starts held.
  size_t seats_taken() const;
  size_t starts_held() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vedur::capture::platform
