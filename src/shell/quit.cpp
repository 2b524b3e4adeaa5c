#include "shell/quit.h"

#include "core/log.h"
#include "shell/window.h"

namespace vedur::shell {

void on_run_event(const os::shell::AppHandle& app, os::shell::RunEvent& event) {
  constexpr const char* kTarget = "app_lib::shell::quit";
  switch (event.kind) {
    case os::shell::RunEventKind::ExitRequested:
      LOG_INFO(kTarget, "[Exit] exit requested");
      break;
    case os::shell::RunEventKind::Exit:
      LOG_INFO(kTarget, "[Exit] shutting down");
      // The tray goes with the application (its handlers hold the application).
      if (auto items = app.state<TrayItems>()) items->tray.reset();
      break;
    default:
      break;
  }
}

}  // namespace vedur::shell
