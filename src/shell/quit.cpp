#include "shell/quit.h"

#include "core/log.h"

namespace vedur::shell {

void on_run_event(const os::shell::AppHandle&, os::shell::RunEvent& event) {
  constexpr const char* kTarget = "app_lib::shell::quit";
  switch (event.kind) {
    case os::shell::RunEventKind::ExitRequested:
      LOG_INFO(kTarget, "[Exit] exit requested");
      break;
    case os::shell::RunEventKind::Exit:
      LOG_INFO(kTarget, "[Exit] shutting down");
      break;
    default:
      break;
  }
}

}  // namespace vedur::shell
