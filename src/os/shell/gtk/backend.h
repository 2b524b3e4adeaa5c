#pragma once
// The GTK backend: the GTK main loop on the main thread, each window a GtkWindow holding one
// WebKitGTK web view, and the IPC bridge inside the web engine: the page's calls are POSTs on
// the IPC scheme (ipc_bridge.h), answers finish those requests on the loop, and events and
// channel notices reach the page as script. The URI schemes registered with the builder are
// served to every web view. X11 only: GDK_BACKEND is set to "x11" unless the environment sets
// it.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/thread.h"
#include "os/shell/app.h"
#include "os/shell/backend.h"
#include "os/shell/headless/control_bridge.h"
#include "os/shell/scheme.h"
#include "os/shell/thread_contract.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _WebKitAutomationSession WebKitAutomationSession;
typedef struct _GInputStream GInputStream;

namespace vedur::os::shell::gtk {

// A request body read from the engine's stream: "the body is larger than {limit} bytes" once it
// passes `limit` (at once when `expected`, the announced length, does), else every byte.
// Memory grows with what arrives, never past the limit.
Result<Bytes> read_request_body(GInputStream* in, size_t limit, size_t expected);

class GtkShellWindow;

// The windows load their pages from the app scheme.
using os::shell::kAppOrigin;
using os::shell::kAppScheme;

class GtkBackend final : public Backend {
 public:
  GtkBackend(BackendOptions options);
  ~GtkBackend() override;

  std::string_view name() const override { return "gtk"; }
  // For the engine's callbacks.
  static void scheme_callback(WebKitURISchemeRequest* request, void* self);
  Status start(AppCore& app) override;
  void shutdown(const ExitDeadline& exit) override;
  using Backend::shutdown;

  bool post(std::function<void()> fn) override;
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
  std::optional<std::string> theme() override;
  Result<PointerPosition> pointer_position() override;
  void show_message_dialog(MessageDialogSpec spec, MessageDialogDone done) override;
  void show_file_dialog(FileDialogSpec spec, FileDialogDone done) override;

  // The page URL of a window: the app origin and the page path.
  static std::string page_url(const context::MainWindowSpec& spec);

  // For the windows: the application, the web context and the loop's thread.
  AppCore* app() const { return app_; }
  const std::shared_ptr<LoopThread>& loop() const { return loop_; }

  // Runs queued closures; called by the loop's idle source. False when none is left.
  bool drain_queue();

  // Web views made from now on offer the engine's mock microphone and camera instead of the
  // machine's devices (tests).
  void set_mock_capture_devices(bool on) { mock_capture_ = on; }
  bool mock_capture_devices() const { return mock_capture_; }

  // Test-only: with VEDUR_AUTOMATION=1 in the environment a WebDriver session may take over the
  // main window's view (the engine listens where WEBKIT_INSPECTOR_SERVER says).
  bool automation() const { return automation_; }

  // A handle that posts to this backend's loop for as long as the backend exists; pending
  // engine requests keep it.
  struct Gate {
    std::mutex mutex;
    GtkBackend* backend = nullptr;
    bool post(std::function<void()> fn);
  };
  const std::shared_ptr<Gate>& gate() const { return gate_; }

 private:
  friend class GtkShellWindow;
  // Queues `fn` last, or first, and makes sure a drain will run.
  bool queue_posted(std::function<void()> fn, bool first);
  void setup_web_context();
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                    void* self);
  void on_scheme_request(WebKitURISchemeRequest* request);
  void on_ipc_request(WebKitURISchemeRequest* request, SchemeRequest r,
                      const std::shared_ptr<GtkShellWindow>& window);
  std::shared_ptr<GtkShellWindow> window_of_view(WebKitWebView* view);
  // At the exit, once the loop has ended (the windows are gone): ends the web engine's page
  // processes, which would otherwise go on for seconds after the program, and waits for them to
  // have ended, until `until`, so that nothing of the program goes on after its last line.
  void end_page_processes(core::Instant until);

  BackendOptions options_;
  AppCore* app_ = nullptr;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  bool mock_capture_ = false;
  bool automation_ = false;
  unsigned idle_source_ = 0;
  std::shared_ptr<LoopThread> loop_ = std::make_shared<LoopThread>();

  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool wake_pending_ = false;
  bool stopped_ = false;
  bool ended_ = false;

  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_manager_ = nullptr;
  std::vector<SchemeRegistration> schemes_;

  mutable std::mutex windows_mutex_;
  std::vector<std::shared_ptr<GtkShellWindow>> windows_;

  // The control socket beside the window (--control-socket PATH, VEDUR_CONTROL_SOCKET, else
  // control.sock in the private runtime folder).
  std::unique_ptr<headless::ControlBridge> bridge_;
  bool pages_ended_ = false;  // end_page_processes ran

  core::StopFlag signals_stop_ = core::make_stop_flag();
  core::Thread signals_thread_;
};

// Initialises GTK (GDK_BACKEND=x11 unless set); an error when it cannot.
Result<std::unique_ptr<GtkBackend>> start_gtk(const BackendOptions& options);

// Made by start_gtk(), as a backend.
Result<std::unique_ptr<Backend>> make_gtk_backend(const BackendOptions& options);

// Hands this backend's makers (the window backend and its tray) to the backend choice
// (set_window_backend_makers); a program that opens windows calls it once, at start.
void link_window_backend();

}  // namespace vedur::os::shell::gtk
