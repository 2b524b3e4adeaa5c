#include "os/shell/app.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "core/log.h"
#include "core/panic.h"
#include "core/text.h"
#include "os/shell/backend.h"
#include "os/shell/exit_text.h"
#include "os/shell/lifecycle.h"
#include "os/shell/plugins/core_modules.h"

namespace vedur::os::shell {

// --- options -------------------------------------------------------------------------------

BackendOptions BackendOptions::from(const std::vector<std::string>& args) {
  BackendOptions o;
  constexpr std::string_view kFlag = "--control-socket";
  bool socket_found = false;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--headless") o.forced_backend = BackendKind::Headless;
    if (a == "--gtk") o.forced_backend = BackendKind::Gtk;
    if (socket_found) continue;
    if (a == kFlag && i + 1 < args.size()) {
      o.control_socket = args[i + 1];
      socket_found = true;
      ++i;
    } else if (a.starts_with(kFlag) && a.size() > kFlag.size() && a[kFlag.size()] == '=') {
      o.control_socket = std::string(a.substr(kFlag.size() + 1));
      socket_found = true;
    }
  }
  if (o.control_socket.empty()) {
    if (const char* env = std::getenv("VEDUR_CONTROL_SOCKET"); env && *env) {
      o.control_socket = env;
    }
  }
  return o;
}

// --- handle --------------------------------------------------------------------------------

Status AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
  if (!core_ || !core_->backend) return Err("no application to emit to");
  return core_->backend->emit(event, dump_json(payload));
}

Status AppHandle::emit_raw(std::string_view event, const std::string& payload_json) const {
  if (!core_ || !core_->backend) return Err("no application to emit to");
  return core_->backend->emit(event, payload_json);
}

bool AppHandle::run_on_main_thread(std::function<void()> fn) const {
  return core_ && core_->backend && core_->backend->post(std::move(fn));
}

namespace {

// Work for the event loop that runs its fallback when it is let go of without having run.
class LoopWork {
 public:
  LoopWork(std::function<void()> fn, std::function<void()> otherwise)
      : fn_(std::move(fn)), otherwise_(std::move(otherwise)) {}
  LoopWork(const LoopWork&) = delete;
  LoopWork& operator=(const LoopWork&) = delete;
  ~LoopWork() {
    if (!otherwise_) return;
    try {
      otherwise_();
    } catch (const std::exception& e) {
      LOG_ERROR(kShellTarget, "work the event loop dropped failed: {}", e.what());
    } catch (...) {
      LOG_ERROR(kShellTarget, "work the event loop dropped failed");
    }
  }
  void run() {
    otherwise_ = nullptr;
    auto fn = std::move(fn_);
    if (fn) fn();
  }

 private:
  std::function<void()> fn_;
  std::function<void()> otherwise_;
};

}  // namespace

bool AppHandle::run_on_main_thread_or(std::function<void()> fn, std::function<void()> otherwise) const {
  auto work = std::make_shared<LoopWork>(std::move(fn), std::move(otherwise));
  const bool posted = core_ && core_->backend && core_->backend->post([work] { work->run(); });
  // Whichever holder lets go last decides: when the loop has not run the work by then, the
  // fallback runs there (here, when the loop has ended).
  work.reset();
  return posted;
}

bool AppHandle::on_main_thread() const {
  return core_ && core_->backend && core_->backend->is_loop_thread();
}

void AppHandle::exit(int code) const {
  std::shared_ptr<AppCore> core = core_;
  // The exit's time counts from the request (a termination signal's as its handler took it),
  // however busy the loop is when it takes it.
  const core::Instant asked = note_exit_asked(kernel::clock().now());
  if (!core) {
    LOG_ERROR(kShellTarget, "failed to exit: {}", "the event loop is not running");
    end_process_now(0, ExitDeadline{asked}.end());
  }
  // However long the loop takes to come back, the process ends by the exit's deadline.
  const ExitDeadline exit = core->ask_exit(code, false, asked);
  // However busy the loop is, no call waiting for a thread starts from now until it decides.
  core->calls->hold();
  // Ahead of whatever the loop has queued: that work is dropped with its answer when the loop ends.
  if (core->backend && core->backend->post_first([core, code, asked] { core->request_exit(code, asked); })) {
    return;
  }
  // No loop carries the exit out: this thread does, unless its teardown is held already (the
  // exit is under way, and this request changes nothing).
  if (!core->exit_sequence->take(ExitSide::Caller)) return;
  LOG_ERROR(kShellTarget, "failed to exit: {}", "the event loop is not running");
  (void)core->calls->close(std::string(kShuttingDownText));
  if (core->backend) core->backend->shutdown(exit);
  (void)stop_all_threads(exit.end());
  if (!core->exit_sequence->ending()) ExitSequence::stand_aside();
  end_process_at_once(0);
}

