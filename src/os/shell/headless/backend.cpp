#include "os/shell/headless/backend.h"

#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/base64.h"
#include "core/log.h"
#include "os/shell/lifecycle.h"
#include "os/shell/message_box.h"
#include "os/sim/fault_plan.h"
#include "os/sim/world.h"
#include "os/win/idle.h"

namespace vedur::os::shell::headless {

using nlohmann::json;

namespace {

// Nesting a client's line may use: deeper lines are refused before parsing, so nothing that
// walks a parsed value recursively can run out of stack.
constexpr size_t kMaxDepth = 64;
// Largest raw body a call may carry (its base64 text must also fit in one line).
constexpr size_t kMaxBody = 64u << 20;

// Index of the quote that closes a JSON string whose text starts at `pos`, or npos; `escaped`
// tells whether the text holds any escape.
size_t string_end(std::string_view t, size_t pos, bool& escaped) {
  escaped = false;
  while (pos < t.size()) {
    const void* quote = std::memchr(t.data() + pos, '"', t.size() - pos);
    if (!quote) return std::string_view::npos;
    size_t q = static_cast<size_t>(static_cast<const char*>(quote) - t.data());
    const void* slash = std::memchr(t.data() + pos, '\\', q - pos);
    if (!slash) return q;
    escaped = true;
    pos = static_cast<size_t>(static_cast<const char*>(slash) - t.data()) + 2;
  }
  return std::string_view::npos;
}

size_t skip_space(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
  return i;
}

// What one pass over a line finds before it is parsed: whether arrays and objects nest deeper
// than the limit, and where the text of a top-level "body" member lies when it holds no escape
// (a large body is then decoded from the line itself, without going through the parser).
struct LineShape {
  bool too_deep = false;
  size_t body_begin = std::string_view::npos;
  size_t body_end = std::string_view::npos;
};

LineShape scan_line(std::string_view t, size_t limit) {
  LineShape shape;
  size_t depth = 0;
  for (size_t i = 0; i < t.size();) {
    char ch = t[i];
    if (ch == '"') {
      bool escaped = false;
      size_t end = string_end(t, i + 1, escaped);
      if (end == std::string_view::npos) return shape;  // the parser names the fault
      if (depth == 1 && !escaped && t.substr(i + 1, end - i - 1) == "body") {
        size_t j = skip_space(t, end + 1);
        if (j < t.size() && t[j] == ':') {
          j = skip_space(t, j + 1);
          if (j < t.size() && t[j] == '"') {
            size_t value_end = string_end(t, j + 1, escaped);
            if (value_end == std::string_view::npos) return shape;
            if (!escaped) {
              shape.body_begin = j + 1;
              shape.body_end = value_end;
            }
            i = value_end + 1;
            continue;
          }
        }
      }
      i = end + 1;
      continue;
    }
    if (ch == '[' || ch == '{') {
      if (++depth > limit) {
        shape.too_deep = true;
        return shape;
      }
    } else if ((ch == ']' || ch == '}') && depth > 0) {
      --depth;
    }
    ++i;
  }
  return shape;
}

// `id` is the JSON text of the call's id, echoed as it came.
std::string reply_line(const std::string& id, const Answer& a) {
  std::string out;
  switch (a.kind) {
    case Answer::Kind::Json:
      out.reserve(id.size() + a.json.size() + 40);
      out.append("{\"type\":\"resolve\",\"id\":").append(id).append(",\"value\":");
      out.append(a.json).append("}");
      return out;
    case Answer::Kind::Bytes: {
      std::string encoded = core::base64_encode(std::span<const uint8_t>(a.bytes));
      out.reserve(id.size() + encoded.size() + 40);
      out.append("{\"type\":\"resolve\",\"id\":").append(id).append(",\"bytes\":\"");
      out.append(encoded).append("\"}");
      return out;
    }
    case Answer::Kind::Reject:
      break;
  }
  out.append("{\"type\":\"reject\",\"id\":").append(id).append(",\"error\":");
  out.append(a.json).append("}");
  return out;
}

void send_reject(const std::shared_ptr<Connection>& conn, const std::string& id,
                 const std::string& text) {
  (void)conn->send_line(reply_line(id, Answer{Answer::Kind::Reject, dump_json(json(text)), {}}));
}

void send_value(const std::shared_ptr<Connection>& conn, const std::string& id, const json& value) {
  (void)conn->send_line(reply_line(id, Answer{Answer::Kind::Json, dump_json(value), {}}));
}

// Sends an answer; one the connection cannot carry is turned into a rejection that says why.
void send_answer(const std::shared_ptr<Connection>& conn, const std::string& id, const Answer& a) {
  auto sent = conn->send_line(reply_line(id, a));
  if (!sent && a.kind != Answer::Kind::Reject && !conn->closed()) {
    send_reject(conn, id, sent.error());
  }
}

// A text field of a control message: `fallback` when absent, an error when of another type.
Result<std::string> text_field(const json& msg, const char* key, std::string fallback) {
  auto it = msg.find(key);
  if (it == msg.end()) return fallback;
  if (!it->is_string()) return Errf("\"{}\" must be a text", key);
  return it->get<std::string>();
}

json window_json(const Window& w) {
  WindowState s = w.state();
  return json{{"label", w.label()},     {"visible", s.visible}, {"minimized", s.minimized},
              {"maximized", s.maximized}, {"focused", s.focused}, {"width", s.width},
              {"height", s.height},     {"x", s.x},             {"y", s.y}};
}

}  // namespace

// --- web views -----------------------------------------------------------------------------

Result<uint32_t> HeadlessWebView::browser_process_id() {
  loop_->check("WebView::browser_process_id");
  bool empty = false;
  if (auto f = web_view_step_fault(WebViewStep::BrowserProcessId, &empty); !f) {
    return tl::unexpected(f.error());
  }
  if (empty) return 0u;
  return sim::World::global().webview_browser_pid();
}

Status HeadlessWebView::set_permission_handler(PermissionHandler handler) {
  loop_->check("WebView::set_permission_handler");
  if (auto f = web_view_step_fault(WebViewStep::PermissionHandler); !f) return f;
  permission_handler_ = std::move(handler);
  settings_.permission_handler = permission_handler_ != nullptr;
  return Ok();
}

Status HeadlessWebView::set_new_window_handler(NewWindowHandler handler) {
  loop_->check("WebView::set_new_window_handler");
  if (auto f = web_view_step_fault(WebViewStep::NewWindowHandler); !f) return f;
  new_window_handler_ = std::move(handler);
  settings_.new_window_handler = new_window_handler_ != nullptr;
  return Ok();
}

Status HeadlessWebView::set_browser_accelerator_keys(bool enabled) {
  loop_->check("WebView::set_browser_accelerator_keys");
  if (auto f = web_view_step_fault(WebViewStep::AcceleratorKeys); !f) return f;
  settings_.accelerator_keys = enabled;
  return Ok();
}

Status HeadlessWebView::set_inspector_enabled(bool enabled) {
  loop_->check("WebView::set_inspector_enabled");
  if (auto f = web_view_step_fault(WebViewStep::Inspector); !f) return f;
  settings_.inspector = enabled;
  return Ok();
}

Status HeadlessWebView::clear_disk_cache() {
  loop_->check("WebView::clear_disk_cache");
  if (auto f = web_view_step_fault(WebViewStep::ClearDiskCache); !f) return f;
  ++settings_.disk_cache_clears;
  return Ok();
}

Status HeadlessWebView::set_zoom(double factor) {
  loop_->check("WebView::set_zoom");
  if (!(factor > 0) || factor > 100) return Errf("zoom factor {} out of range", factor);
  if (auto f = web_view_step_fault(WebViewStep::Zoom); !f) return f;
  settings_.zoom = factor;
  return Ok();
}

Status HeadlessWebView::set_user_agent(std::string user_agent) {
  loop_->check("WebView::set_user_agent");
  if (auto f = web_view_step_fault(WebViewStep::UserAgent); !f) return f;
  settings_.user_agent = std::move(user_agent);
  return Ok();
}

std::string HeadlessWebView::url() const {
  loop_->check("WebView::url");
  return url_;
}

PermissionDecision HeadlessWebView::request_permission(const PermissionRequest& request) {
  loop_->check("WebView::request_permission");
  if (!permission_handler_) return PermissionDecision::Default;
  return permission_handler_(request);
}

bool HeadlessWebView::request_new_window(const NewWindowRequest& request) {
  loop_->check("WebView::request_new_window");
  if (!new_window_handler_) return false;
  new_window_handler_(request);
  return true;
}

HeadlessWebView::Settings HeadlessWebView::settings() const {
  loop_->check("WebView::settings");
  return settings_;
}

// --- windows -------------------------------------------------------------------------------

HeadlessWindow::HeadlessWindow(std::string label, WindowState initial,
                               std::shared_ptr<const LoopThread> loop, std::string url)
    : label_(std::move(label)),
      loop_(std::move(loop)),
      state_(std::move(initial)),
      web_view_(std::make_shared<HeadlessWebView>(label_, loop_, std::move(url))) {}

WindowState HeadlessWindow::state() const {
  check("Window::state");
  return state_;
}

Status HeadlessWindow::show() {
  check("Window::show");
  state_.visible = true;
  return Ok();
}

Status HeadlessWindow::hide() {
  check("Window::hide");
  state_.visible = false;
  state_.focused = false;
  return Ok();
}

Status HeadlessWindow::minimize() {
  check("Window::minimize");
  state_.minimized = true;
  state_.focused = false;
  return Ok();
}

Status HeadlessWindow::unminimize() {
  check("Window::unminimize");
  state_.minimized = false;
  return Ok();
}

Status HeadlessWindow::set_focus() {
  check("Window::set_focus");
  if (!state_.visible || state_.minimized) return Err("a hidden or minimised window cannot take the focus");
  state_.focused = true;
  return Ok();
}

Status HeadlessWindow::maximize() {
  check("Window::maximize");
  state_.maximized = true;
  return Ok();
}

Status HeadlessWindow::unmaximize() {
  check("Window::unmaximize");
  state_.maximized = false;
  return Ok();
}

Status HeadlessWindow::set_fullscreen(bool fullscreen) {
  check("Window::set_fullscreen");
  state_.fullscreen = fullscreen;
  return Ok();
}

Status HeadlessWindow::set_size(double width, double height) {
  check("Window::set_size");
  if (!(width > 0) || !(height > 0)) return Errf("window size {}x{} is not positive", width, height);
  state_.width = width;
  state_.height = height;
  return Ok();
}

Status HeadlessWindow::set_position(double x, double y) {
  check("Window::set_position");
  if (!std::isfinite(x) || !std::isfinite(y)) return Err("window position is not finite");
  state_.x = x;
  state_.y = y;
  return Ok();
}

Status HeadlessWindow::start_dragging() {
  check("Window::start_dragging");
  if (!state_.visible) return Err("a hidden window cannot be dragged");
  ++drags_;
  return Ok();
}

Status HeadlessWindow::set_rounded_corners(bool rounded) {
  check("Window::set_rounded_corners");
  state_.rounded = rounded;
  return Ok();
}

Status HeadlessWindow::set_decorations(bool decorated) {
  check("Window::set_decorations");
  state_.decorated = decorated;
  return Ok();
}

Status HeadlessWindow::set_title(std::string title) {
  check("Window::set_title");
  state_.title = std::move(title);
  return Ok();
}

Status HeadlessWindow::set_icon(const Icon& icon) {
  check("Window::set_icon");
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != uint64_t{icon.width} * icon.height * 4) {
    return Errf("icon of {}x{} needs {} RGBA bytes, has {}", icon.width, icon.height,
                uint64_t{icon.width} * icon.height * 4, icon.rgba.size());
  }
  icon_ = icon;
  return Ok();
}

