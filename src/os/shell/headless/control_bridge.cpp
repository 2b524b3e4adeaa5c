#include "os/shell/headless/control_bridge.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <mutex>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "core/log.h"
#include "core/memory.h"
#include "os/input/control_ops.h"
#include "core/thread.h"
#include "os/notify/toast_op.h"
#include "os/shell/body_limit.h"
#include "os/shell/exit_text.h"
#include "core/runtime.h"
#include "os/shell/headless/action_turns.h"
#include "os/shell/headless/backend.h"
#include "os/shell/headless/control_idle_setting.h"
#include "os/shell/headless/control_line.h"
#include "os/shell/headless/loop_turns.h"
#include "os/media/simulated.h"
#include "core/text.h"
#include "os/shell/arg_bounds.h"
#include "os/power/power.h"
#include "os/win/taskbar.h"
#include "os/shell/message_box.h"
#include "os/win/idle.h"
#include "os/kernel/kernel.h"

namespace vedur::os::shell::headless {

using nlohmann::json;

namespace {

// Nesting a client's line may use: deeper lines are refused before parsing, so nothing that
// walks a parsed value recursively can run out of stack.
constexpr size_t kMaxDepth = 64;
// The server carries lines of the largest raw body a call may carry (raw_body_limit()), with
// room for the rest of the call, and byte answers as large.
static_assert(control_limits_for_body(kMaxRawBodyBytes).max_line == ControlLimits{}.max_line,
              "the default line limit carries the largest body");
static_assert(core::base64_length(kMaxRawBodyBytes) + (64u << 10) <= control_limits_for_body(kMaxRawBodyBytes).max_line,
              "a line must carry the largest body with room for the rest of its call");
static_assert(core::base64_length(kMinRawBodyBytes) + (64u << 10) <= control_limits_for_body(kMinRawBodyBytes).max_line,
              "a line must carry the smallest body limit's body with room for the rest of its call");
static_assert(core::base64_length(kMaxRawBodyBytes) + (64u << 10) <= ControlLimits{}.max_output,
              "a connection must carry the largest byte answer");
static_assert(ControlLimits{}.max_owed == kMaxAnswersOwed, "reading pauses where the answers owed reach their bound");
// Why an event reaches no page once the exit's answers are being written.
constexpr std::string_view kEventsLeftOutText = "events to the page are left out at the exit";
// The log target of the control actions' own lines.
constexpr const char* kControlActionsTarget = "app_lib::os::shell::control";
// Toast actions ("toast" op) running at once, each on a thread of its own.
constexpr size_t kMaxToastOps = 16;
// The page a connection declares ("page" op): the longest URL and window label it keeps.
constexpr size_t kMaxPageUrlBytes = 8192;
constexpr size_t kMaxPageLabelBytes = 1024;
// A scheme request's URI (with its query) and method, served on the loop.
constexpr size_t kMaxSchemeUriBytes = 65536;
constexpr size_t kMaxSchemeMethodBytes = 64;

// `id` is the JSON text of the call's id, echoed as it came. A byte answer is encoded straight
// into the line (with room for the line feed the connection adds), and its bytes are let go
// once they are.
std::string reply_line(const std::string& id, Answer& a) {
  std::string out;
  switch (a.kind) {
    case Answer::Kind::Json:
      out.reserve(id.size() + a.json.size() + 40);
      out.append("{\"type\":\"resolve\",\"id\":").append(id).append(",\"value\":");
      out.append(a.json).append("}");
      return out;
    case Answer::Kind::Bytes: {
      out.reserve(id.size() + core::base64_length(a.bytes.size()) + 40);
      out.append("{\"type\":\"resolve\",\"id\":").append(id).append(",\"bytes\":\"");
      core::base64_append(std::span<const uint8_t>(a.bytes), out);
      Bytes().swap(a.bytes);
      out.append("\"}");
      return out;
    }
    case Answer::Kind::Reject:
      break;
  }
  out.append("{\"type\":\"reject\",\"id\":").append(id).append(",\"error\":");
  out.append(a.json).append("}");
  return out;
}

// The exit's answer to the call with `id`: that the application is shutting down, or (`ran`)
// that the call ran and had not finished by the exit's last point for it.
std::string exit_answer_line(const std::string& id, bool ran = false) {
  Answer exit_answer{Answer::Kind::Reject, dump_json(json(ran ? kRanUnfinishedText : kShuttingDownText)), {}};
  return reply_line(id, exit_answer);
}

// The short form of an answer of `bytes` bytes (one of `kind`) that the exit leaves out: the call
// ran, and the answer says so, never that it did not. A rejection: it ran and failed.
std::string left_out_text(Answer::Kind kind, uint64_t bytes) {
  return kind == Answer::Kind::Reject
             ? fmt::format("the call ran and failed; its error of {} bytes was left out at the exit", bytes)
             : fmt::format("the call ran; its answer of {} bytes was left out at the exit", bytes);
}
std::string left_out_line(const std::string& id, Answer::Kind kind, uint64_t bytes) {
  Answer a{Answer::Kind::Reject, dump_json(json(left_out_text(kind, bytes))), {}};
  return reply_line(id, a);
}

// The room the exit keeps for the answer of a call with `id` while it is owed: the longest of its
// short forms and its line feed (each is its text in the same frame around the id).
uint64_t short_answer_room(const std::string& id) {
  const std::string no_id;
  const uint64_t most = std::numeric_limits<uint64_t>::max();
  return std::max({exit_answer_line(no_id).size(), exit_answer_line(no_id, true).size(),
                   left_out_line(no_id, Answer::Kind::Json, most).size(),
                   left_out_line(no_id, Answer::Kind::Reject, most).size()}) +
         id.size() + 1;
}

// Queues the answer `line` of the call with `id` (an answer of `kind`), with `hold`. Once the
// exit has begun, an answer that the client's budget at the exit does not take whole goes in a
// short form, so that a client that takes its answers at the least pace the limits ask still gets
// each of them before the exit closes its connection: the exit's own answer goes as it is, and
// any other says that the call ran, with the size of what was left out.
Status send_answer_line(const std::shared_ptr<Connection>& conn, const std::string& id, std::string line,
                        Answer::Kind kind, std::shared_ptr<void> hold = nullptr) {
  std::string stand_in;
  // Only a line longer than its short form has one (the id is in both).
  if (line.size() > id.size() + left_out_text(kind, line.size() + 1).size() + 40 &&
      (kind != Answer::Kind::Reject || (line != exit_answer_line(id) && line != exit_answer_line(id, true)))) {
    stand_in = left_out_line(id, kind, line.size() + 1);
    if (stand_in.size() >= line.size()) stand_in.clear();
  }
  return conn->send_line(std::move(line), std::move(hold), std::move(stand_in));
}

void send_reject(const std::shared_ptr<Connection>& conn, const std::string& id,
                 const std::string& text) {
  Answer a{Answer::Kind::Reject, dump_json(json(text)), {}};
  (void)send_answer_line(conn, id, reply_line(id, a), a.kind);
}

void send_value(const std::shared_ptr<Connection>& conn, const std::string& id, const json& value) {
  Answer a{Answer::Kind::Json, dump_json(value), {}};
  (void)send_answer_line(conn, id, reply_line(id, a), a.kind);
}

// Sends an answer, its hold kept with the line until it is written; one the connection cannot
// carry is turned into a rejection that says why.
void send_answer(const std::shared_ptr<Connection>& conn, const std::string& id, Answer a) {
  const Answer::Kind kind = a.kind;
  std::string line = reply_line(id, a);
  auto sent = send_answer_line(conn, id, std::move(line), kind, std::move(a.hold));
  if (!sent && kind != Answer::Kind::Reject && !conn->closed()) {
    send_reject(conn, id, sent.error());
  }
}

// A text field of a control message: `fallback` when absent, an error when of another type or
// longer than `max_bytes`.
Result<std::string> text_field(const json& msg, const char* key, std::string fallback, size_t max_bytes = SIZE_MAX) {
  auto it = msg.find(key);
  if (it == msg.end()) return fallback;
  if (!it->is_string()) return Errf("\"{}\" must be a text", key);
  if (it->get_ref<const std::string&>().size() > max_bytes) return Errf("\"{}\" is longer than {} bytes", key, max_bytes);
  return it->get<std::string>();
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// The scheme of a URI, lower case: the text before the first ':' (empty when there is none).
std::string scheme_of(std::string_view uri) {
  size_t colon = uri.find(':');
  return colon == std::string_view::npos ? std::string() : lower_ascii(uri.substr(0, colon));
}

// The page a connection stands for: the one it declared (any URL it gave, an empty one too),
// else our own page; in the window it named, else "main". The answer refers into `declared`.
CallerPage page_of(const DeclaredPage& declared) {
  static const std::string kLocalPage = std::string(kAppOrigin) + "/";
  const std::string& url = declared.url ? *declared.url : kLocalPage;
  return CallerPage{declared.label, declared.label, url};
}

json window_json(const std::string& label, const WindowState& s) {
  return json{{"label", label},         {"visible", s.visible}, {"minimized", s.minimized},
              {"maximized", s.maximized}, {"focused", s.focused}, {"width", s.width},
              {"height", s.height},     {"x", s.x},             {"y", s.y}};
}

// The same with the native handle the desktop knows the window by (an inspection's).
json window_json_with_handle(const std::string& label, const WindowState& s) {
  json out = window_json(label, s);
  out["handle"] = os::win::value(os::win::own_window_handle(label));
  return out;
}

// The exit's answer to a line it did not run: that the application is shutting down, under the
// line's id where a look at its start finds one.
std::string exit_line_for(std::string_view line) {
  static const std::atomic<bool> kGivenUp{true};
  return given_up_line(line, scan_line(line, kMaxDepth, kGivenUp));
}

}  // namespace

// The answers owed for lines handed on (command calls, and the control actions answered off the
// line thread), each by its responder, and how many each connection is owed.
class ControlBridge::OwedCalls {
 public:
  // A key for one more answer owed to `connection`; none when that connection is owed as many
  // as it may be.
  std::optional<uint64_t> open(uint64_t connection) {
    std::lock_guard lock(mutex_);
    size_t& owed = per_connection_[connection];
    if (owed >= kMaxAnswersOwed) return std::nullopt;
    ++owed;
    const uint64_t key = next_++;
    calls_.emplace(key, Owed{connection, Responder()});
    return key;
  }
  // The responder of an answer opened; one answered meanwhile is not kept.
  void add(uint64_t key, Responder responder) {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(key);
    if (it != calls_.end() && !responder.answered()) it->second.responder = std::move(responder);
  }
  void answered(uint64_t key) {
    Responder gone;  // let go outside the lock
    {
      std::lock_guard lock(mutex_);
      auto it = calls_.find(key);
      if (it == calls_.end()) return;
      gone = std::move(it->second.responder);
      if (auto n = per_connection_.find(it->second.connection); n != per_connection_.end() && --n->second == 0) {
        per_connection_.erase(n);
      }
      calls_.erase(it);
      if (!calls_.empty()) return;
    }
    cv_.notify_all();
  }
  // False when some are still owed at `deadline` (on `clock`).
  bool wait_none(core::Clock& clock, core::Instant deadline) {
    std::unique_lock lock(mutex_);
    return clock.wait_until(lock, cv_, deadline, [this] { return calls_.empty(); });
  }
  // The responders of the answers still owed. Each stays owed until its answer is queued: one
  // being made now (a clip encoded for its line) is still owed while it is.
  std::vector<Responder> still_owed() {
    std::vector<Responder> out;
    std::lock_guard lock(mutex_);
    for (auto& [key, owed] : calls_) out.push_back(owed.responder);
    return out;
  }