void AppHandle::restart() const {
  std::shared_ptr<AppCore> core = core_;
  const core::Instant asked = note_exit_asked(kernel::clock().now());
  if (!core) {
    LOG_ERROR(kShellTarget, "failed to restart through the event loop: {}", "the event loop is not running");
    restart_process_now({}, 0, ExitDeadline{asked}.end());
  }
  const ExitDeadline exit = core->ask_exit(0, true, asked);
  core->calls->hold();
  if (core->backend && core->backend->post_first([core, asked] {
        if (core->exiting) return;
        core->restarting = true;
        core->request_exit(0, asked);
        if (!core->exiting) core->restarting = false;  // the exit was prevented
      })) {
    return;
  }
  if (!core->exit_sequence->take(ExitSide::Caller)) return;
  LOG_ERROR(kShellTarget, "failed to restart through the event loop: {}", "the event loop is not running");
  (void)core->calls->close(std::string(kShuttingDownText));
  if (core->backend) core->backend->shutdown(exit);
  (void)stop_all_threads(exit.end());
  if (!core->exit_sequence->ending()) ExitSequence::stand_aside();
  start_afresh(core->process.args, 0);
}

std::shared_ptr<Window> AppHandle::window(std::string_view label) const {
  if (!core_ || !core_->backend) return nullptr;
  return core_->backend->window(label);
}

const Paths& AppHandle::paths() const { return *core_->paths; }

const context::AppContext& AppHandle::context() const { return *core_->context; }

std::shared_ptr<core::CallGroup> AppHandle::calls() const { return core_ ? core_->calls : nullptr; }

std::shared_ptr<void> AppHandle::state_of(std::type_index type) const {
  if (!core_) return nullptr;
  std::lock_guard lock(core_->state_mutex);
  for (auto& [t, s] : core_->states) {
    if (t == type) return s;
  }
  return nullptr;
}

// --- builder -------------------------------------------------------------------------------

Builder::Builder(std::vector<std::string> args) : core_(std::make_shared<AppCore>()) {
  core_->self = core_;
  core_->process.args = std::move(args);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf)) core_->process.cwd = buf;
  core_->options = BackendOptions::from(core_->process.args);
}

Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  core_->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::manage_any(std::type_index type, std::shared_ptr<void> state) {
  std::lock_guard lock(core_->state_mutex);
  for (auto& entry : core_->states) {
    if (entry.first == type) return *this;  // the first registration of a type stays
  }
  core_->states.emplace_back(type, std::move(state));
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  core_->window_handler = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  core_->setup_hook = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  core_->command_handler = std::move(handler);
  return *this;
}

Builder& Builder::register_uri_scheme(std::string scheme, SchemeHandler handler) {
  for (auto& r : core_->schemes) {
    if (r.scheme == scheme) {
      r.handler = std::move(handler);
      return *this;
    }
  }
  core_->schemes.push_back(SchemeRegistration{std::move(scheme), std::move(handler)});
  return *this;
}

Builder& Builder::call_gate(CallGateFactory factory) {
  core_->gate_factory = std::move(factory);
  return *this;
}

Builder& Builder::check_request(RequestCheck check) {
  core_->request_check = std::move(check);
  return *this;
}

Builder& Builder::on_overdue_exit(OverdueExitHandler handler) {
  core_->overdue_handler = std::move(handler);
  return *this;
}

BackendOptions& Builder::backend_options() { return core_->options; }

std::vector<std::string> Builder::plugin_names() const {
  std::vector<std::string> names;
  for (auto& p : core_->plugins) names.emplace_back(p->name());
  return names;
}

