#pragma once
// The desktop web-view application shell as the program uses it: a builder that registers the
// plugins, managed state and the program's handlers; the application with its event loop on
// the main thread; and the application handle that commands and threads hold.

#include <atomic>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/app_context.h"
#include "core/clock.h"
#include "core/runtime.h"
#include "core/result.h"
#include "os/shell/arg_bounds.h"
#include "os/shell/backend.h"
#include "os/shell/call_gate.h"
#include "os/shell/exit_sequence.h"
#include "os/shell/ipc.h"
#include "os/shell/paths.h"
#include "os/shell/window.h"

namespace vedur::os::shell {

struct AppCore;
class AppHandle;

// A command call from a page, handed to the program's command handler by value.
struct CommandRequest;

// "Command {name} not found", the name as sent (its start: core::echo_start).
std::string command_not_found(std::string_view name);

enum class RunEventKind { Ready, ExitRequested, Exit };

struct RunEvent {
  RunEventKind kind;
  std::optional<int> code;    // ExitRequested: the code asked for (none: last window closed)
  bool prevent_exit = false;  // ExitRequested only
};

using WindowEventHandler = std::function<void(const AppHandle&, Window&, WindowEvent&)>;
using SetupHook = std::function<Status(const AppHandle&)>;
using CommandHandler = std::function<bool(CommandRequest)>;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;
// The program's check of a call to one of its own commands before the call goes to the event
// loop: its arguments against its command's parameters and their bounds (it may cut a text its
// command cuts, and let go of what no parameter takes); an error is the call's refusal. Runs on
// whatever thread the call comes in on.
using RequestCheck = std::function<Status(CommandRequest&)>;

// An exit that has not ended the process in its time (exit_sequence.h): the event loop had not
// taken it by its overdue point, or the teardown its own path took had not ended the process by
// its last point.
struct OverdueExit {
  int code = 0;          // the code the exit was asked with
  bool restart = false;  // the program was to start afresh
  ExitDeadline exit;     // from the request
  std::vector<std::string> args;  // the process's arguments, the program path first
  // The teardown the exit's own path holds is cut short: the process ends at once (or starts
  // afresh), tearing nothing down. Otherwise the watchdog holds the teardown: the threads are
  // stopped until the exit's last point, then the process ends.
  bool cut_short = false;
};
// Ends the process for an overdue exit, on the exit watchdog's thread, once the watchdog has
// logged why; it does not return.
using OverdueExitHandler = std::function<void(const OverdueExit&)>;

// What a handle-holder may do with the running application. Cheap to copy; safe on any thread.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  bool valid() const { return core_ != nullptr; }

  // Managed state registered with the builder; null when none of that type was.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_of(std::type_index(typeid(T))));
  }

  // Sends an event to every page. Fails when no page can receive it.
  Status emit(std::string_view event, const nlohmann::json& payload) const;
  // The same with a payload that is already JSON text (a record written in its own key order).
  Status emit_raw(std::string_view event, const std::string& payload_json) const;

  // Runs `fn` on the event-loop thread. False when the loop has ended.
  bool run_on_main_thread(std::function<void()> fn) const;
  // Runs `fn` on the event-loop thread, or `otherwise` where the loop cannot run it: at once on
  // the calling thread when the loop has ended (the answer is false then), or on the thread
  // that lets go of the work when the loop ends before it ran. Exactly one of the two runs.
  bool run_on_main_thread_or(std::function<void()> fn, std::function<void()> otherwise) const;
  bool on_main_thread() const;

  // Asks the event loop to end the application with `code`, ahead of the work it has queued
  // (which is dropped, each call answered "the application is shutting down"). From the
  // request on, no call to the application waiting for a thread starts (calls()); once the loop
  // takes the request, each is answered so too, unless the exit is kept from going ahead. When
  // the request cannot reach the loop, this thread logs "failed to exit: {}", cleans up and ends
  // the process with code 0 at once, unless the exit's teardown is held already (by the
  // application's own end, or by the exit's watchdog): then the request changes nothing and
  // returns, and that side ends the process.
  void exit(int code) const;
  // Ends the application through the event loop like exit(0), and then the program starts
  // afresh in this process with the same arguments. When the request cannot reach the loop,
  // the fresh start follows at once, on the same terms as exit's.
  void restart() const;

  // The window with this label, if it exists.
  std::shared_ptr<Window> window(std::string_view label) const;

  const Paths& paths() const;
  const context::AppContext& context() const;
  // The calls made to the application that run off its event loop (null without an
  // application): they are queued as calls of this group, so its exit overtakes those still
  // waiting for a thread.
  std::shared_ptr<core::CallGroup> calls() const;

 private:
  std::shared_ptr<void> state_of(std::type_index type) const;
  std::shared_ptr<AppCore> core_;
};