 private:
  struct Owed {
    uint64_t connection = 0;
    Responder responder;  // empty until added
  };
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  std::map<uint64_t, Owed> calls_;
  std::map<uint64_t, size_t> per_connection_;
};

// A window action's answer, owed once the action has run: the window's state once the desktop
// has applied the action, or once kWindowSettle has gone. A window that is gone (the action
// closed it, or the exit closed every window with the program) is answered as closed, also when
// the wait is let go unanswered.
struct ControlBridge::WindowWait {
  Responder answer;
  std::string label;
  std::weak_ptr<Window> window;
  std::function<bool(const WindowState&)> applied;
  core::Instant until;

  WindowWait() = default;
  WindowWait(const WindowWait&) = delete;
  WindowWait& operator=(const WindowWait&) = delete;
  ~WindowWait() { closed(); }
  void closed() {
    if (!answer.answered()) answer.resolve_json(dump_json(json{{"label", label}, {"closed", true}}));
  }
};

// The window actions waiting for the desktop, by window, each window's in the order of their
// deadlines. A wait is looked at alone right after its action (behind the reports it made); one
// its first look does not answer is looked at with the others every kWindowLookEvery: each
// window's state is read once a look, and only a state that changed since the last look is held
// against that window's waits, so a look costs the windows, not the waits. The exit answers those
// still waiting: the loop that would look at them has ended (a toolkit's timer is not dropped
// when its loop ends). The looks run on the event loop, holding `mutex`.
struct ControlBridge::WindowWaits {
  struct Group {
    std::weak_ptr<Window> window;
    std::string label;
    std::string shown;  // the state the last look saw, as answered
    std::deque<std::shared_ptr<WindowWait>> waits;
  };
  std::mutex mutex;
  std::map<const Window*, Group> groups;
  bool look_planned = false;