Result<Built> Builder::build(context::AppContext context) {
  core_->paths = std::make_unique<Paths>(context.config.identifier);
  core_->context = std::make_unique<context::AppContext>(std::move(context));
  if (core_->gate_factory) core_->gate = core_->gate_factory(*core_);
  failure_hint_.clear();
  second_launch_failed_ = false;
  auto choice = choose_backend(choice_inputs_from_environment(core_->options));
  if (!choice) {
    failure_hint_ = window_shell_hint();
    return Errf("shell backend: {}", choice.error());
  }
  auto backend = make_backend(choice->kind, core_->options);
  if (!backend) {
    failure_hint_ = window_shell_hint();
    return Errf("shell backend: {}", backend.error());
  }
  core_->backend = std::move(*backend);
  for (auto& plugin : core_->plugins) {
    auto outcome = plugin->setup(*core_);
    if (!outcome) {
      failure_hint_ = plugin->start_failure_hint();
      second_launch_failed_ = plugin->failed_as_second_launch();
      return Errf("plugin {}: {}", plugin->name(), outcome.error());
    }
    if (*outcome) {
      Built ended;
      ended.ended_with = **outcome;
      return ended;
    }
  }
  // Logging is set up by now (a plugin); the choice was made before it.
  LOG_INFO("app_lib::shell", "shell backend: {} ({})", backend_kind_name(choice->kind), choice->reason);
  if (auto s = core_->backend->start(*core_); !s) {
    failure_hint_ = core_->backend->start_failure_hint();
    return tl::unexpected(s.error());
  }
  Built built;
  built.app = std::make_unique<App>(core_);
  return built;
}

// --- application ---------------------------------------------------------------------------

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

App::~App() {
  if (!core_) return;
  // The application's own end: the loop holds the exit's teardown once it took the exit (or
  // nobody does, when the loop ended without one). When another side holds it, nothing is torn
  // down or taken apart here (the application is not let go of either): that side ends the
  // process.
  if (!core_->exit_sequence->take(ExitSide::Loop)) ExitSequence::stand_aside();
  if (core_->backend) core_->backend->shutdown(exit_deadline());
}

AppHandle App::handle() const { return core_->handle(); }

int App::run(RunEventHandler on_event) {
  core_->run_handler = std::move(on_event);
  AppHandle app = core_->handle();

  for (const auto& spec : core_->context->config.windows) {
    if (!spec.create_at_start) continue;
    auto w = core_->backend->create_window(spec);
    if (!w) core::panic(fmt::format("Failed to setup app: {}", w.error()));
  }
  for (auto& plugin : core_->plugins) plugin->on_ready(app);
  if (core_->setup_hook) {
    if (auto s = core_->setup_hook(app); !s) {
      core::panic(fmt::format("Failed to setup app: {}", s.error()));
    }
  }
  if (core_->run_handler) {
    RunEvent ready{RunEventKind::Ready};
    core_->run_handler(app, ready);
  }
  core_->backend->run_loop();
  return core_->exit_code.value_or(0);
}

bool App::restart_requested() const { return core_->restarting; }

ExitDeadline App::exit_deadline() const {
  if (auto exit = core_ ? core_->exit_sequence->deadline() : std::nullopt) return *exit;
  return ExitDeadline::from_now();
}

std::shared_ptr<ExitSequence> App::exit_sequence() const { return core_ ? core_->exit_sequence : nullptr; }

// --- inside --------------------------------------------------------------------------------

std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", core::echo_start(name));
}

namespace {

// The facility and command a "plugin:{name}|{command}" key names; none for another key.
struct PluginKey {
  std::string_view plugin;
  std::string_view command;
};
std::optional<PluginKey> plugin_key(std::string_view name) {
  if (!name.starts_with("plugin:")) return std::nullopt;
  name.remove_prefix(7);
  size_t bar = name.find('|');
  if (bar == std::string_view::npos) return PluginKey{};
  return PluginKey{name.substr(0, bar), name.substr(bar + 1)};
}

}  // namespace

Status AppCore::admit_request(CommandRequest& request) const {
  if (request.admitted) return Ok();
  if (gate) {
    CallVerdict verdict = gate->check(request.name, CallerPage{request.webview, request.webview, request.url});
    if (!verdict.admitted) return Err(std::move(verdict.refusal));
    request.grants = verdict.grants;
    request.scope_ids = std::move(verdict.scope_ids);
  }
  if (auto key = plugin_key(request.name)) {
    const Plugin* named = nullptr;
    for (const auto& plugin : plugins) {
      if (!named && plugin->name() == key->plugin) named = plugin.get();
    }
    if (!named) return Err(command_not_found(request.name));
    if (auto checked = check_args(request.payload, request.headers, named->arg_bounds(key->command)); !checked) {
      return checked;
    }
  } else if (request_check) {
    if (auto checked = request_check(request); !checked) return checked;
  }
  request.admitted = true;
  return Ok();
}

void AppCore::deliver_request(CommandRequest request) {
  Responder responder = request.responder;
  if (auto admitted = admit_request(request); !admitted) {
    responder.reject(nlohmann::json(admitted.error()));
    return;
  }
  bool handled = false;
  std::string not_found = command_not_found(request.name);
  if (auto key = plugin_key(request.name)) {
    for (auto& plugin : plugins) {
      if (plugin->name() == key->plugin) {
        handled = plugin->command(key->command, request);
        break;
      }
    }
  } else if (command_handler) {
    handled = command_handler(std::move(request));
  }
  if (!handled) responder.reject(nlohmann::json(std::move(not_found)));
}

