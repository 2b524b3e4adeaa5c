#pragma once
// The run-event callback: the shell's exit events are only logged.

#include "os/shell/app.h"

namespace vedur::shell {

void on_run_event(const os::shell::AppHandle& app, os::shell::RunEvent& event);

}  // namespace vedur::shell