Status HeadlessWindow::close() {
  check("Window::close");
  if (!close_sink_) return Err("the window is not attached to a running application");
  close_sink_(*this);
  return Ok();
}

Status HeadlessWindow::with_web_view(const std::function<void(WebView&)>& fn) {
  check("Window::with_web_view");
  if (auto f = web_view_step_fault(WebViewStep::WithWebView); !f) return f;
  fn(*web_view_);
  return Ok();
}

void HeadlessWindow::blur() {
  check("Window::blur");
  state_.focused = false;
}

std::optional<Icon> HeadlessWindow::icon() const {
  check("Window::icon");
  return icon_;
}

uint64_t HeadlessWindow::drags_started() const {
  check("Window::drags_started");
  return drags_;
}

// --- backend -------------------------------------------------------------------------------

HeadlessBackend::HeadlessBackend(BackendOptions options) : options_(std::move(options)) {
  // Until a thread runs the loop, the one that made the backend counts as its loop thread.
  loop_->bind();
}

HeadlessBackend::~HeadlessBackend() { shutdown(); }

Status HeadlessBackend::start(AppCore& app) {
  app_ = &app;
  std::string path = options_.control_socket;
  if (path.empty()) {
    auto dir = app.paths->runtime_dir();
    if (!dir) return Errf("control socket folder: {}", dir.error());
    path = (*dir / "control.sock").string();
  }
  auto server = ControlServer::start(
      path, [this](const std::shared_ptr<Connection>& c, std::string line) {
        on_line(c, std::move(line));
      },
      [this](const std::shared_ptr<Connection>& c) {
        json hello = {{"type", "hello"},
                      {"app", app_->context->config.product_name},
                      {"version", app_->context->config.version},
                      {"pid", static_cast<int64_t>(::getpid())}};
        (void)c->send_line(dump_json(hello));
      });
  if (!server) return tl::unexpected(server.error());
  server_ = std::move(*server);
  // Never waits on a full or closed standard output.
  (void)core::log::standard_output().write_line("Vedur control socket: " + server_->path());

  // SIGINT, SIGTERM and SIGHUP ask the application to exit; a second one, or one while it
  // winds down, ends the process at once (os/shell/lifecycle).
  core::StopFlag stop = signals_stop_;
  std::weak_ptr<AppCore> weak = app.self;
  auto signals = core::Thread::spawn(
      "signals",
      [stop, weak] {
        while (!core::stop_requested(stop)) {
          if (!wait_termination_request(std::chrono::milliseconds(200))) continue;
          if (auto core = weak.lock()) AppHandle(core).exit(0);
        }
      },
      core::ThreadOptions{0, stop});
  if (signals) signals_thread_ = std::move(*signals);
  return Ok();
}