Status AppCore::admit_channel_fetch(const CallerPage& page) const {
  if (!gate) return Ok();
  CallVerdict verdict = gate->check_channel_fetch(page);
  if (!verdict.admitted) return Err(verdict.refusal);
  return Ok();
}

bool AppCore::page_hears(const CallerPage& page, std::string_view event) const {
  if (!gate) return true;
  if (!gate->is_local(page.url)) return false;
  std::shared_ptr<plugins::EventListeners> listeners;
  {
    std::lock_guard lock(state_mutex);
    for (const auto& [type, state] : states) {
      if (type == std::type_index(typeid(plugins::EventListeners))) {
        listeners = std::static_pointer_cast<plugins::EventListeners>(state);
      }
    }
  }
  return listeners && listeners->listening(std::string(page.webview), std::string(event));
}

bool AppCore::connection_hears(const CallerPage& page, std::string_view event) const {
  if (!gate || gate->hears_all_events(page)) return true;
  return page_hears(page, event);
}

void AppCore::deliver_window_event(Window& window, WindowEventKind kind) {
  AppHandle app = handle();
  WindowEvent event{kind};
  if (window_handler) window_handler(app, window, event);
  if (kind != WindowEventKind::CloseRequested || event.prevent_close) return;
  std::string label = window.label();
  auto keep = backend->window(label);  // alive for the Destroyed event
  backend->destroy_window(label);
  WindowEvent destroyed{WindowEventKind::Destroyed};
  if (window_handler && keep) window_handler(app, *keep, destroyed);
  if (backend->windows().empty()) request_exit(std::nullopt);
}

void AppCore::request_exit(std::optional<int> code, std::optional<core::Instant> asked) {
  if (exiting) return;
  // One deadline for the whole exit, from its first request to the process's end.
  const ExitDeadline exit = ask_exit(code.value_or(0), restarting, asked.value_or(kernel::clock().now()));
  // The loop takes the exit's teardown before it carries out anything of the exit. The watchdog
  // holds it when the loop has come back too late: the loop then stands aside and runs nothing
  // more, the calls still waiting among it (the watchdog ends the process).
  if (!exit_sequence->take(ExitSide::Loop)) {
    backend->stop_loop();
    return;
  }
  AppHandle app = handle();
  RunEvent requested{RunEventKind::ExitRequested, code};
  if (run_handler) run_handler(app, requested);
  if (requested.prevent_exit) {
    exit_asked.store(false);
    exit_sequence->keep();
    forget_exit_asked();
    calls->release();
    return;
  }
  exiting = true;
  // Ahead of every call still waiting to run: none of them runs now.
  (void)calls->close(std::string(kShuttingDownText));
  (void)note_exit_asked(exit.begun);  // asked here, on the loop (a window closed)
  exit_code = code.value_or(0);
  for (auto& plugin : plugins) plugin->on_exit(app);
  for (auto& w : backend->windows()) backend->destroy_window(w->label());
  RunEvent done{RunEventKind::Exit, exit_code};
  if (run_handler) run_handler(app, done);
  backend->stop_loop();
}

ExitDeadline AppCore::ask_exit(int code, bool restart, core::Instant asked) {
  exit_asked.store(true);
  const ExitDeadline exit = exit_sequence->ask(asked);
  if (!overdue_handler) return exit;
  const OverdueExit overdue{code, restart, exit, process.args};
  const auto ms = [](core::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  ExitSequence::Watch watch;
  watch.overdue = [overdue, handler = overdue_handler, ms] {
    LOG_WARN(kShellTarget, "the event loop had not come back to carry out the exit {} ms into it; the program ends without it",
             ms(kExitOverdue));
    handler(overdue);
    std::_Exit(overdue.code);  // the handler does not return
  };
  watch.cut_short = [overdue, handler = overdue_handler, ms] {
    LOG_WARN(kShellTarget, "the exit had not ended the program {} ms into it; the program ends at once", ms(kExitLast));
    OverdueExit cut = overdue;
    cut.cut_short = true;
    handler(cut);
    std::_Exit(overdue.code);  // the handler does not return
  };
  if (auto s = exit_sequence->watch(std::move(watch)); !s) LOG_ERROR(kShellTarget, "{}", s.error());
  return exit;
}

}  // namespace vedur::os::shell
