#include "shell/run.h"

#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <optional>

#include "capture/session/share_end.h"
#include "core/log.h"
#include "os/kernel/kernel.h"
#include "core/panic.h"
#include "context/semver.h"
#include "core/thread.h"
#include "os/audio/play_sound.h"
#include "os/input/source.h"
#include "os/media/media.h"
#include "os/power/power.h"
#include "os/shell/body_limit.h"
#include "os/shell/headless/control_idle_setting.h"
#include "os/shell/headless/memory_tray.h"
#include "os/shell/lifecycle.h"
#include "os/shell/message_box.h"
#include "os/shell/plugins/autostart.h"
#include "os/shell/plugins/core_modules.h"
#include "os/shell/plugins/deep_link.h"
#include "os/shell/plugins/dialog.h"
#include "os/shell/plugins/facilities.h"
#include "os/shell/plugins/logging.h"
#include "os/shell/plugins/opener.h"
#include "os/shell/plugins/path_module.h"
#include "os/shell/plugins/single_instance.h"
#include "os/shell/plugins/updater.h"
#include "os/shell/plugins/window_state.h"
#include "os/sim/fault_plan.h"
#include "os/sim/scenario.h"
#include "shell/asset_scheme.h"
#include "shell/commands.h"
#include "shell/crash.h"
#include "shell/dispatch.h"
#include "shell/launch.h"
#include "shell/logging.h"
#include "shell/opener_limits.h"
#include "shell/permission_gate.h"
#include "shell/quit.h"
#include "shell/setup.h"
#include "shell/window.h"
#include "shell/window_debouncer.h"

namespace vedur::shell {

namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

// Every exit path's last steps: stop the threads (bounded); when some still run, end without
// static destruction, which they could race. The application's exit keeps to its one deadline
// (the threads until its end, or `threads_until`: the watchdog's teardown's), and says at its end
// how long it took from its start. `sequence`: the exit whose teardown these steps carry out,
// told when they end the process.
int last_steps(int code, std::optional<os::shell::ExitDeadline> exit, core::Instant threads_until,
               os::shell::ExitSequence* sequence) {
  core::Clock& clock = os::kernel::clock();
  const core::Duration left =
      std::max(core::Duration::zero(), std::chrono::duration_cast<core::Duration>(threads_until - clock.now()));
  stop_window_state_debouncer(std::min<core::Duration>(left, std::chrono::seconds(2)));
  bool all_ended = os::shell::stop_all_threads(threads_until);
  // A share whose threads the exit stopped waiting for still says how it ended.
  capture::session::log_unfinished_share_ends();
  if (exit) {
    // Counted from the request itself, as it came (a termination signal's own record), not from
    // whatever step of the exit took it.
    const core::Instant asked = os::shell::exit_asked_at().value_or(exit->begun);
    LOG_INFO("app_lib::shell::quit", "[Exit] ended {} ms after it began",
             std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - asked).count());
  }
  // The watchdog, waiting to end the process should this teardown hang, stands down; when it has
  // cut the teardown short meanwhile, it is ending the process.
  if (sequence && !sequence->ending()) os::shell::ExitSequence::stand_aside();
  std::fflush(stdout);
  std::fflush(stderr);
  if (!all_ended) std::_Exit(code);
  return code;
}

// The application's own end, and every exit path without an application: with one, its exit's
// teardown is taken first (the loop that took the exit holds it already, on this thread); when
// another side holds it, this thread stands aside and that side ends the process.
int finish(int code, const std::shared_ptr<os::shell::ExitSequence>& sequence = nullptr) {
  if (!sequence) return last_steps(code, std::nullopt, os::kernel::clock().now() + os::shell::kShutdownBound, nullptr);
  if (!sequence->take(os::shell::ExitSide::Loop)) os::shell::ExitSequence::stand_aside();
  const std::optional<os::shell::ExitDeadline> exit = sequence->deadline();
  return last_steps(code, exit, exit ? exit->end() : os::kernel::clock().now() + os::shell::kShutdownBound,
                    sequence.get());
}

// The application's own end for a restart: the threads are stopped by the exit's end, and the
// program starts afresh.
[[noreturn]] void restart(const std::vector<std::string>& args, int code,
                          const std::shared_ptr<os::shell::ExitSequence>& sequence) {
  if (!sequence->take(os::shell::ExitSide::Loop)) os::shell::ExitSequence::stand_aside();
  const os::shell::ExitDeadline exit = sequence->deadline().value_or(os::shell::ExitDeadline::from_now());
  (void)os::shell::stop_all_threads(exit.end());
  capture::session::log_unfinished_share_ends();
  if (!sequence->ending()) os::shell::ExitSequence::stand_aside();
  os::shell::start_afresh(args, code);
}