void HeadlessBackend::shutdown() {
  core::request_stop(signals_stop_);
  if (signals_thread_.joinable()) {
    (void)signals_thread_.join_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  }
  if (server_) server_->stop();
}

std::string HeadlessBackend::control_socket_path() const {
  return server_ ? server_->path() : std::string();
}

bool HeadlessBackend::post(std::function<void()> fn) {
  return post_or_drop(std::move(fn), nullptr);
}

bool HeadlessBackend::post_or_drop(std::function<void()> fn, std::function<void()> dropped) {
  {
    std::lock_guard lock(loop_mutex_);
    if (ended_) return false;
    queue_.push_back(Posted{std::move(fn), std::move(dropped)});
  }
  loop_cv_.notify_one();
  return true;
}

bool HeadlessBackend::post_after(core::Duration delay, std::function<void()> fn) {
  {
    std::lock_guard lock(loop_mutex_);
    if (ended_) return false;
    timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
  }
  loop_cv_.notify_one();
  return true;
}

bool HeadlessBackend::is_loop_thread() const { return loop_->is_current(); }

void HeadlessBackend::run_loop() {
  std::unique_lock lock(loop_mutex_);
  loop_->bind();
  while (!stopped_) {
    if (!queue_.empty()) {
      auto posted = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      posted.run();
      posted = {};
      lock.lock();
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    if (!timers_.empty() && timers_.begin()->first <= now) {
      auto fn = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      continue;
    }
    if (timers_.empty()) {
      loop_cv_.wait(lock);
    } else {
      loop_cv_.wait_until(lock, timers_.begin()->first);
    }
  }
  ended_ = true;
  auto queue = std::move(queue_);
  auto timers = std::move(timers_);
  lock.unlock();  // what was left is dropped outside the lock
  for (auto& posted : queue) {
    if (posted.dropped) posted.dropped();
  }
}

void HeadlessBackend::stop_loop() {
  {
    std::lock_guard lock(loop_mutex_);
    stopped_ = true;
    ended_ = true;
  }
  loop_cv_.notify_all();
}

Result<std::shared_ptr<Window>> HeadlessBackend::create_window(const context::MainWindowSpec& spec) {
  if (auto f = sim::fault("CreateWindowExW")) {
    return Errf("CreateWindowExW failed: {} (0x{:08X})",
                f->message.empty() ? "window creation refused" : f->message, f->code);
  }
  std::lock_guard lock(windows_mutex_);
  for (auto& w : windows_) {
    if (w->label() == spec.label) return Errf("a window labelled {} already exists", spec.label);
  }
  WindowState s;
  s.title = spec.title;
  s.decorated = spec.decorations;
  s.fullscreen = spec.fullscreen;
  s.visible = spec.visible;
  s.maximized = spec.maximized;
  s.focused = spec.visible && spec.focus;
  s.width = spec.width;
  s.height = spec.height;
  s.x = spec.x.value_or(0);
  s.y = spec.y.value_or(0);
  auto w = std::make_shared<HeadlessWindow>(spec.label, s, loop_, spec.page);
  AppCore* app = app_;
  w->set_close_sink([this, app](HeadlessWindow& window) {
    std::weak_ptr<HeadlessWindow> weak;
    {
      std::lock_guard lock(windows_mutex_);
      for (auto& x : windows_) {
        if (x.get() == &window) weak = x;
      }
    }
    (void)post([app, weak] {
      if (auto strong = weak.lock(); strong && app) {
        app->deliver_window_event(*strong, WindowEventKind::CloseRequested);
      }
    });
  });
  windows_.push_back(w);
  return std::shared_ptr<Window>(w);
}

std::shared_ptr<Window> HeadlessBackend::window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  for (auto& w : windows_) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Window>> HeadlessBackend::windows() {
  std::lock_guard lock(windows_mutex_);
  return {windows_.begin(), windows_.end()};
}

void HeadlessBackend::destroy_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  std::erase_if(windows_, [&](const auto& w) { return w->label() == label; });
}