// A facility of the shell, set up while the application is built.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // In registration order while the application is built. An error fails the build; a value
  // ends the process with that exit code (a second launch that handed over).
  virtual Result<std::optional<int>> setup(AppCore& app) {
    (void)app;
    return std::optional<int>{};
  }
  // After setup failed: what the user can do about it, for the failed start's message (empty:
  // nothing to say).
  virtual std::string_view start_failure_hint() const { return {}; }
  // After setup failed: whether this process failed as a second launch beside a running
  // instance (whose crash log is not this process's to write).
  virtual bool failed_as_second_launch() const { return false; }
  // On the event-loop thread when the loop is ready, before the setup hook.
  virtual void on_ready(const AppHandle& app) { (void)app; }
  // On the event-loop thread when the application ends.
  virtual void on_exit(const AppHandle& app) { (void)app; }
  // The bounds of the texts a "plugin:{name}|{command}" call brings (arg_bounds.h): checked before
  // the call goes to the event loop, as every call is; a text no bound names has the default one.
  virtual std::span<const ArgBound> arg_bounds(std::string_view command) const {
    (void)command;
    return {};
  }
  // The page's "plugin:{name}|{command}" calls. False when the plugin has no such command.
  virtual bool command(std::string_view command, CommandRequest& request) {
    (void)command;
    (void)request;
    return false;
  }
};

// Options of the backend, taken from the process arguments and environment.
struct BackendOptions {
  // The control socket of either backend ("--control-socket PATH" or
  // VEDUR_CONTROL_SOCKET); empty: a default in the private runtime folder.
  std::string control_socket;
  // "--headless" or "--gtk" (the last one given); none: chosen by the environment.
  std::optional<BackendKind> forced_backend;
  // Whether the GTK backend may be chosen and made: whether this build has it, unless a start
  // is made as a build without it makes it (tests of that start on a build that has it).
  bool gtk_built = kGtkBackendBuilt;

  static BackendOptions from(const std::vector<std::string>& args);
};

class App;

// The outcome of building: the application, or the exit code of a process that ends there.
struct Built {
  std::unique_ptr<App> app;
  int ended_with = 0;
};

class Builder {
 public:
  // `args`: the process arguments, the program path first.
  explicit Builder(std::vector<std::string> args);
  ~Builder();
  Builder(Builder&&) noexcept;

  Builder& plugin(std::unique_ptr<Plugin> plugin);
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    return manage_any(std::type_index(typeid(T)), std::move(state));
  }
  Builder& on_window_event(WindowEventHandler handler);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CommandHandler handler);
  // Serves the URI scheme `scheme` (lower case, without "://") in every web view through
  // `handler`; a second registration of the same scheme replaces the first.
  Builder& register_uri_scheme(std::string scheme, SchemeHandler handler);
  // The check every page call passes; made when the application is built, once its context
  // and schemes are in place.
  Builder& call_gate(CallGateFactory factory);
  // The check a call to one of the program's own commands passes after the gate, before it goes
  // to the event loop (AppCore::admit_request).
  Builder& check_request(RequestCheck check);
  // How the process ends when an exit is overdue (the event loop has not taken it by its
  // overdue point, or its teardown has not ended the process by its last point). Without one no
  // exit is watched (an application inside a test).
  Builder& on_overdue_exit(OverdueExitHandler handler);

  // The registered facilities' names, in their order.
  std::vector<std::string> plugin_names() const;
  // The backend's options, as the arguments gave them, until the application is built.
  BackendOptions& backend_options();

  // Sets up the plugins in their order, then the backend's IPC bridge.
  Result<Built> build(context::AppContext context);
  // After a failed build: what a user can do about it, as one paragraph for the fatal box (the
  // shell's hint when no backend could be chosen or made, the backend's own when its start
  // failed); empty when there is nothing to say.
  std::string_view failure_hint() const { return failure_hint_; }
  // After a failed build: whether it failed as a second launch beside a running instance.
  bool failed_as_second_launch() const { return second_launch_failed_; }

 private:
  Builder& manage_any(std::type_index type, std::shared_ptr<void> state);
  std::shared_ptr<AppCore> core_;
  std::string failure_hint_;
  bool second_launch_failed_ = false;
};

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core);
  ~App();
  AppHandle handle() const;
  // Runs the event loop on the calling thread until the application ends; answers the exit
  // code. When the loop is ready: the configured windows, the plugins' ready step, the setup
  // hook, then the Ready event. A window that cannot be created or a failing setup hook is an
  // unexpected fatal error "Failed to setup app: {}".
  int run(RunEventHandler on_event);
  // The application ended through a restart request: the program is to start afresh.
  bool restart_requested() const;
  // The deadline of the application's exit, fixed when the exit began; an exit that begins now
  // when the loop ended without one. Its destruction shuts the backend down by it, and the
  // program's own exit steps after that keep to it too.
  ExitDeadline exit_deadline() const;
  // The application's exit. Its destruction takes the exit's teardown for the application's own
  // end (which the loop holds once it took the exit) before it shuts the backend down; when
  // another side holds it, it stands aside for good (ExitSequence::stand_aside) and that side
  // ends the process. The program's last steps after it take it too (they run on the same
  // thread), and say when they end the process (ExitSequence::ending).
  std::shared_ptr<ExitSequence> exit_sequence() const;

 private:
  std::shared_ptr<AppCore> core_;
};

