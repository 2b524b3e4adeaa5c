#include "shell/quit.h"

#include "capture/clips/clip_save.h"
#include "core/log.h"
#include "notify/identity.h"
#include "os/input/shortcuts.h"
#include "os/input/source.h"
#include "os/shell/exit_text.h"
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
      // So do the facilities that answer for it: the clip save, the system-wide shortcuts and
      // the toast activator let go of the application. A save already under way finishes with
      // what it started with; one that starts from now on is refused as the exit's.
      {
        capture::clips::ClipSaveDeps ending;
        ending.resolve_clips_dir = []() -> Result<std::filesystem::path> {
          return Err(std::string(os::shell::kShuttingDownText));
        };
        capture::clips::ClipSaver::global()->set_deps(std::move(ending));
      }
      os::input::SystemShortcuts::global().install({}, {});
      notify::release_toast_activator();
      // A bind still waiting for the X display is answered now, not when the display would.
      os::input::abort_x11_connect();
      break;
    default:
      break;
  }
}

}  // namespace vedur::shell