Status HeadlessBackend::emit(std::string_view event, const std::string& payload_json) {
  if (!server_) return Ok();
  server_->broadcast("{\"type\":\"event\",\"event\":" + dump_json(json(std::string(event))) +
                     ",\"payload\":" + payload_json + "}");
  return Ok();
}

std::vector<MonitorInfo> HeadlessBackend::monitors() {
  loop_->check("Backend::monitors");
  std::vector<MonitorInfo> out;
  for (const auto& m : sim::World::global().monitors()) {
    out.push_back(MonitorInfo{static_cast<double>(m.rect.left), static_cast<double>(m.rect.top),
                              static_cast<double>(m.rect.width()),
                              static_cast<double>(m.rect.height()), 1.0, m.primary});
  }
  return out;
}

void HeadlessBackend::script_dialogs(std::vector<ScriptedDialogAnswer> answers) {
  std::lock_guard lock(dialogs_mutex_);
  dialog_script_.assign(answers.begin(), answers.end());
}

std::vector<HeadlessBackend::ShownDialog> HeadlessBackend::shown_dialogs() const {
  std::lock_guard lock(dialogs_mutex_);
  return dialogs_shown_;
}

void HeadlessBackend::show_message_dialog(MessageDialogSpec spec, MessageDialogDone done) {
  loop_->check("Backend::show_message_dialog");
  bool accepted = false;
  {
    std::lock_guard lock(dialogs_mutex_);
    if (!dialog_script_.empty()) {
      accepted = dialog_script_.front().accepted;
      dialog_script_.pop_front();
    }
    dialogs_shown_.push_back(ShownDialog{std::move(spec), std::nullopt});
  }
  if (done) done(accepted);
}

