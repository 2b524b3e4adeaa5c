#pragma once
// Ending the process cleanly: every exit path raises the stop flags of what runs and waits a
// bounded time for the threads before the process ends.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "core/thread.h"
#include "os/shell/exit_sequence.h"

namespace vedur::os::shell {

// Log targets of the shell itself and of its web-view binding.
inline constexpr const char* kShellTarget = "shell_runtime";
inline constexpr const char* kWebviewBindingTarget = "webview_binding";

// How long an exit path without an exit deadline of its own waits for threads in all.
inline constexpr core::Duration kShutdownBound = std::chrono::seconds(3);

// Makes the standard descriptors 0, 1 and 2 usable: each that is closed is opened on
// /dev/null, so no file the program opens later takes its number. Ignores SIGPIPE, so a
// standard output whose reader went away fails its writes instead of ending the process.
// Call first thing in the process.
void prepare_process_descriptors();

// Takes SIGINT, SIGTERM and SIGHUP as exit requests: the first one is handed to whoever waits
// in wait_termination_request (the shell's signal watcher); a further one, or any once the
// process has begun to shut down, ends the process at once by that signal's default action.
// Nothing is blocked, so threads and child processes keep a clean signal mask.
void install_termination_handlers();

// Waits up to `timeout` for a termination signal taken as an exit request; true when one came.
bool wait_termination_request(core::Duration timeout);

// For a process that will only end from now on (a failed start about to show its box): a
// termination signal ends it at once by that signal's default action, as one does while it
// shuts down. Answers whether one was taken as an exit request before.
bool end_on_termination_signal();

// The instant the exit was first asked for, on the machine's clock (os::kernel::clock()): a
// termination signal's as its handler took it, however late the threads that act on it run, or
// the one noted by the exit's caller (note_exit_asked). None before, and none while the machine's
// clock is not the system's (a test's own clock keeps its own time).
std::optional<core::Instant> exit_asked_at();
// Notes an exit asked for at `at` (on the machine's clock) unless one was asked for before;
// answers the first request's instant.
core::Instant note_exit_asked(core::Instant at);
// Forgets the request: the exit it asked for was prevented.
void forget_exit_asked();

struct AppCore;
// The backends' signal watcher: a thread that turns each termination request into an exit of
// the application with code 0, until `stop` is raised. Fails when the thread cannot start.
Result<core::Thread> spawn_exit_request_watcher(core::StopFlag stop, std::weak_ptr<AppCore> app);

// Raises every stop flag (from then on a termination signal ends the process at once), stops
// the async runtime and waits until `deadline` (on the machine's clock, os::kernel::clock())
// has come or every thread has ended. Answers whether every thread ended; when one still runs,
// logs "the exit stopped waiting for threads still running: {threads}" (core::threads_text).
bool stop_all_threads(core::Instant deadline);
// The same, waiting at most `bound` from now.
bool stop_all_threads(core::Duration bound = kShutdownBound);

// Stops the threads (until `deadline`) and ends the process with `code` at once, without
// running static destructors.
[[noreturn]] void end_process_now(int code, core::Instant deadline);
[[noreturn]] void end_process_now(int code, core::Duration bound = kShutdownBound);
// Ends the process with `code` at once, whatever still runs, without running static destructors
// (standard output and error are flushed first).
[[noreturn]] void end_process_at_once(int code);

// Stops the threads (bounded) and starts the program afresh in this process with `args` (the
// program path first), without running static destructors. When the program cannot be started
// again, says so on standard error and ends the process with `code_if_failed`. The new image
// starts with no signal blocked and SIGPIPE at its default action.
[[noreturn]] void restart_process_now(const std::vector<std::string>& args, int code_if_failed,
                                      core::Instant deadline);
[[noreturn]] void restart_process_now(const std::vector<std::string>& args, int code_if_failed,
                                      core::Duration bound = kShutdownBound);
// The same at once, whatever still runs: the new image replaces every thread of this one. A
// termination signal taken as an exit request before it ends the program by that signal instead.
[[noreturn]] void start_afresh(const std::vector<std::string>& args, int code_if_failed);

}  // namespace vedur::os::shell
