#pragma once
// The headless backend: its own event loop on the main thread (a queue of closures plus
// timers), windows, web views and dialogs kept in memory, and the IPC bridge on a local control
// socket (control_bridge.h) that carries the pages' command calls, answers, channel messages
// and events as JSON lines (docs/control-socket.md).

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "os/shell/app.h"
#include "os/shell/backend.h"
#include "os/shell/headless/control_bridge.h"
#include "os/shell/thread_contract.h"

namespace vedur::os::shell::headless {

// The web view of a headless window: its settings and handlers kept in memory. The browser
// process is the simulated desktop's web-view process (os/sim World::webview_browser_pid).
// The request_* calls stand for the page: they hand a request to the registered handler as the
// engine would.
class HeadlessWebView final : public WebView {
 public:
  HeadlessWebView(std::string label, std::shared_ptr<const LoopThread> loop, std::string url)
      : label_(std::move(label)), loop_(std::move(loop)), url_(std::move(url)) {}

  const std::string& label() const override { return label_; }
  Result<uint32_t> browser_process_id() override;
  Status set_permission_handler(PermissionHandler handler) override;
  Status set_new_window_handler(NewWindowHandler handler) override;
  Status set_browser_accelerator_keys(bool enabled) override;
  Status set_inspector_enabled(bool enabled) override;
  Status clear_disk_cache() override;
  Status set_zoom(double factor) override;
  Status set_user_agent(std::string user_agent) override;
  std::string url() const override;

  // A page's permission request: the handler's decision, Default when none is set.
  PermissionDecision request_permission(const PermissionRequest& request);
  // A page's new-window request: false when no handler is set (the request is refused).
  bool request_new_window(const NewWindowRequest& request);

  struct Settings {
    bool accelerator_keys = true;
    bool inspector = false;
    double zoom = 1;
    std::string user_agent;
    uint64_t disk_cache_clears = 0;
    bool permission_handler = false;
    bool new_window_handler = false;
  };
  Settings settings() const;

 private:
  std::string label_;
  std::shared_ptr<const LoopThread> loop_;
  std::string url_;
  PermissionHandler permission_handler_;
  NewWindowHandler new_window_handler_;
  Settings settings_;
};

class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(std::string label, WindowState initial, std::shared_ptr<const LoopThread> loop,
                 std::string url);
  const std::string& label() const override { return label_; }
  WindowState state() const override;
  Status show() override;
  Status hide() override;
  Status minimize() override;
  Status unminimize() override;
  Status set_focus() override;
  Status maximize() override;
  Status unmaximize() override;
  Status set_fullscreen(bool fullscreen) override;
  Status set_size(double width, double height) override;
  Status set_position(double x, double y) override;
  Status start_dragging() override;
  Status set_rounded_corners(bool rounded) override;
  Status set_decorations(bool decorated) override;
  Status set_title(std::string title) override;
  Status set_icon(const Icon& icon) override;
  Status close() override;
  Status with_web_view(const std::function<void(WebView&)>& fn) override;
  void blur();

  // What the headless window keeps beyond its state: the icon and the drags started.
  std::optional<Icon> icon() const;
  uint64_t drags_started() const;
  std::shared_ptr<HeadlessWebView> headless_web_view() const { return web_view_; }

  // Where the window reports what happened to it, as a platform window reports it after the
  // change: Moved, Resized, Minimized, Restored, Focused, Unfocused, and CloseRequested for
  // close(). Set by the backend, which delivers each report on the loop after the call.
  using EventSink = std::function<void(HeadlessWindow&, WindowEventKind)>;
  void set_event_sink(EventSink sink) { sink_ = std::move(sink); }

 private:
  void check(std::string_view call) const { loop_->check(call); }
  void report(WindowEventKind kind) {
    if (sink_) sink_(*this, kind);
  }

  std::string label_;
  std::shared_ptr<const LoopThread> loop_;
  WindowState state_;
  std::optional<Icon> icon_;
  uint64_t drags_ = 0;
  std::shared_ptr<HeadlessWebView> web_view_;
  EventSink sink_;
};

class HeadlessBackend final : public Backend {
 public:
  explicit HeadlessBackend(BackendOptions options);
  ~HeadlessBackend() override;

  std::string_view name() const override { return "headless"; }
  // Without a window the control socket is the pages' only way in: a socket that cannot be
  // made fails the start.
  Status start(AppCore& app) override;
  std::string_view start_failure_hint() const override { return start_failure_hint_; }
  void shutdown(const ExitDeadline& exit) override;
  using Backend::shutdown;

  bool post(std::function<void()> fn) override;
  // Like post; `dropped` runs instead of `fn` when the loop ends before `fn` ran (on the thread
  // that ends the loop), so whoever waits on `fn` is told.
  bool post_or_drop(std::function<void()> fn, std::function<void()> dropped) override;
  bool post_first(std::function<void()> fn) override;
  bool post_after(core::Duration delay, std::function<void()> fn) override;
  bool is_loop_thread() const override;
  void run_loop() override;
  void stop_loop() override;

  Result<std::shared_ptr<Window>> create_window(const context::MainWindowSpec& spec) override;
  std::shared_ptr<Window> window(std::string_view label) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  void destroy_window(std::string_view label) override;

  Status emit(std::string_view event, const std::string& payload_json) override;

  std::vector<MonitorInfo> monitors() override;
  // Nobody can answer a dialog here: each takes the next scripted answer (script_dialogs), or
  // is dismissed (false, or no paths) when none is left. Every dialog shown is recorded.
  void show_message_dialog(MessageDialogSpec spec, MessageDialogDone done) override;
  void show_file_dialog(FileDialogSpec spec, FileDialogDone done) override;

  struct ScriptedDialogAnswer {
    bool accepted = false;                           // message dialogs
    std::optional<std::vector<std::string>> paths;  // file dialogs
  };
  void script_dialogs(std::vector<ScriptedDialogAnswer> answers);
  struct ShownDialog {
    std::optional<MessageDialogSpec> message;
    std::optional<FileDialogSpec> file;
  };
  std::vector<ShownDialog> shown_dialogs() const;

  // The control bridge's fetch_scheme (an error before start).
  void fetch_scheme(SchemeRequest request, std::function<void(Result<SchemeResponse>)> done);

  // The loop thread's identity, shared with the windows.
  const std::shared_ptr<LoopThread>& loop_thread() const { return loop_; }

  // Where the control socket listens (empty before start).
  std::string control_socket_path() const;

 private:
  BackendOptions options_;
  AppCore* app_ = nullptr;

  mutable std::mutex loop_mutex_;
  std::condition_variable loop_cv_;
  struct Posted {
    std::function<void()> run;
    std::function<void()> dropped;  // may be empty
  };
  std::deque<Posted> queue_;
  std::multimap<core::Instant, std::function<void()>> timers_;
  bool stopped_ = false;
  bool ended_ = false;
  std::shared_ptr<LoopThread> loop_ = std::make_shared<LoopThread>();
  std::shared_ptr<LoopGate> gate_;

  mutable std::mutex dialogs_mutex_;
  std::deque<ScriptedDialogAnswer> dialog_script_;
  std::vector<ShownDialog> dialogs_shown_;

  mutable std::mutex windows_mutex_;
  std::vector<std::shared_ptr<HeadlessWindow>> windows_;

  std::unique_ptr<ControlBridge> bridge_;
  std::string_view start_failure_hint_;
  core::StopFlag signals_stop_ = core::make_stop_flag();
  core::Thread signals_thread_;
};

}  // namespace vedur::os::shell::headless