// `exit`: the application's exit, once it is built.
int run_inner(const std::vector<std::string>& args, const std::vector<std::string>& machine_problems,
              std::shared_ptr<os::shell::ExitSequence>& exit) {
  os::shell::Builder builder = configure_builder(args);

  auto context = build_context();
  if (!context) {
    std::fprintf(stderr, "Vedur: the generated application context failed during creation: %s\n",
                 context.error().c_str());
    return finish(kExitFatal);
  }

  register_asset_scheme(builder, *context);
  auto built = builder.build(std::move(*context));
  if (!built) {
    if (builder.failed_as_second_launch()) {
      // The crash log and the log are the running instance's: this launch says why on its own
      // standard error only.
      std::fprintf(stderr, "Vedur: %s\n", built.error().c_str());
      return finish(kExitStartFailed);
    }
    report_start_failure(built.error(), builder.failure_hint());
    return finish(kExitStartFailed);
  }
  if (!built->app) return finish(built->ended_with);  // handed over to the running instance
  for (const auto& p : machine_problems) LOG_ERROR("app_lib::os::sim", "{}", p);

  exit = built->app->exit_sequence();
  int code = built->app->run(&on_run_event);
  const bool restarting = built->app->restart_requested();
  // Shuts the backend down, when the application's own end holds the exit's teardown.
  built->app.reset();
  if (restarting) restart(args, code, exit);
  return finish(code, exit);
}

// An exit that has not ended the process in its time, on the watchdog's thread. When the loop
// had not come back to take it, the watchdog holds the teardown: the same last steps as every
// exit, with the threads given until the exit's last point. When the teardown the exit's own
// path holds has not ended the process by that point, nothing is torn down: the process ends at
// once (or starts afresh), whatever hangs.
[[noreturn]] void end_overdue_exit(const os::shell::OverdueExit& overdue) {
  if (overdue.cut_short) {
    if (overdue.restart) os::shell::start_afresh(overdue.args, overdue.code);
    os::shell::end_process_at_once(overdue.code);
  }
  const core::Instant until = overdue.exit.last();
  if (overdue.restart) {
    (void)os::shell::stop_all_threads(until);
    capture::session::log_unfinished_share_ends();
    os::shell::start_afresh(overdue.args, overdue.code);
  }
  std::_Exit(last_steps(overdue.code, overdue.exit, until, nullptr));
}

// The tray of the backend the builder will choose from the same arguments and environment.
os::shell::TrayFactory tray_factory_for(const std::vector<std::string>& args) {
  auto choice = os::shell::choose_backend(
      os::shell::choice_inputs_from_environment(os::shell::BackendOptions::from(args)));
  if (!choice) return {};
  if (choice->kind == os::shell::BackendKind::Gtk) return os::shell::window_backend_makers().tray;
  if (choice->kind == os::shell::BackendKind::Headless) {
    return os::shell::headless::MemoryTrayHost::global().factory();
  }
  return {};
}

// Whether the builder will choose the window shell of a real desktop.
bool desktop_backend_for(const std::vector<std::string>& args) {
  auto choice = os::shell::choose_backend(
      os::shell::choice_inputs_from_environment(os::shell::BackendOptions::from(args)));
  return choice && choice->kind == os::shell::BackendKind::Gtk;
}

}  // namespace

// The desktop's media sessions: VEDUR_MEDIA_BACKEND ("sim" or "mpris") decides; otherwise a
// window on a desktop with a session bus reads its MPRIS players, and the headless program the
// simulated sessions.
static void choose_media_backend(const std::vector<std::string>& args, std::vector<std::string>& problems) {
  if (const char* forced = std::getenv("VEDUR_MEDIA_BACKEND"); forced && *forced) {
    if (auto b = os::media::parse_backend(forced)) {
      os::media::set_backend(*b);
      return;
    } else {
      problems.push_back("VEDUR_MEDIA_BACKEND: " + b.error() + "; using the simulated sessions");
    }
  }
  auto choice = os::shell::choose_backend(
      os::shell::choice_inputs_from_environment(os::shell::BackendOptions::from(args)));
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const bool desktop = choice && choice->kind == os::shell::BackendKind::Gtk && bus && *bus;
  os::media::set_backend(desktop ? os::media::Backend::Mpris : os::media::Backend::Simulated);
}

// The other backend settings of the platform layer: a value that names no backend leaves the
// simulated one, and is reported rather than ignored.
static void check_backend_settings(std::vector<std::string>& problems) {
  const auto check = [&problems](const char* name, auto parse, const char* instead) {
    const char* value = std::getenv(name);
    if (!value) return;
    if (auto b = parse(value); !b) problems.push_back(b.error() + "; " + instead);
  };
  check("VEDUR_INPUT", [](const char* v) { return os::input::backend_from_setting(v); },
        "the binds hear the simulated keyboard");
  check("VEDUR_POWER_BACKEND", [](const char* v) { return os::power::backend_from_setting(v); },
        "keep-awake uses the simulated power requests");
  check("VEDUR_SOUND_BACKEND", [](const char* v) { return os::audio::sound_backend_from_setting(v); },
        "sounds play on the simulated audio engine");
}