void HeadlessBackend::show_file_dialog(FileDialogSpec spec, FileDialogDone done) {
  loop_->check("Backend::show_file_dialog");
  std::optional<std::vector<std::string>> paths;
  {
    std::lock_guard lock(dialogs_mutex_);
    if (!dialog_script_.empty()) {
      paths = dialog_script_.front().paths;
      dialog_script_.pop_front();
    }
    dialogs_shown_.push_back(ShownDialog{std::nullopt, std::move(spec)});
  }
  if (done) done(std::move(paths));
}

void HeadlessBackend::fetch_scheme(SchemeRequest request,
                                   std::function<void(Result<SchemeResponse>)> done) {
  (void)request;
  done(Err("not yet"));
}

// --- control lines -------------------------------------------------------------------------

void HeadlessBackend::on_line(const std::shared_ptr<Connection>& conn, std::string line) {
  // Runs on the control socket's line thread: parsing and decoding here never hold up the
  // socket's traffic.
  LineShape shape = scan_line(line, kMaxDepth);
  std::string_view head(line.data(), std::min<size_t>(line.size(), 512));
  if (shape.too_deep) {
    (void)conn->send_line(
        refusal_line(head, fmt::format("JSON nested deeper than {} levels", kMaxDepth)));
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
    msg = json::parse(rest, nullptr, false);
    body_text = whole.substr(shape.body_begin, shape.body_end - shape.body_begin);
  } else {
    msg = json::parse(line, nullptr, false);
  }
  if (msg.is_discarded() || !msg.is_object()) {
    (void)conn->send_line(refusal_line(head, "expected one JSON object per line"));
    return;
  }
  if (body_text.empty()) std::string().swap(line);
  std::string id = "null";
  if (auto it = msg.find("id"); it != msg.end()) id = dump_json(*it);
  if (auto op = msg.find("op"); op != msg.end()) {
    if (!op->is_string()) return send_reject(conn, id, "\"op\" must be a text");
    return on_op(conn, id, op->get<std::string>(), msg);
  }
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) {
    return send_reject(conn, id, "expected \"cmd\" (a command) or \"op\" (a control action)");
  }

  CommandRequest request;
  request.name = cmd->get<std::string>();
  if (auto body = msg.find("body"); body != msg.end()) {
    if (!body->is_string()) return send_reject(conn, id, "\"body\" must be base64 text");
    std::string_view text =
        body_text.empty() ? std::string_view(body->get_ref<const std::string&>()) : body_text;
    if (text.size() / 4 * 3 > kMaxBody + 2) {
      return send_reject(conn, id, fmt::format("\"body\" is larger than {} bytes", kMaxBody));
    }
    auto bytes = core::base64_decode(text, core::Base64Padding::Canonical);
    if (!bytes) return send_reject(conn, id, "\"body\": " + bytes.error());
    *body = nullptr;  // the text is not needed any more
    std::string().swap(line);
    if (bytes->size() > kMaxBody) {
      return send_reject(conn, id, fmt::format("\"body\" is larger than {} bytes", kMaxBody));
    }
    request.payload = std::move(*bytes);
    if (auto headers = msg.find("headers"); headers != msg.end()) {
      if (!headers->is_object()) return send_reject(conn, id, "\"headers\" must be an object");
      for (auto& [name, value] : headers->items()) {
        if (!value.is_string()) return send_reject(conn, id, "header values must be texts");
        std::string lower = name;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        request.headers[lower] = value.get<std::string>();
      }
    }
  } else if (auto args = msg.find("args"); args != msg.end()) {
    request.payload = std::move(*args);
  } else {
    request.payload = json::object();
  }
  request.webview = "main";
  request.app = app_->handle();
  request.channels = conn;
  std::weak_ptr<Connection> weak = conn;
  // The hold keeps a half-closed connection open until this call is answered.
  request.responder = Responder(request.name, [weak, id, hold = conn->hold()](Answer a) {
    if (auto c = weak.lock()) send_answer(c, id, a);
  });
  AppCore* app = app_;
  Responder responder = request.responder;
  auto shutting_down = [responder]() mutable {
    responder.reject(json("the application is shutting down"));
  };
  if (!post_or_drop([app, request = std::move(request)]() mutable {
        app->deliver_request(std::move(request));
      }, shutting_down)) {
    shutting_down();
  }
}