// Facts about the process the plugins set up with.
struct ProcessInfo {
  std::vector<std::string> args;
  std::string cwd;
};

// The application's inside, shared by the handle, the plugins and the backend.
struct AppCore {
  ProcessInfo process;
  BackendOptions options;
  std::unique_ptr<Paths> paths;
  std::unique_ptr<context::AppContext> context;
  std::unique_ptr<Backend> backend;
  std::vector<std::unique_ptr<Plugin>> plugins;

  WindowEventHandler window_handler;
  SetupHook setup_hook;
  CommandHandler command_handler;
  RunEventHandler run_handler;
  std::vector<SchemeRegistration> schemes;
  CallGateFactory gate_factory;
  RequestCheck request_check;
  OverdueExitHandler overdue_handler;
  // The application's exit: its instants, who holds its teardown, and its watchdog (watched
  // when there is an overdue handler). Shared with the program's last steps, which outlive the
  // application.
  const std::shared_ptr<ExitSequence> exit_sequence = std::make_shared<ExitSequence>(kernel::clock());
  // Asks for an exit at `asked` (the first request's instants hold) and watches it, through the
  // overdue handler, with `code` and `restart`. Answers the exit's instants.
  ExitDeadline ask_exit(int code, bool restart, core::Instant asked);
  // Whether an exit is asked for (and not kept from going ahead); safe on any thread.
  std::atomic<bool> exit_asked{false};
  // Set while the application is built and then left alone (tests may set it before calls).
  std::unique_ptr<CallGate> gate;

  mutable std::mutex state_mutex;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;

  std::weak_ptr<AppCore> self;
  AppHandle handle() { return AppHandle(self.lock()); }
  // The calls made to the application that wait for or run on a runtime's threads.
  const std::shared_ptr<core::CallGroup> calls = std::make_shared<core::CallGroup>();

  // What a call passes before it goes to the event loop, on the thread it comes in on (the
  // control socket's line thread, the window's IPC path): the call gate first, then the bounds
  // of its arguments: its facility's (Plugin::arg_bounds, check_args) for a "plugin:" key, the
  // program's request check for one of its own commands. An error is the call's refusal, and it
  // never runs; an admitted call carries its grants and is not checked again. A call whose
  // command is unknown is answered as not found here where that is known.
  Status admit_request(CommandRequest& request) const;
  // Called by the backend on the event-loop thread: admits a call not admitted yet
  // (admit_request), answers a refused one with its refusal, and hands the rest on.
  void deliver_request(CommandRequest request);
  // Whether a page may fetch a waiting message of a channel of its own web view; an error
  // holds the refusal text.
  Status admit_channel_fetch(const CallerPage& page) const;
  // Whether an event reaches a web view's page: a local page whose web view registered a
  // listener for it through "plugin:event|listen". Without a gate every page hears every event.
  bool page_hears(const CallerPage& page, std::string_view event) const;
  // The same for a control connection, which also hears every event when the gate says so.
  bool connection_hears(const CallerPage& page, std::string_view event) const;
  void deliver_window_event(Window& window, WindowEventKind kind);
  // `asked`: when the request was made (on the machine's clock), if it was made off the loop;
  // the exit's deadline counts from the first request, else from now. The loop takes the exit's
  // teardown first, before anything of the exit is carried out: when the watchdog holds it
  // already, the loop stops and runs nothing more. An exit that goes ahead answers the calls
  // still waiting for a thread "the application is shutting down" first, and they never run;
  // one kept from going ahead lets them go on.
  void request_exit(std::optional<int> code, std::optional<core::Instant> asked = std::nullopt);

  std::optional<int> exit_code;
  bool exiting = false;
  bool restarting = false;
};

struct CommandRequest {
  std::string name;
  Payload payload = nlohmann::json::object();
  Headers headers;
  std::string webview = "main";  // the label of the web view (and window) that sent it
  // The URL of the frame that sent it, as the engine vouches for it (empty: not known).
  std::string url;
  // What the call gate admitted it with: the fitting grants (0 when no table governs the call)
  // and the scope ids they carry.
  size_t grants = 0;
  std::vector<uint64_t> scope_ids;
  // Whether the call has passed AppCore::admit_request (the gate and its arguments' bounds).
  bool admitted = false;
  AppHandle app;
  Responder responder;
  // The sending web view's transport for streaming channels.
  std::weak_ptr<ChannelSink> channels;
  // Who sent it (a control connection; 0: the window's page or the program itself): the calls
  // of one caller take turns with those of others on the program's threads.
  uint64_t caller = 0;
};

}  // namespace vedur::os::shell
