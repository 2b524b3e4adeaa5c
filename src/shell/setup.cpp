#include "shell/setup.h"

#include <unistd.h>

#include "core/log.h"
#include "shell/slots.h"

namespace vedur::shell {

Status setup_app(const os::shell::AppHandle& app) {
  LOG_INFO("app_lib", "[Startup] Vedur v{} ready (pid {})", app.context().package.version.to_string(),
           ::getpid());
  if (auto dir = app.paths().app_log_dir()) {
    LOG_INFO("app_lib", "[Startup] Log file: {}", (*dir / "vedur.log").string());
  }
  setup_complete.store(true);
  LOG_INFO("app_lib", "[Startup] setup complete — handing off to the webview");
  return Ok();
}

}  // namespace vedur::shell