os::shell::Builder configure_builder(const std::vector<std::string>& args) {
  namespace p = os::shell::plugins;
  os::shell::Builder builder(args);
  builder.manage(std::make_shared<launch::LaunchUrl>(launch::find_launch_url(args)));
  builder.manage(std::make_shared<TrayItems>());
  builder.manage(std::make_shared<TrayHost>(TrayHost{tray_factory_for(args)}));
  builder.manage(std::make_shared<ToastHost>(ToastHost{desktop_backend_for(args)}));

  builder.plugin(std::make_unique<p::SingleInstancePlugin>(&launch::on_second_instance));
  builder.plugin(std::make_unique<p::LoggingPlugin>(log_settings()));
  p::set_handler_limits(program_handler_limits());
  builder.plugin(std::make_unique<p::OpenerPlugin>(program_opener_limits()));
  builder.plugin(std::make_unique<p::DeepLinkPlugin>());
  builder.plugin(std::make_unique<p::WindowStatePlugin>(p::WindowStateSettings{7, ".window-state.json", {}, {}}));
  builder.plugin(std::make_unique<p::UpdaterPlugin>(&context::semver_newer));
  builder.plugin(std::make_unique<p::FacilityPlugin>(
      "global-shortcut", nlohmann::json{{"shortcuts", nlohmann::json::array()}}));
  builder.plugin(std::make_unique<p::DialogPlugin>());
  builder.plugin(std::make_unique<p::ProcessPlugin>());
  builder.plugin(std::make_unique<p::AutostartPlugin>(
      nlohmann::json{{"args", nlohmann::json::array()}, {"name", context::kProductName}}));
  // The shell's own command modules, after the facilities.
  for (auto& module : p::core_modules()) builder.plugin(std::move(module));
  builder.plugin(std::make_unique<p::PathModule>());
  for (const char* unbuilt : {"image", "menu", "tray", "resources"}) {
    builder.plugin(std::make_unique<p::UnbuiltModule>(unbuilt));
  }
  // Every page call passes the permission tables first.
  builder.call_gate(&make_permission_gate);
  // Then the bounds of what a call brings, before it goes to the event loop.
  builder.check_request(&check_request);
  builder.on_overdue_exit(&end_overdue_exit);

  builder.on_window_event(&on_main_window_event);
  builder.setup(&setup_app);
  builder.invoke_handler(&dispatch_command);
  return builder;
}

context::AppContext run_context_creation_thread() {
  if (auto f = os::sim::fault("generated_context")) {
    core::panic(fmt::format("generated_context failed: {}",
                            f->message.empty() ? "injected fault" : f->message));
  }
  return context::generated_context(context::embedded_assets());
}

Result<context::AppContext> build_context() {
  auto result = std::make_shared<std::optional<context::AppContext>>();
  auto thread = core::Thread::spawn(
      "ctx-creation", [result] { result->emplace(run_context_creation_thread()); },
      core::ThreadOptions{kContextStack, nullptr});
  if (!thread) core::panic(fmt::format("unable to create thread with 8MiB stack: {}", thread.error()));
  if (auto joined = thread->join(); !joined) return tl::unexpected(joined.error());
  if (!*result) return Err("the context thread ended without a context");
  return std::move(**result);
}

int run(int argc, char** argv) {
  install_crash_hook();
  os::shell::mark_ui_thread();
  os::shell::install_termination_handlers();
  std::vector<std::string> args(argv, argv + argc);
  // The simulated desktop: "--scenario PATH", else VEDUR_SCENARIO, else the built-in one.
  // Problems with the simulated machine's inputs go to standard error now and to the log once
  // it is configured.
  std::vector<std::string> machine_problems;
  if (auto stack = core::thread_stack_setting_problem()) machine_problems.push_back(*stack);
  if (auto clip = os::shell::raw_body_setting_problem()) machine_problems.push_back(*clip);
  if (auto idle = os::shell::headless::control_idle_setting_problem()) machine_problems.push_back(*idle);
  if (const char* toasts = std::getenv("VEDUR_TOASTS");
      toasts && *toasts && std::string_view(toasts) != "sim" && std::string_view(toasts) != "linux") {
    machine_problems.push_back(fmt::format(
        "VEDUR_TOASTS: \"{}\" names no place for toasts (\"sim\" or \"linux\"); they go where the desktop puts them",
        toasts));
  }
  if (auto world = os::sim::load_global_world(os::sim::scenario_argument(argc, argv)); !world) {
    machine_problems.push_back(world.error() + "; showing the built-in desktop");
  }
  if (auto faults = os::sim::load_global_faults(); !faults) {
    machine_problems.push_back(faults.error() + "; no faults planned");
  }
  choose_media_backend(args, machine_problems);
  check_backend_settings(machine_problems);
  for (const auto& p : machine_problems) std::fprintf(stderr, "Vedur: %s\n", p.c_str());
  // The application's exit, once it is built: a failure that reaches this thread ends the
  // program through it too, so it never tears down beside the exit's watchdog.
  std::shared_ptr<os::shell::ExitSequence> exit;
  try {
    return run_inner(args, machine_problems, exit);
  } catch (...) {
    // crash_hook has recorded it (a panic when raised, anything else here).
    (void)core::report_caught(std::current_exception(), core::SourceLocation{"main", 0});
    return finish(kExitFatal, exit);
  }
}

}  // namespace vedur::shell