  void close_all() {
    std::map<const Window*, Group> gone;
    {
      std::lock_guard lock(mutex);
      gone.swap(groups);
    }
    for (auto& [window, group] : gone) {
      for (auto& wait : group.waits) wait->closed();
    }
  }
};

// A look's token: a look the ended loop lets go of unrun answers every wait as closed at once
// (the exit closed every window), rather than at the control socket's stop.
struct ControlBridge::WindowLook {
  std::shared_ptr<WindowWaits> waits;
  bool ran = false;
  ~WindowLook() {
    if (!ran) waits->close_all();
  }
};

std::shared_ptr<ControlBridge::WindowLook> ControlBridge::window_look() {
  auto look = std::make_shared<WindowLook>();
  look->waits = window_waits_;
  return look;
}

// --- bridge --------------------------------------------------------------------------------

ControlBridge::ControlBridge(AppCore& app, Backend& backend, SchemeResponder::Post answers)
    : app_(&app),
      backend_(&backend),
      answers_(std::move(answers)),
      owed_(std::make_shared<OwedCalls>()),
      window_waits_(std::make_shared<WindowWaits>()),
      actions_(ActionTurns::make(core::Runtime::global())),
      loop_turns_(LoopTurns::make([backend = &backend](std::function<void()> run, std::function<void()> dropped) {
        return backend->post_or_drop(std::move(run), std::move(dropped));
      })) {}

ControlBridge::~ControlBridge() { stop(); }

Result<std::unique_ptr<ControlBridge>> ControlBridge::start(AppCore& app, Backend& backend,
                                                            std::string path,
                                                            SchemeResponder::Post answers) {
  if (path.empty()) {
    auto dir = app.paths->runtime_dir();
    if (!dir) return Errf("control socket folder: {}", dir.error());
    path = (*dir / "control.sock").string();
  }
  std::unique_ptr<ControlBridge> bridge(new ControlBridge(app, backend, std::move(answers)));
  ControlBridge* self = bridge.get();
  // While a handler runs it holds the application, and with it this bridge: a server's stop that
  // stops waiting for it leaves it nothing freed to reach. A handler that finds the application
  // gone touches nothing of the bridge: a line is answered as the exit answers one it did not
  // run, and a new connection is not greeted, as at the exit.
  std::weak_ptr<AppCore> keep = app.self;
  auto server = ControlServer::start(
      path, [self, keep](const std::shared_ptr<Connection>& c, LineText line, LineHold hold) {
        const std::shared_ptr<AppCore> held = keep.lock();
        if (!held) {
          (void)c->send_line(exit_line_for(line.view()));
          return;
        }
        self->on_line(c, std::move(line), std::move(hold));
      },
      [self, keep](const std::shared_ptr<Connection>& c) {
        const std::shared_ptr<AppCore> held = keep.lock();
        if (!held) return;
        json hello = {{"type", "hello"},
                      {"app", self->app_->context->config.product_name},
                      {"version", self->app_->context->config.version},
                      {"pid", static_cast<int64_t>(::getpid())}};
        (void)c->send_line(dump_json(hello));
      },
      program_control_limits(raw_body_limit()));
  if (!server) return tl::unexpected(server.error());
  bridge->server_ = std::move(*server);
  // Never waits on a full or closed standard output.
  (void)core::log::standard_output().write_line("Vedur control socket: " + bridge->server_->path());
  return bridge;
}

void ControlBridge::stop() { stop(ExitDeadline::from_now()); }

void ControlBridge::stop(const ExitDeadline& exit) {
  if (!server_) return;
  // The actions still to play (or still playing, once their part ends) stop now: each is
  // answered that the application is shutting down, but a key script that has pushed keys,
  // which releases those it holds and says what it did.
  actions_->stop(std::string(kShuttingDownText));
  // Every line read gets its one answer before the connections close: the lines still waiting
  // are handled (with the event loop gone, each is answered that the application is shutting
  // down; a long one being read is given up), and those the line threads have not got to by the
  // exit's point for calls are answered so without them; the calls still running may finish
  // until that point, and whatever is still owed then is answered that the application is
  // shutting down, but for the calls making their change (claimed), which answer themselves. The
  // answers are written until the exit's point for answers (a connection finishes the one long
  // answer it has begun, the others go short), and the server's threads
  // are waited for until its end. Every wait is until a point fixed when the exit began, so
  // none adds to another.
  if (!server_->finish_lines(exit.calls(), exit.answers())) {
    // The line threads are behind: what they have not got to is answered as a line given up.
    (void)server_->answer_waiting_lines(exit_line_for);
  }
  // A window action that ran is answered so, with its window closed as the exit closed every
  // window; the loop that would look at it again has ended.
  window_waits_->close_all();
  (void)owed_->wait_none(server_->clock(), exit.calls());
  // A call that has claimed its answer is making its change: that call answers, whatever comes
  // of it (with the answer it committed, at once, where it has one). It is waited for until the
  // exit's point for claimed calls; one that has not answered then ran, with its outcome not
  // known, and is answered so.
  bool claimed = false;
  for (auto& responder : owed_->still_owed()) claimed = !responder.overtake(json(kShuttingDownText)) || claimed;
  if (claimed) {
    (void)owed_->wait_none(server_->clock(), exit.claimed());
    for (auto& responder : owed_->still_owed()) responder.finish_claimed(json(kRanUnfinishedText));
  }
  // An answer that was being made as the exit answered the rest is queued before the answers
  // to write are counted, so it is written too.
  (void)owed_->wait_none(server_->clock(), exit.answers());
  (void)server_->wait_written(exit.answers());
  server_->stop(exit.end());
}

std::string ControlBridge::path() const { return server_ ? server_->path() : std::string(); }

Status ControlBridge::broadcast_event(std::string_view event, const std::string& payload_json) {
  if (!server_) return Ok();
  if (server_->winding_down()) return Err(std::string(kEventsLeftOutText));
  AppCore* app = app_;
  server_->broadcast("{\"type\":\"event\",\"event\":" + dump_json(json(std::string(event))) +
                         ",\"payload\":" + payload_json + "}",
                     [app, event](const Connection& c) {
                       auto declared = c.page();
                       return app->connection_hears(page_of(declared), event);
                     });
  return Ok();
}

void ControlBridge::fetch_scheme(SchemeRequest request, std::function<void(Result<SchemeResponse>)> done,
                                 std::optional<uint64_t> caller) {
  auto dropped = [done] { done(Err(std::string(kShuttingDownText))); };
  auto job = [this, request = std::move(request), done]() mutable {
    std::string scheme = scheme_of(request.uri);
    const SchemeHandler* handler = nullptr;
    if (app_) {
      for (const auto& r : app_->schemes) {
        if (r.scheme == scheme && r.handler) handler = &r.handler;
      }
    }
    if (!handler) return done(Errf("no handler serves the scheme \"{}\"", core::echo_start(scheme)));
    SchemeResponder responder(answers_,
                              [done](SchemeResponse response) { done(std::move(response)); });
    (*handler)(std::move(request), std::move(responder));
  };
  // A control connection's request takes its turn at the loop with the connection's other work.
  if (caller) return loop_turns_->post(*caller, std::move(job), std::move(dropped));
  if (!backend_->post_or_drop(std::move(job), dropped)) dropped();
}

// A request on a custom scheme, as a page's web view would make it:
// {"op":"scheme","uri":"...","method":"GET","headers":{...},"body":"base64","frameUrl":"...",
//  "label":"main"}, answered with {"status":200,"headers":[["name","value"],...],"body":"base64"}.
void ControlBridge::scheme_op(const std::shared_ptr<Connection>& conn, const std::string& id,
                                const json& msg, std::string_view body_text, LineHold line_hold) {
  // The request is served on the loop: every text it brings is bounded, as a page's are.
  SchemeRequest request;
  auto uri = text_field(msg, "uri", "", kMaxSchemeUriBytes);
  if (!uri) return send_reject(conn, id, uri.error());
  if (uri->empty()) return send_reject(conn, id, "\"uri\" is required");
  request.uri = *uri;
  struct TextMember {
    const char* key;
    const char* fallback;
    std::string* slot;
    size_t max_bytes;
  };
  for (auto [key, fallback, slot, max_bytes] :
       {TextMember{"method", "GET", &request.method, kMaxSchemeMethodBytes},
        TextMember{"frameUrl", "", &request.frame_url, kMaxPageUrlBytes},
        TextMember{"label", "main", &request.window_label, kMaxPageLabelBytes}}) {
    auto value = text_field(msg, key, fallback, max_bytes);
    if (!value) return send_reject(conn, id, value.error());
    *slot = std::move(*value);
  }
  if (auto headers = msg.find("headers"); headers != msg.end()) {
    if (!headers->is_object()) return send_reject(conn, id, "\"headers\" must be an object");
    for (auto& [name, value] : headers->items()) {
      if (!value.is_string()) return send_reject(conn, id, "header values must be texts");
      request.headers[lower_ascii(name)] = value.get<std::string>();
    }
    if (auto bounded = check_headers(request.headers, kMaxHeaderBytes); !bounded) {
      return send_reject(conn, id, bounded.error());
    }
  }
  if (auto body = msg.find("body"); body != msg.end()) {
    auto bytes = message_body(*body, body_text, conn->winding_down());
    if (!bytes) return send_reject(conn, id, bytes.error());
    request.body = std::move(*bytes);
  } else {
    line_hold.reset();  // nothing of the line goes on with the request
  }
  // The line's hold goes with the answer: the request's body is needed until then.
  auto answer = owe(conn, id, "op:scheme", std::move(line_hold));
  if (!answer) return;
  fetch_scheme(std::move(request), [answer = *answer](Result<SchemeResponse> r) mutable {
    if (!r) return answer.reject(json(r.error()));
    json headers = json::array();
    for (auto& [name, value] : r->headers) headers.push_back(json::array({name, value}));
    std::string body = core::base64_encode(std::span<const uint8_t>(r->body));
    Bytes().swap(r->body);
    answer.resolve_json(dump_json(json{{"status", r->status}, {"headers", std::move(headers)}, {"body", std::move(body)}}));
  }, conn->id());
}

namespace {

// A key script plays a part at a time, and stops before its end when the exit or a failure gives
// it up, or when its connection has closed (at its next part; one not begun plays nothing): then
// the keys it pressed and has not released are released, and it is answered with what it did.
// Its pushes are changes the exit must not answer as never made: it takes its answer for itself
// before its first event (Responder::claim), and one the exit answered first plays nothing.
ActionTurns::Action key_script_action(uint64_t connection, Responder answer, os::input::KeysAction keys) {
  using Stop = os::input::KeysAction::Stop;
  auto script = std::make_shared<os::input::KeysAction>(std::move(keys));
  // Answers the script stopped `why`; `failure` is the error that stopped it. One that pushed
  // nothing did nothing, and is answered `failure`.
  auto stopped = [connection, script](Responder& answer, Stop why, const std::string& failure) {
    std::optional<std::string> said = script->stop(why, failure);
    if (!said) return answer.reject(json(failure));
    LOG_INFO(kControlActionsTarget, "[ControlSocket] connection {}: {}", connection, *said);
    answer.reject(json(*said));
  };
  return ActionTurns::Action{
      [answer, script, stopped]() mutable {
        // The exit answered it meanwhile: it stopped waiting for the script, which ends here.
        if (answer.answered()) {
          stopped(answer, Stop::Exit, std::string(kShuttingDownText));
          return true;
        }
        if (answer.gone()) {
          stopped(answer, Stop::CallerGone, "key script not played: its connection closed");
          return true;
        }
        if (script->will_push() && !answer.claim()) return true;  // the exit came first: nothing is pushed
        auto done = script->play_part();
        if (!done) return false;
        if (*done) {
          answer.resolve_json(dump_json(**done));
        } else {
          answer.reject(json(done->error()));
        }
        return true;
      },
      [answer, stopped](const std::string& why) mutable {
        stopped(answer, why == kShuttingDownText ? Stop::Exit : Stop::Failed, why);
      }};
}

}  // namespace

// The actions whose work grows with what a client sent (a key script of millions of keys) or
// with what the clients made (the media sessions: each answer lists them all), and a focus
// change, which keeps its order with the key scripts around it: off the line thread, each
// connection's in the order sent, in parts that take turns with other work (ActionTurns).
// What is wrong with the message itself is answered at once.
void ControlBridge::queue_action(const std::shared_ptr<Connection>& conn, const std::string& id,
                                 const std::string& op, json msg, LineHold line_hold) {
  using Part = std::function<std::optional<Result<json>>()>;
  Part part;
  std::optional<os::input::KeysAction> keys;
  if (op == "keys") {
    auto checked = os::input::KeysAction::from(std::move(msg));
    if (!checked) return send_reject(conn, id, checked.error());
    keys = std::move(*checked);
  } else if (op == "focus") {
    part = [msg = std::move(msg)]() -> std::optional<Result<json>> { return os::input::focus_op(msg); };
  } else {
    // The simulated media sessions: list them, add, remove or change one. A message that is
    // wrong in itself (a text past its bound among them) is refused before it waits for its
    // turn, so what it brought is let go at once.
    if (auto checked = os::media::sim::MediaSessions::check_op(msg); !checked) {
      return send_reject(conn, id, checked.error());
    }
    part = [msg = std::move(msg)]() -> std::optional<Result<json>> {
      return os::media::sim::MediaSessions::global().apply_op(msg);
    };
  }
  // The line's share of the received lines goes with the answer: a script waiting to play still
  // holds what its line brought.
  auto answer = owe(conn, id, "op:" + op, std::move(line_hold));
  if (!answer) return;
  std::weak_ptr<Connection> weak = conn;
  auto caller_gone = [weak] {
    auto c = weak.lock();
    return !c || c->closed();
  };
  if (keys) {
    return actions_->queue(conn->id(), key_script_action(conn->id(), *answer, std::move(*keys)), std::move(caller_gone));
  }
  actions_->queue(
      conn->id(),
      ActionTurns::Action{[answer = *answer, part = std::move(part)]() mutable {
                            // One the exit answered meanwhile goes no further.
                            if (answer.answered()) return true;
                            auto done = part();
                            if (!done) return false;
                            if (*done) {
                              answer.resolve_json(dump_json(**done));
                            } else {
                              answer.reject(json(done->error()));
                            }
                            return true;
                          },
                          [answer = *answer](const std::string& why) mutable { answer.reject(json(why)); }},
      std::move(caller_gone));
}

std::optional<Responder> ControlBridge::owe(const std::shared_ptr<Connection>& conn, const std::string& id,
                                            std::string name, LineHold line_hold) {
  const std::optional<uint64_t> key = owed_->open(conn->id());
  if (!key) {
    // At the exit the server hands over every line it has read, past the bound too: there is
    // no later for those, only the exit's answer.
    send_reject(conn, id,
                conn->winding_down().load()
                    ? std::string(kShuttingDownText)
                    : fmt::format("{} answers are owed to this connection already (at most {}); send more once some "
                                  "have come",
                                  kMaxAnswersOwed, kMaxAnswersOwed));
    return std::nullopt;
  }
  std::weak_ptr<Connection> weak = conn;
  std::weak_ptr<OwedCalls> owed = owed_;
  // The connection's hold keeps a half-closed connection open until this line is answered, and
  // room at the exit for its shortest answer; the line's keeps a raw body counted among the
  // received lines until then.
  Responder responder(
      std::move(name),
      [weak, id, hold = conn->hold(short_answer_room(id)), line_hold = std::move(line_hold), owed,
       key = *key](Answer a) mutable {
        line_hold.reset();
        if (auto c = weak.lock()) send_answer(c, id, std::move(a));
        // No longer owed, before the connection's hold goes: reading it goes on once the hold
        // goes, and the lines read then find this answer counted out already.
        if (auto calls = owed.lock()) calls->answered(key);
        hold.reset();  // answered: a copy of the responder kept elsewhere keeps nothing open
      },
      [weak] {
        auto c = weak.lock();
        return !c || c->closed();
      });
  owed_->add(*key, responder);
  return responder;
}

// --- control lines -------------------------------------------------------------------------

void ControlBridge::on_line(const std::shared_ptr<Connection>& conn, LineText line,
                            LineHold hold) {
  // Runs on the control socket's line thread: parsing and decoding here never hold up the
  // socket's traffic. Once the exit has begun, a long line still being scanned, parsed or
  // decoded is given up and answered at once as the exit answers the calls it overtakes, so
  // the exit waits for no parse, however long the line.
  const std::atomic<bool>& give_up = conn->winding_down();
  LineShape shape = scan_line(line, kMaxDepth, give_up);
  std::string_view head(line.data(), std::min<size_t>(line.size(), 512));
  if (shape.too_deep) {
    (void)conn->send_line(
        refusal_line(head, fmt::format("JSON nested deeper than {} levels", kMaxDepth)));
    return;
  }
  if (shape.given_up) {
    (void)conn->send_line(given_up_line(line, shape));
    return;
  }
  // A large body is left out of the parse and decoded straight from the line.
  std::string_view body_text;
  json msg;
  if (shape.body_begin != std::string_view::npos && shape.body_end - shape.body_begin > 4096) {
    std::string_view whole(line);
    std::string rest;
    rest.reserve(line.size() - (shape.body_end - shape.body_begin));
    rest.append(whole.substr(0, shape.body_begin)).append(whole.substr(shape.body_end));
    msg = parse_line(rest, give_up);
    body_text = whole.substr(shape.body_begin, shape.body_end - shape.body_begin);
  } else {
    msg = parse_line(line, give_up);
  }
  if (msg.is_discarded() && give_up.load()) {
    (void)conn->send_line(given_up_line(line, shape));
    return;
  }
  if (msg.is_discarded() || !msg.is_object()) {
    (void)conn->send_line(refusal_line(head, "expected one JSON object per line"));
    return;
  }
  std::string id = "null";
  if (auto it = msg.find("id"); it != msg.end()) id = echoed_id(line, shape, *it);
  if (body_text.empty()) line.release();
  if (auto op = msg.find("op"); op != msg.end()) {
    if (!op->is_string()) return send_reject(conn, id, "\"op\" must be a text");
    const std::string name = op->get<std::string>();
    return on_op(conn, id, name, msg, body_text, std::move(hold));
  }
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) {
    return send_reject(conn, id, "expected \"cmd\" (a command) or \"op\" (a control action)");
  }

