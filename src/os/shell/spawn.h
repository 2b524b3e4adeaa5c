#pragma once
// Starting helper programs of the desktop (xdg-open, xdg-mime): found on PATH and started
// directly with an argument list, so no shell ever reads an argument. A started program
// inherits no descriptor of this process but standard error (standard input and output are
// /dev/null), an empty signal mask and the default signal dispositions.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vedur::os::shell {

// The process's environment now, as "NAME=value" entries.
std::vector<std::string> environment_snapshot();

// Starts argv[0] (looked up on PATH) with `argv` and answers its process id. `env` (when given)
// replaces the process's environment for it.
Result<pid_t> start_program(std::vector<std::string> argv, const std::vector<std::string>* env = nullptr);

// Waits for a started program: Ok when it exited with status 0, else an error that names the
// status or the signal that ended it ("{name} exited with status 3").
Status wait_program(pid_t pid, std::string_view name);

// The outcome of a program that ended with wait status `status`, worded as wait_program words it.
Status program_outcome(int status, std::string_view name);

// Reaps a started program that has ended, without waiting: its outcome, or none while it runs.
std::optional<Status> try_reap_program(pid_t pid, std::string_view name);

// Both, one after the other.
Status run_program(std::vector<std::string> argv, const std::vector<std::string>* env = nullptr);

}  // namespace vedur::os::shell
