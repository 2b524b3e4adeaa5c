#pragma once
// Ending the process cleanly: every exit path raises the stop flags of what runs and waits a
// bounded time for the threads before the process ends.

#include <string>
#include <vector>

#include "core/clock.h"

namespace vedur::os::shell {

// Log targets of the shell itself and of its web-view binding.
inline constexpr const char* kShellTarget = "shell_runtime";
inline constexpr const char* kWebviewBindingTarget = "webview_binding";

// How long an exit path waits for threads in all.
inline constexpr core::Duration kShutdownBound = std::chrono::seconds(3);

// Keeps SIGINT, SIGTERM and SIGHUP from ending the process abruptly: blocked on the calling
// thread and on every thread started after it, so the shell can take them as exit requests.
// Call first thing on the main thread.
void block_termination_signals();

// Raises every stop flag, stops the async runtime and waits until `bound` has passed or every
// thread has ended. Answers whether every thread ended.
bool stop_all_threads(core::Duration bound = kShutdownBound);

// Stops the threads (bounded) and ends the process with `code` at once, without running
// static destructors.
[[noreturn]] void end_process_now(int code, core::Duration bound = kShutdownBound);

// Stops the threads (bounded) and starts the program afresh in this process with `args` (the
// program path first), without running static destructors. When the program cannot be started
// again, says so on standard error and ends the process with `code_if_failed`.
[[noreturn]] void restart_process_now(const std::vector<std::string>& args, int code_if_failed,
                                      core::Duration bound = kShutdownBound);

}  // namespace vedur::os::shell