void HeadlessBackend::on_op(const std::shared_ptr<Connection>& conn, const std::string& id,
                            const std::string& op, const json& msg) {
  if (op == "input") {
    os::win::note_user_input();
    return send_value(conn, id, nullptr);
  }
  std::weak_ptr<Connection> weak = conn;
  auto hold = conn->hold();
  auto shutting_down = [weak, id, hold] {
    if (auto c = weak.lock()) send_reject(c, id, "the application is shutting down");
  };
  if (op == "inspect") {
    bool posted = post_or_drop([this, weak, id, hold] {
      json windows = json::array();
      for (auto& w : this->windows()) windows.push_back(window_json(*w));
      json boxes = json::array();
      for (auto& b : shown_message_boxes()) boxes.push_back({{"caption", b.caption}, {"text", b.text}});
      if (auto c = weak.lock()) send_value(c, id, json{{"windows", windows}, {"messageBoxes", boxes}});
    }, shutting_down);
    if (!posted) send_reject(conn, id, "the application is shutting down");
    return;
  }
  if (op == "window") {
    auto label = text_field(msg, "label", "main");
    if (!label) return send_reject(conn, id, label.error());
    auto action = text_field(msg, "action", "");
    if (!action) return send_reject(conn, id, action.error());
    bool posted = post_or_drop([this, weak, id, hold, label = *label, action = *action] {
      auto c = weak.lock();
      std::shared_ptr<HeadlessWindow> w;
      {
        std::lock_guard lock(windows_mutex_);
        for (auto& x : windows_) {
          if (x->label() == label) w = x;
        }
      }
      if (!w) {
        if (c) send_reject(c, id, "no window labelled " + label);
        return;
      }
      if (action == "close") {
        app_->deliver_window_event(*w, WindowEventKind::CloseRequested);
      } else if (action == "minimize") {
        (void)w->minimize();
        app_->deliver_window_event(*w, WindowEventKind::Minimized);
      } else if (action == "restore") {
        (void)w->unminimize();
        app_->deliver_window_event(*w, WindowEventKind::Restored);
      } else if (action == "focus") {
        (void)w->set_focus();
        app_->deliver_window_event(*w, WindowEventKind::Focused);
      } else if (action == "blur") {
        w->blur();
        app_->deliver_window_event(*w, WindowEventKind::Unfocused);
      } else {
        if (c) send_reject(c, id, "unknown window action \"" + action + "\"");
        return;
      }
      if (c) send_value(c, id, window_json(*w));
    }, shutting_down);
    if (!posted) send_reject(conn, id, "the application is shutting down");
    return;
  }
  send_reject(conn, id, "unknown op \"" + op + "\"");
}

}  // namespace vedur::os::shell::headless
