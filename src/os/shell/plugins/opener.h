#pragma once
// The opener: hands a URL or a path to the desktop's default handler. The handler program
// ("xdg-open", found on PATH) is started directly with an argument list, so no shell ever reads
// the target: spaces, quotes, ';', "$(...)" and line breaks reach it as they are. It inherits
// no descriptor of this process but standard error (standard input and output are /dev/null).

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vedur::os::shell::plugins {

inline constexpr const char* kSystemOpenProgram = "xdg-open";

// Starts the handler for `target` and answers its process id. Refused without starting
// anything: an empty target, one holding a NUL byte, and one that begins with '-' (the handler
// would read it as an option).
Result<pid_t> start_system_open(std::string_view target);

// Waits for a started handler: Ok when it exited with status 0, else an error that names the
// status or the signal that ended it.
Status wait_system_open(pid_t pid);

// Starts the handler and waits for it on the blocking pool; `done` (may be empty) receives the
// outcome, on a pool thread, or on the calling thread when the start already failed.
void system_open(std::string target, std::function<void(Status)> done);

}  // namespace vedur::os::shell::plugins
