#include "os/shell/headless/backend.h"

#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/base64.h"
#include "core/log.h"
#include "os/shell/lifecycle.h"
#include "os/shell/message_box.h"
#include "os/sim/fault_plan.h"
#include "os/sim/world.h"
#include "os/win/idle.h"
#include "os/win/taskbar.h"

namespace vedur::os::shell::headless {

using nlohmann::json;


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
  if (std::exchange(state_.focused, false)) report(WindowEventKind::Unfocused);
  return Ok();
}

Status HeadlessWindow::minimize() {
  check("Window::minimize");
  bool was_focused = std::exchange(state_.focused, false);
  if (!std::exchange(state_.minimized, true)) report(WindowEventKind::Minimized);
  if (was_focused) report(WindowEventKind::Unfocused);
  return Ok();
}

Status HeadlessWindow::unminimize() {
  check("Window::unminimize");
  if (std::exchange(state_.minimized, false)) report(WindowEventKind::Restored);
  return Ok();
}

Status HeadlessWindow::set_focus() {
  check("Window::set_focus");
  if (!state_.visible || state_.minimized) return Err("a hidden or minimised window cannot take the focus");
  if (!std::exchange(state_.focused, true)) report(WindowEventKind::Focused);
  return Ok();
}

Status HeadlessWindow::maximize() {
  check("Window::maximize");
  if (!std::exchange(state_.maximized, true)) report(WindowEventKind::Resized);
  return Ok();
}

Status HeadlessWindow::unmaximize() {
  check("Window::unmaximize");
  if (std::exchange(state_.maximized, false)) report(WindowEventKind::Resized);
  return Ok();
}

Status HeadlessWindow::set_fullscreen(bool fullscreen) {
  check("Window::set_fullscreen");
  if (std::exchange(state_.fullscreen, fullscreen) != fullscreen) report(WindowEventKind::Resized);
  return Ok();
}

Status HeadlessWindow::set_size(double width, double height) {
  check("Window::set_size");
  if (!(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height)) {
    return Errf("window size {}x{} is not a positive size", width, height);
  }
  if (state_.width == width && state_.height == height) return Ok();
  state_.width = width;
  state_.height = height;
  report(WindowEventKind::Resized);
  return Ok();
}

Status HeadlessWindow::set_position(double x, double y) {
  check("Window::set_position");
  if (!std::isfinite(x) || !std::isfinite(y)) return Err("window position is not finite");
  if (state_.x == x && state_.y == y) return Ok();
  state_.x = x;
  state_.y = y;
  report(WindowEventKind::Moved);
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
  if (!sink_) return Err("the window is not attached to a running application");
  report(WindowEventKind::CloseRequested);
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
  if (std::exchange(state_.focused, false)) report(WindowEventKind::Unfocused);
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

HeadlessBackend::HeadlessBackend(BackendOptions options)
    : options_(std::move(options)),
      gate_(std::make_shared<LoopGate>([this](std::function<void()> fn) { return post(std::move(fn)); })) {
  // Until a thread runs the loop, the one that made the backend counts as its loop thread.
  loop_->bind();
}

HeadlessBackend::~HeadlessBackend() {
  gate_->close();
  shutdown();
}

Status HeadlessBackend::start(AppCore& app) {
  for (const auto& r : app.schemes) {
    if (auto s = check_scheme_name(r.scheme); !s) return s;
  }
  app_ = &app;
  auto bridge = ControlBridge::start(app, *this, options_.control_socket, post_through(gate_));
  if (!bridge) {
    start_failure_hint_ =
        "Without a window the control socket is Vedur's only way in, so it does not start without one: "
        "make room for it at that path, or name another with --control-socket PATH or VEDUR_CONTROL_SOCKET.";
    return tl::unexpected(bridge.error());
  }
  bridge_ = std::move(*bridge);

  // SIGINT, SIGTERM and SIGHUP ask the application to exit; a second one, or one while it
  // winds down, ends the process at once (os/shell/lifecycle).
  auto signals = spawn_exit_request_watcher(signals_stop_, app.self);
  if (signals) signals_thread_ = std::move(*signals);
  return Ok();
}
void HeadlessBackend::shutdown(const ExitDeadline& exit) {
  core::request_stop(signals_stop_);
  if (signals_thread_.joinable()) (void)signals_thread_.join_until(kernel::clock(), exit.end());
  if (bridge_) bridge_->stop(exit);
}

std::string HeadlessBackend::control_socket_path() const {
  return bridge_ ? bridge_->path() : std::string();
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

bool HeadlessBackend::post_first(std::function<void()> fn) {
  {
    std::lock_guard lock(loop_mutex_);
    if (ended_) return false;
    queue_.push_front(Posted{std::move(fn), nullptr});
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
  loop_->check("Backend::create_window");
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
  std::weak_ptr<HeadlessWindow> weak = w;
  w->set_event_sink([this, weak](HeadlessWindow&, WindowEventKind kind) {
    (void)post([this, weak, kind] {
      auto strong = weak.lock();
      // A window destroyed meanwhile reports nothing more.
      if (strong && app_ && this->window(strong->label()) == strong) {
        app_->deliver_window_event(*strong, kind);
      }
    });
  });
  windows_.push_back(w);
  // The desktop knows the window from now on, as the program's.
  win::own_window_made(spec.label, spec.title);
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
  loop_->check("Backend::destroy_window");
  std::lock_guard lock(windows_mutex_);
  if (std::erase_if(windows_, [&](const auto& w) { return w->label() == label; }) > 0) win::own_window_ended(label);
}

Status HeadlessBackend::emit(std::string_view event, const std::string& payload_json) {
  if (bridge_) return bridge_->broadcast_event(event, payload_json);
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
  if (!bridge_) return done(Err("the backend has not started"));
  bridge_->fetch_scheme(std::move(request), std::move(done));
}

}  // namespace vedur::os::shell::headless
