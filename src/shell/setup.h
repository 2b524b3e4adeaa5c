#pragma once
// The setup hook: runs once on the event-loop thread when the loop is ready and the configured
// windows exist, before the page's first command.

#include "core/result.h"
#include "os/shell/app.h"

namespace vedur::shell {

// Announces the start in the log and sets setup_complete. Never fails.
Status setup_app(const os::shell::AppHandle& app);

}  // namespace vedur::shell
