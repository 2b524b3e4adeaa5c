#include "os/shell/headless/backend.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "core/base64.h"
#include "core/log.h"
#include "os/shell/lifecycle.h"
#include "os/shell/message_box.h"
#include "os/sim/fault_plan.h"
#include "os/win/idle.h"

namespace vedur::os::shell::headless {

using nlohmann::json;

namespace {

std::string reply_line(const json& id, const Answer& a) {
  std::string head = "{\"type\":";
  switch (a.kind) {
    case Answer::Kind::Json:
      return head + "\"resolve\",\"id\":" + dump_json(id) + ",\"value\":" + a.json + "}";
    case Answer::Kind::Bytes:
      return head + "\"resolve\",\"id\":" + dump_json(id) + ",\"bytes\":\"" +
             core::base64_encode(std::span<const uint8_t>(a.bytes)) + "\"}";
    case Answer::Kind::Reject:
      break;
  }
  return head + "\"reject\",\"id\":" + dump_json(id) + ",\"error\":" + a.json + "}";
}

void send_reject(const std::shared_ptr<Connection>& conn, const json& id, const std::string& text) {
  (void)conn->send_line(reply_line(id, Answer{Answer::Kind::Reject, dump_json(json(text)), {}}));
}

void send_value(const std::shared_ptr<Connection>& conn, const json& id, const json& value) {
  (void)conn->send_line(reply_line(id, Answer{Answer::Kind::Json, dump_json(value), {}}));
}

json window_json(const Window& w) {
  WindowState s = w.state();
  return json{{"label", w.label()},     {"visible", s.visible}, {"minimized", s.minimized},
              {"maximized", s.maximized}, {"focused", s.focused}, {"width", s.width},
              {"height", s.height},     {"x", s.x},             {"y", s.y}};
}

}  // namespace

// --- windows -------------------------------------------------------------------------------

WindowState HeadlessWindow::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

Status HeadlessWindow::show() {
  std::lock_guard lock(mutex_);
  state_.visible = true;
  return Ok();
}

Status HeadlessWindow::hide() {
  std::lock_guard lock(mutex_);
  state_.visible = false;
  state_.focused = false;
  return Ok();
}

Status HeadlessWindow::minimize() {
  std::lock_guard lock(mutex_);
  state_.minimized = true;
  state_.focused = false;
  return Ok();
}

Status HeadlessWindow::unminimize() {
  std::lock_guard lock(mutex_);
  state_.minimized = false;
  return Ok();
}

Status HeadlessWindow::set_focus() {
  std::lock_guard lock(mutex_);
  if (!state_.visible || state_.minimized) return Err("a hidden or minimised window cannot take the focus");
  state_.focused = true;
  return Ok();
}

void HeadlessWindow::blur() {
  std::lock_guard lock(mutex_);
  state_.focused = false;
}

// --- backend -------------------------------------------------------------------------------

HeadlessBackend::HeadlessBackend(BackendOptions options)
    : options_(std::move(options)), loop_thread_(std::this_thread::get_id()) {}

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
  {
    std::lock_guard lock(loop_mutex_);
    if (ended_) return false;
    queue_.push_back(std::move(fn));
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

bool HeadlessBackend::is_loop_thread() const {
  std::lock_guard lock(loop_mutex_);
  return std::this_thread::get_id() == loop_thread_;
}

void HeadlessBackend::run_loop() {
  std::unique_lock lock(loop_mutex_);
  loop_thread_ = std::this_thread::get_id();
  while (!stopped_) {
    if (!queue_.empty()) {
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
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
  s.visible = spec.visible;
  s.maximized = spec.maximized;
  s.focused = spec.visible && spec.focus;
  s.width = spec.width;
  s.height = spec.height;
  s.x = spec.x.value_or(0);
  s.y = spec.y.value_or(0);
  auto w = std::make_shared<HeadlessWindow>(spec.label, s);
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

// --- control lines -------------------------------------------------------------------------

void HeadlessBackend::on_line(const std::shared_ptr<Connection>& conn, std::string line) {
  json msg = json::parse(line, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) {
    (void)conn->send_line(R"({"type":"error","error":"expected one JSON object per line"})");
    return;
  }
  json id = msg.contains("id") ? msg["id"] : json(nullptr);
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
    auto bytes = core::base64_decode(body->get<std::string>(), core::Base64Padding::Canonical);
    if (!bytes) return send_reject(conn, id, "\"body\": " + bytes.error());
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
  } else {
    request.payload = msg.contains("args") ? msg["args"] : json::object();
  }
  request.webview = "main";
  request.app = app_->handle();
  request.channels = conn;
  std::weak_ptr<Connection> weak = conn;
  request.responder = Responder(request.name, [weak, id](Answer a) {
    if (auto c = weak.lock()) (void)c->send_line(reply_line(id, a));
  });
  AppCore* app = app_;
  Responder responder = request.responder;
  if (!post([app, request = std::move(request)]() mutable {
        app->deliver_request(std::move(request));
      })) {
    responder.reject(json("the application is shutting down"));
  }
}

void HeadlessBackend::on_op(const std::shared_ptr<Connection>& conn, const json& id,
                            const std::string& op, const json& msg) {
  if (op == "input") {
    os::win::note_user_input();
    return send_value(conn, id, nullptr);
  }
  std::weak_ptr<Connection> weak = conn;
  if (op == "inspect") {
    bool posted = post([this, weak, id] {
      json windows = json::array();
      for (auto& w : this->windows()) windows.push_back(window_json(*w));
      json boxes = json::array();
      for (auto& b : shown_message_boxes()) boxes.push_back({{"caption", b.caption}, {"text", b.text}});
      if (auto c = weak.lock()) send_value(c, id, json{{"windows", windows}, {"messageBoxes", boxes}});
    });
    if (!posted) send_reject(conn, id, "the application is shutting down");
    return;
  }
  if (op == "window") {
    std::string label = msg.value("label", std::string("main"));
    std::string action = msg.value("action", std::string());
    bool posted = post([this, weak, id, label, action] {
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
    });
    if (!posted) send_reject(conn, id, "the application is shutting down");
    return;
  }
  send_reject(conn, id, "unknown op \"" + op + "\"");
}

}  // namespace vedur::os::shell::headless
