#include "shell/window.h"

#include "capture/platform/wasapi_audio.h"
#include "capture/session/commands.h"
#include "core/log.h"
#include "shell/slots.h"

namespace vedur::shell {

void show_main_window(const os::shell::AppHandle& app) {
  if (auto w = app.window(kMainWindow)) {
    (void)w->show();
    (void)w->unminimize();
    (void)w->set_focus();
  }
  (void)app.emit("window-visibility-changed", nullptr);
}

void on_main_window_event(const os::shell::AppHandle& app, os::shell::Window& window,
                          os::shell::WindowEvent& event) {
  if (window.label() != kMainWindow) return;
  if (event.kind != os::shell::WindowEventKind::CloseRequested) return;
  if (close_to_tray.load() && tray_built.load()) {
    event.prevent_close = true;
    (void)window.hide();
    (void)app.emit("window-visibility-changed", nullptr);
    return;
  }
  LOG_INFO("app_lib::shell::window", "[Exit] window closed — quitting");
  capture::session::stop_native_capture_session();
  capture::platform::stop_native_audio_session();
}

}  // namespace vedur::shell
