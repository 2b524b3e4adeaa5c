#pragma once
// A backend of the shell: the event loop, the windows and the IPC bridge to the pages. The
// headless backend keeps windows in memory and carries the IPC over a local control socket.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/config.h"
#include "core/clock.h"
#include "core/result.h"
#include "os/shell/dialog.h"
#include "os/shell/exit_sequence.h"
#include "os/shell/scheme.h"
#include "os/shell/tray.h"
#include "os/shell/window.h"

// VEDUR_HAVE_GTK is defined (to 1) by the build when the GTK backend (os/shell/gtk/) is compiled
// in, as a PUBLIC definition of the library so every file sees the same value; the backend
// choice below reads it (kGtkBackendBuilt).

namespace vedur::os::shell {

#ifdef VEDUR_HAVE_GTK
inline constexpr bool kGtkBackendBuilt = true;
#else
inline constexpr bool kGtkBackendBuilt = false;
#endif

struct AppCore;
struct BackendOptions;

// A monitor of the desktop, logical pixels on the virtual screen.
struct MonitorInfo {
  double x = 0, y = 0, width = 0, height = 0;
  double scale_factor = 1;
  bool primary = false;
};

struct PointerPosition {
  double x = 0, y = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string_view name() const = 0;

  // Starts the IPC bridge and registers the URI schemes of app.schemes. Part of building the
  // application; a failure fails the build.
  virtual Status start(AppCore& app) = 0;
  // What a user can do about the failure of the last start, as one paragraph for the fatal box;
  // empty when there is nothing to say.
  virtual std::string_view start_failure_hint() const { return {}; }
  // Closes the IPC bridge and stops the backend's threads, each stage by its point of `exit`.
  // Idempotent.
  virtual void shutdown(const ExitDeadline& exit) = 0;
  // The same for an exit that begins now.
  void shutdown() { shutdown(ExitDeadline::from_now()); }

  // Event loop. post/post_after are safe on any thread and answer false once the loop has
  // ended; run_loop runs on the calling thread until stop_loop.
  virtual bool post(std::function<void()> fn) = 0;
  // Like post; `dropped` runs instead of `fn` when the loop ends before `fn` ran (on the thread
  // that ends the loop), so whoever waits on `fn` is told. The default posts `fn` alone: a
  // backend whose loop can end with work queued overrides it.
  virtual bool post_or_drop(std::function<void()> fn, std::function<void()> dropped) {
    (void)dropped;
    return post(std::move(fn));
  }
  // Like post, but `fn` runs before everything queued so far: an exit request goes first, and
  // the work it overtakes is dropped when the loop ends (post_or_drop's `dropped` tells its
  // owner). The default queues it last.
  virtual bool post_first(std::function<void()> fn) { return post(std::move(fn)); }
  virtual bool post_after(core::Duration delay, std::function<void()> fn) = 0;
  virtual bool is_loop_thread() const = 0;
  virtual void run_loop() = 0;
  virtual void stop_loop() = 0;

  // Windows; called on the event-loop thread.
  virtual Result<std::shared_ptr<Window>> create_window(const context::MainWindowSpec& spec) = 0;
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;
  virtual void destroy_window(std::string_view label) = 0;

  // Sends an event with its JSON payload text to every page; an error when it can reach none
  // (the loop has ended, the exit leaves events out).
  virtual Status emit(std::string_view event, const std::string& payload_json) = 0;

  // The desktop's monitors; on the event-loop thread.
  virtual std::vector<MonitorInfo> monitors() = 0;
  // The colour scheme the desktop asks windows for, "light" or "dark"; none when it says nothing.
  // On the event-loop thread.
  virtual std::optional<std::string> theme() { return std::nullopt; }
  // Where the pointer is on the virtual screen (logical pixels); an error when the desktop has
  // no pointer. On the event-loop thread.
  virtual Result<PointerPosition> pointer_position() { return Err("this desktop has no pointer"); }

  // Native dialogs; on the event-loop thread. `done` runs exactly once, on the event-loop
  // thread, possibly before the call returns.
  virtual void show_message_dialog(MessageDialogSpec spec, MessageDialogDone done) = 0;
  virtual void show_file_dialog(FileDialogSpec spec, FileDialogDone done) = 0;
};

enum class BackendKind { Headless, Gtk };

std::string_view backend_kind_name(BackendKind kind);  // "headless", "gtk"

// Which backend a start uses, and the log line's reason.
struct BackendChoice {
  BackendKind kind = BackendKind::Headless;
  std::string reason;  // e.g. "--headless given", "DISPLAY is set", "no DISPLAY or WAYLAND_DISPLAY"
};

struct ChoiceInputs {
  std::optional<BackendKind> forced;  // --headless / --gtk
  bool gtk_built = kGtkBackendBuilt;
  std::optional<std::string> display;          // DISPLAY
  std::optional<std::string> wayland_display;  // WAYLAND_DISPLAY
};

// A forced kind wins (--gtk without the GTK backend built is an error); else GTK when it is
// built and DISPLAY or WAYLAND_DISPLAY is set and not empty; else headless.
Result<BackendChoice> choose_backend(const ChoiceInputs& inputs);

// The environment's part of the inputs (DISPLAY, WAYLAND_DISPLAY), with `options`' forced kind
// and whether the GTK backend is there.
ChoiceInputs choice_inputs_from_environment(const BackendOptions& options);

// Makes the chosen backend. An error when it cannot start (GTK's initialisation fails): the
// program then takes its fatal-start path.
Result<std::unique_ptr<Backend>> make_backend(BackendKind kind, const BackendOptions& options);

// What a user can do when the window shell cannot be chosen or made, as one paragraph for the
// fatal box: the web view here is WebKitGTK in an X11 window, so a failure to start it is most
// often a missing desktop session.
std::string_view window_shell_hint();

// The backend this build runs with: chooses, then makes it. (Building the application logs the
// choice as "shell backend: {name} ({reason})" once logging is set up.)
Result<std::unique_ptr<Backend>> make_backend(const BackendOptions& options);

// The window backend's makers. The GTK backend (os/shell/gtk/) is a library of its own: a
// program links it only when it opens windows, so that one without them (a test program, a
// tool) does not load GTK and the web engine each time it starts. The program that links it
// hands its makers over with gtk::link_window_backend() before it builds the application.
struct WindowBackendMakers {
  // An error when GTK cannot initialise.
  Result<std::unique_ptr<Backend>> (*backend)(const BackendOptions& options) = nullptr;
  TrayFactory tray;
};
void set_window_backend_makers(WindowBackendMakers makers);
// Empty until a program hands them over.
const WindowBackendMakers& window_backend_makers();

}  // namespace vedur::os::shell
