#pragma once
// The control socket's line protocol over any backend: the pages' command calls, answers,
// channel messages and events as JSON lines (README.md, "Driving Vedur over its control
// socket"), and the control ops that stand in for the user at the desktop and for a page's
// custom-scheme requests. The headless backend carries the pages' IPC on it; a windowed backend
// runs it beside its window ("--control-socket").

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "os/shell/app.h"
#include "os/shell/backend.h"
#include "os/shell/headless/control_server.h"
#include "os/shell/scheme.h"

namespace vedur::os::shell::headless {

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

  // Closes the socket and its connections, bounded: first every call read is answered (the
  // calls still running may finish for up to 3 s; then those still owed are answered "the
  // application is shutting down") and the answers are written (up to 2 s more). Idempotent.
  void stop();
  std::string path() const;
  // Sends an event line to every connection.
  void broadcast_event(std::string_view event, const std::string& payload_json);

  // Runs the handler registered for the request URI's scheme on the event loop, as a web view
  // would for a page's request. `done` gets the handler's response on the event loop; an error
  // when no handler serves the scheme, or when the loop ends first (then on the thread that
  // ends it). Safe on any thread. A handler that never answers leaves `done` uncalled.
  void fetch_scheme(SchemeRequest request, std::function<void(Result<SchemeResponse>)> done);

 private:
  ControlBridge(AppCore& app, Backend& backend, SchemeResponder::Post answers);
  // `hold` is the line's share of the received-lines budget: a raw body keeps it until its call
  // or request is answered.
  void on_line(const std::shared_ptr<Connection>& conn, std::string line, LineHold hold);
  void on_op(const std::shared_ptr<Connection>& conn, const std::string& id, const std::string& op,
             const nlohmann::json& msg, std::string_view body_text, LineHold line_hold);
  void scheme_op(const std::shared_ptr<Connection>& conn, const std::string& id,
                 const nlohmann::json& msg, std::string_view body_text, LineHold line_hold);

  class OwedCalls;

  AppCore* app_;
  Backend* backend_;
  SchemeResponder::Post answers_;
  std::shared_ptr<OwedCalls> owed_;
  std::unique_ptr<ControlServer> server_;
};

}  // namespace vedur::os::shell::headless