  CommandRequest request;
  request.name = cmd->get<std::string>();
  if (auto body = msg.find("body"); body != msg.end()) {
    auto bytes = message_body(*body, body_text, give_up);
    if (!bytes) return send_reject(conn, id, bytes.error());
    *body = nullptr;  // the text is not needed any more
    line.release();
    if (bytes->size() > raw_body_limit()) {
      return send_reject(conn, id, fmt::format("\"body\" is larger than {} bytes", raw_body_limit()));
    }
    request.payload = std::move(*bytes);
    if (auto headers = msg.find("headers"); headers != msg.end()) {
      if (!headers->is_object()) return send_reject(conn, id, "\"headers\" must be an object");
      for (auto& [name, value] : headers->items()) {
        if (!value.is_string()) return send_reject(conn, id, "header values must be texts");
        request.headers[lower_ascii(name)] = value.get<std::string>();
      }
    }
  } else {
    hold.reset();  // nothing of the line goes on with the call
    if (auto args = msg.find("args"); args != msg.end()) {
      request.payload = std::move(*args);
    } else {
      request.payload = json::object();
    }
  }
  auto [declared, channels] = conn->page_with_channels();
  CallerPage page = page_of(declared);
  request.webview = std::string(page.webview);
  request.url = std::string(page.url);
  request.app = app_->handle();
  request.caller = conn->id();
  // A channel's messages go only to a page of ours, as the window hands them only to one.
  if (app_->admit_channel_fetch(page)) request.channels = channels;
  // The gate and the bounds of what the call brings, here on the line's thread: a call refused
  // never reaches the loop, and what it brought past its bounds is let go here.
  if (auto admitted = app_->admit_request(request); !admitted) return send_reject(conn, id, admitted.error());
  auto owed = owe(conn, id, request.name, std::move(hold));
  if (!owed) return;
  request.responder = *owed;
  AppCore* app = app_;
  Responder responder = request.responder;
  auto shutting_down = [responder]() mutable {
    responder.reject(json(kShuttingDownText));
  };
  // The call goes to the loop in its connection's turn: another client's flood of calls holds
  // it there for one call of that client, not for the flood.
  loop_turns_->post(
      conn->id(), [app, request = std::move(request)]() mutable { app->deliver_request(std::move(request)); },
      std::move(shutting_down));
}

void ControlBridge::on_op(const std::shared_ptr<Connection>& conn, const std::string& id,
                            const std::string& op, json& msg, std::string_view body_text,
                            LineHold line_hold) {
  if (op == "scheme") return scheme_op(conn, id, msg, body_text, std::move(line_hold));
  if (op == "keys" || op == "focus" || op == "media") return queue_action(conn, id, op, std::move(msg), std::move(line_hold));
  line_hold.reset();
  if (op == "input") {
    os::win::note_user_input();
    return send_value(conn, id, nullptr);
  }
  if (op == "memory") {
    // What the process holds now: the allocator's bytes in use and held free, and its threads.
    const core::MemoryReport m = core::memory_report();
    return send_value(conn, id,
                      json{{"inUse", m.in_use}, {"freeHeld", m.free_held}, {"resident", m.resident}, {"threads", m.os_threads},
                           {"coreThreads", m.core_threads}});
  }
  if (op == "power") {
    // The process's power requests as the simulated system keeps them.
    return send_value(conn, id, os::power::describe());
  }
  if (op == "taskbar") {
    // The overlay icon on a window's taskbar button (omitted "label": "main"), or null.
    auto label = text_field(msg, "label", "main");
    if (!label) return send_reject(conn, id, label.error());
    auto overlay = os::win::taskbar_overlay(os::win::own_window_handle(*label));
    if (!overlay) return send_value(conn, id, nullptr);
    return send_value(conn, id,
                      json{{"description", core::utf16_to_utf8_lossy(overlay->description)},
                           {"width", overlay->picture.width},
                           {"height", overlay->picture.height},
                           {"bgra", core::base64_encode(std::span<const uint8_t>(overlay->picture.bgra))}});
  }
  if (op == "page") {
    // The page this connection's later calls come from: its URL (omitted: our own page; any
    // text given, an empty one too, is that page's URL) and its window's label (omitted:
    // "main"). The channels the connection opened before stop carrying.
    // Both are kept for the connection's life and go with each of its calls (and the label with
    // each listener it registers): each is bounded.
    DeclaredPage declared;
    if (msg.contains("url")) {
      auto url = text_field(msg, "url", "", kMaxPageUrlBytes);
      if (!url) return send_reject(conn, id, url.error());
      declared.url = std::move(*url);
    }
    auto label = text_field(msg, "label", "main", kMaxPageLabelBytes);
    if (!label) return send_reject(conn, id, label.error());
    declared.label = std::move(*label);
    conn->set_page(declared);
    CallerPage page = page_of(declared);
    return send_value(conn, id, json{{"url", std::string(page.url)}, {"label", std::string(page.webview)}});
  }
  if (op == "toast") {
    // A click may wait for a second launch of the program: off the request loop, on a thread
    // of its own, a few at a time.
    auto answer = owe(conn, id, "op:toast", nullptr);
    if (!answer) return;
    static std::atomic<size_t> toast_ops{0};
    if (toast_ops.fetch_add(1) >= kMaxToastOps) {
      --toast_ops;
      return answer->reject(json(fmt::format("{} toast actions are running already (at most {}); try again "
                                             "once one has been answered",
                                             kMaxToastOps, kMaxToastOps)));
    }
    auto worker = core::Thread::spawn("ctl-toast", [answer = *answer, msg]() mutable {
      struct Done {
        ~Done() { --toast_ops; }
      } done;
      auto outcome = os::notify::run_toast_op(msg);
      if (outcome) {
        answer.resolve_json(dump_json(*outcome));
      } else {
        answer.reject(json(outcome.error()));
      }
    });
    if (!worker) {
      --toast_ops;
      return answer->reject(json(worker.error()));
    }
    worker->detach();
    return;
  }
  if (op == "inspect") {
    auto answer = owe(conn, id, "op:inspect", nullptr);
    if (!answer) return;
    auto shutting_down = [answer = *answer]() mutable { answer.reject(json(kShuttingDownText)); };
    loop_turns_->post(conn->id(), [this, answer = *answer]() mutable {
      json windows = json::array();
      for (auto& w : backend_->windows()) windows.push_back(window_json_with_handle(w->label(), w->state()));
      json boxes = json::array();
      for (auto& b : shown_message_boxes()) boxes.push_back({{"caption", b.caption}, {"text", b.text}});
      answer.resolve_json(dump_json(json{{"windows", windows}, {"messageBoxes", boxes}}));
    }, std::move(shutting_down));
    return;
  }
  if (op == "window") return window_op(conn, id, msg);
  send_reject(conn, id, "unknown op \"" + core::echo_start(op) + "\"");
}


// --- window actions ------------------------------------------------------------------------

void ControlBridge::window_op(const std::shared_ptr<Connection>& conn, const std::string& id, const json& msg) {
  // The label goes to the loop with the action: bounded as a page's label is.
  auto label = text_field(msg, "label", "main", kMaxPageLabelBytes);
  if (!label) return send_reject(conn, id, label.error());
  auto action = text_field(msg, "action", "");
  if (!action) return send_reject(conn, id, action.error());
  // "move" takes "x" and "y", "resize" takes "width" and "height" (logical pixels).
  std::optional<double> x, y, width, height;
  for (auto [key, slot] : {std::pair{"x", &x}, {"y", &y}, {"width", &width}, {"height", &height}}) {
    auto it = msg.find(key);
    if (it == msg.end()) continue;
    if (!it->is_number()) return send_reject(conn, id, fmt::format("\"{}\" must be a number", key));
    *slot = it->get<double>();
  }
  if (*action == "move" && (!x || !y)) return send_reject(conn, id, "\"move\" needs \"x\" and \"y\"");
  if (*action == "resize" && (!width || !height)) {
    return send_reject(conn, id, "\"resize\" needs \"width\" and \"height\"");
  }
  // What the window's state shows once the desktop has applied the action (a backend may round
  // a position or size to whole pixels).
  auto near = [](double a, double b) { return std::abs(a - b) < 1; };
  std::function<bool(const WindowState&)> applied;
  if (*action == "close") {
    applied = [](const WindowState& s) { return !s.visible; };
  } else if (*action == "minimize") {
    applied = [](const WindowState& s) { return s.minimized; };
  } else if (*action == "restore") {
    applied = [](const WindowState& s) { return !s.minimized; };
  } else if (*action == "focus") {
    applied = [](const WindowState& s) { return s.focused; };
  } else if (*action == "blur") {
    applied = [](const WindowState& s) { return !s.focused; };
  } else if (*action == "maximize") {
    applied = [](const WindowState& s) { return s.maximized; };
  } else if (*action == "unmaximize") {
    applied = [](const WindowState& s) { return !s.maximized; };
  } else if (*action == "move") {
    applied = [near, x = *x, y = *y](const WindowState& s) { return near(s.x, x) && near(s.y, y); };
  } else if (*action == "resize") {
    applied = [near, w = *width, h = *height](const WindowState& s) { return near(s.width, w) && near(s.height, h); };
  } else {
    return send_reject(conn, id, "unknown window action \"" + core::echo_start(*action) + "\"");
  }
  auto answer = owe(conn, id, "op:window", nullptr);
  if (!answer) return;
  auto shutting_down = [answer = *answer]() mutable { answer.reject(json(kShuttingDownText)); };
  loop_turns_->post(conn->id(), [this, answer = *answer, label = *label, action = *action, x, y, width,
                                 height, applied = std::move(applied)]() mutable {
    std::shared_ptr<Window> w = backend_->window(label);
    if (!w) return answer.reject(json("no window labelled " + core::echo_start(label)));
    // Each action goes through the window's own operation, which reports its events to the
    // window-event handler as a desktop would.
    Status done = Ok();
    if (action == "close") {
      done = w->close();
    } else if (action == "minimize") {
      done = w->minimize();
    } else if (action == "restore") {
      done = w->unminimize();
    } else if (action == "focus") {
      done = w->set_focus();
    } else if (action == "blur") {
      // Only a window kept in memory can lose the focus without another one taking it.
      auto* kept = dynamic_cast<HeadlessWindow*>(w.get());
      if (!kept) return answer.reject(json("the blur action needs the headless backend"));
      kept->blur();
    } else if (action == "maximize") {
      done = w->maximize();
    } else if (action == "unmaximize") {
      done = w->unmaximize();
    } else if (action == "move") {
      done = w->set_position(*x, *y);
    } else {
      done = w->set_size(*width, *height);
    }
    if (!done) return answer.reject(json(done.error()));
    // The action ran: from here on its answer is the window's state, never that it did not run.
    auto wait = std::make_shared<WindowWait>();
    wait->answer = std::move(answer);
    wait->label = label;
    wait->window = w;
    wait->applied = std::move(applied);
    wait->until = kernel::clock().now() + kWindowSettle;
    // Behind the reports the action made (the desktop posts them to the loop as it applies it).
    (void)backend_->post([this, wait = std::move(wait), look = window_look()]() mutable {
      look->ran = true;
      first_window_look(std::move(wait));
    });
  }, std::move(shutting_down));
}

void ControlBridge::first_window_look(std::shared_ptr<WindowWait> wait) {
  std::shared_ptr<Window> w = wait->window.lock();
  if (!w || backend_->window(wait->label) != w) return wait->closed();
  const WindowState state = w->state();
  if (wait->applied(state)) return wait->answer.resolve_json(dump_json(window_json(wait->label, state)));
  bool plan = false;
  {
    std::lock_guard lock(window_waits_->mutex);
    WindowWaits::Group& group = window_waits_->groups[w.get()];
    // A window made where a destroyed one was starts afresh (the waits of that one are let go,
    // answered as closed).
    if (group.window.lock() != w) group = WindowWaits::Group{w, wait->label, {}, {}};
    group.waits.push_back(std::move(wait));
    plan = !std::exchange(window_waits_->look_planned, true);
  }
  if (plan) plan_window_look();
}

void ControlBridge::look_at_windows() {
  const core::Instant now = kernel::clock().now();
  bool plan = false;
  {
    std::lock_guard lock(window_waits_->mutex);
    window_waits_->look_planned = false;
    auto& groups = window_waits_->groups;
    for (auto it = groups.begin(); it != groups.end();) {
      WindowWaits::Group& group = it->second;
      std::shared_ptr<Window> w = group.window.lock();
      if (!w || backend_->window(group.label) != w) {
        for (auto& wait : group.waits) wait->closed();
        it = groups.erase(it);
        continue;
      }
      const WindowState state = w->state();
      std::string shown = dump_json(window_json(group.label, state));
      if (shown != group.shown) {
        std::erase_if(group.waits, [&](const std::shared_ptr<WindowWait>& wait) {
          if (!wait->applied(state)) return false;
          wait->answer.resolve_json(shown);
          return true;
        });
        group.shown = std::move(shown);
      }
      while (!group.waits.empty() && group.waits.front()->until <= now) {
        group.waits.front()->answer.resolve_json(group.shown);
        group.waits.pop_front();
      }
      it = group.waits.empty() ? groups.erase(it) : std::next(it);
    }
    plan = !groups.empty() && !std::exchange(window_waits_->look_planned, true);
  }
  if (plan) plan_window_look();
}

void ControlBridge::plan_window_look() {
  (void)backend_->post_after(kWindowLookEvery, [this, look = window_look()] {
    look->ran = true;
    look_at_windows();
  });
}


}  // namespace vedur::os::shell::headless
