#pragma once
// The control socket's line protocol over any backend: the pages' command calls, answers,
// channel messages and events as JSON lines (docs/control-socket.md), and the control ops that
// stand in for the user at the desktop and for a page's custom-scheme requests. The headless
// backend carries the pages' IPC on it; a windowed backend runs it beside its window.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/result.h"
#include "os/shell/app.h"
#include "os/shell/backend.h"
#include "os/shell/exit_deadline.h"
#include "os/shell/headless/control_server.h"
#include "os/shell/scheme.h"

namespace vedur::os::shell::headless {

class ActionTurns;
class LoopTurns;

// Answers one connection may be owed at once: its command calls handed on and its control
// actions answered off the line thread (a key script, a focus change, a media action, a toast
// action, a window action, a scheme request),
// until each is answered, so no client can tie up the program's threads, files or memory with
// work it asked for. The control server reads no more of a connection's lines while it is owed
// that many (ControlLimits::max_owed: each answer owed keeps a hold of the connection), so the
// client's further lines wait in its socket until some are answered, however many it sends. A
// line that would be owed one more all the same is refused at once with "{N} answers are owed to
// this connection already (at most {N}); send more once some have come", or, at the exit (when
// the server hands over every line it has read), that the application is shutting down.
inline constexpr size_t kMaxAnswersOwed = 1024;

class ControlBridge {
 public:
  // Listens at `path` (empty: control.sock in the private runtime folder) and handles lines for
  // `app` through `backend`: its loop (post_or_drop), windows and web views. `answers` carries
  // scheme answers to the loop (post_through the backend's LoopGate). Writes "Vedur control
  // socket: {path}" to standard output.
  static Result<std::unique_ptr<ControlBridge>> start(AppCore& app, Backend& backend,
                                                      std::string path,
                                                      SchemeResponder::Post answers);
  ~ControlBridge();
  ControlBridge(const ControlBridge&) = delete;
  ControlBridge& operator=(const ControlBridge&) = delete;

  // Closes the socket and its connections by the points of the exit's one deadline: first every
  // line read is answered (the calls still running may finish until exit.calls(); then those
  // still owed are answered "the application is shutting down"), the answers are written until
  // exit.answers(), and the server's threads are waited for until exit.end(). Idempotent.
  void stop(const ExitDeadline& exit);
  // The same for an exit that begins now.
  void stop();
  std::string path() const;
  // Sends an event line to every connection that hears it; an error once the exit leaves the
  // events to the page out (the control socket winds down), when it reaches none.
  Status broadcast_event(std::string_view event, const std::string& payload_json);

  // Runs the handler registered for the request URI's scheme on the event loop, as a web view
  // would for a page's request. `done` gets the handler's response on the event loop; an error
  // when no handler serves the scheme, or when the loop ends first (then on the thread that
  // ends it). Safe on any thread. A handler that never answers leaves `done` uncalled. A control
  // connection's request (`caller`: its id) goes to the loop in that connection's turn.
  void fetch_scheme(SchemeRequest request, std::function<void(Result<SchemeResponse>)> done,
                    std::optional<uint64_t> caller = std::nullopt);

 private:
  ControlBridge(AppCore& app, Backend& backend, SchemeResponder::Post answers);
  // `hold` is the line's share of the received-lines budget: a raw body keeps it until its call
  // or request is answered.
  void on_line(const std::shared_ptr<Connection>& conn, LineText line, LineHold hold);
  // `msg` may be taken apart (a key script moved out of it).
  void on_op(const std::shared_ptr<Connection>& conn, const std::string& id, const std::string& op,
             nlohmann::json& msg, std::string_view body_text, LineHold line_hold);
  // Answers later, off the line thread: a key script, a focus change, a media session change.
  void queue_action(const std::shared_ptr<Connection>& conn, const std::string& id, const std::string& op,
                    nlohmann::json msg, LineHold line_hold);
  void scheme_op(const std::shared_ptr<Connection>& conn, const std::string& id,
                 const nlohmann::json& msg, std::string_view body_text, LineHold line_hold);

  // A window action runs on the event loop and is answered with the window's state once the
  // desktop has applied it (looked at every kWindowLookEvery, at most kWindowSettle after it ran).
  static constexpr core::Duration kWindowSettle = std::chrono::seconds(5);
  static constexpr core::Duration kWindowLookEvery = std::chrono::milliseconds(10);
  struct WindowWait;
  struct WindowWaits;
  void window_op(const std::shared_ptr<Connection>& conn, const std::string& id, const nlohmann::json& msg);
  // On the event loop: answers a window action whose effect shows now, else keeps it for the
  // looks planned every kWindowLookEvery; each of those answers the actions whose effect shows
  // then, or whose time is up.
  void first_window_look(std::shared_ptr<WindowWait> wait);
  void look_at_windows();
  void plan_window_look();
  struct WindowLook;
  std::shared_ptr<WindowLook> window_look();

  class OwedCalls;
  // The responder of the answer owed to `conn` for the line with `id` (`name` names the
  // command or op): kept among the answers owed until it answers (and the exit answers it
  // when nothing else does); `line_hold` goes with the answer. None, and the line is refused,
  // when the connection is owed kMaxAnswersOwed answers already (at the exit, as the exit
  // refuses calls).
  std::optional<Responder> owe(const std::shared_ptr<Connection>& conn, const std::string& id, std::string name,
                               LineHold line_hold);

  AppCore* app_;
  Backend* backend_;
  SchemeResponder::Post answers_;
  std::shared_ptr<OwedCalls> owed_;
  std::shared_ptr<WindowWaits> window_waits_;
  std::shared_ptr<ActionTurns> actions_;
  // The connections' work for the event loop, posted in their turns.
  std::shared_ptr<LoopTurns> loop_turns_;
  std::unique_ptr<ControlServer> server_;
};

}  // namespace vedur::os::shell::headless
