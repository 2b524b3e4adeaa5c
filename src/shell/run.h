#pragma once
// The program's spine from the process entry to the end of the process.

#include <string>
#include <vector>

#include "context/app_context.h"
#include "core/result.h"
#include "os/shell/app.h"

namespace vedur::shell {

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitStartFailed = 1;  // building the application failed
inline constexpr int kExitFatal = 101;      // no application context, or a fatal error on main

// The program: installs crash_hook, keeps the launch URL, configures the shell, builds the
// application context on its own thread, builds the application and runs the event loop.
// Answers the process exit code; every path stops the threads (bounded) first.
int run(int argc, char** argv);

// The shell's builder as run configures it: LaunchUrl from the arguments, the ten facilities
// in their order, and the program's handlers.
os::shell::Builder configure_builder(const std::vector<std::string>& args);

// The context thread's body.
context::AppContext run_context_creation_thread();

// Runs run_context_creation_thread on a thread with an 8 MiB stack and waits for it. The error
// is the thread's failure; a thread that cannot be created is an unexpected fatal error.
Result<context::AppContext> build_context();

}  // namespace vedur::shell
