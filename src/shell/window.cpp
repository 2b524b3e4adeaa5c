#include "shell/window.h"

#include "capture/platform/wasapi_audio.h"
#include "capture/session/commands.h"
#include "core/log.h"
#include "os/shell/plugins/window_state.h"
#include "shell/slots.h"
#include "shell/window_debouncer.h"

namespace vedur::shell {

namespace {

void stop_share_and_audio() {
  capture::session::stop_native_capture_session();
  capture::platform::stop_native_audio_session();
}

}  // namespace

void apply_window_rounding(const os::shell::AppHandle& app, bool rounded) {
  if (auto w = app.window(kMainWindow)) (void)w->set_rounded_corners(rounded);
}

void on_main_window_event(const os::shell::AppHandle& app, os::shell::Window& window,
                          os::shell::WindowEvent& event) {
  using Kind = os::shell::WindowEventKind;
  switch (event.kind) {
    case Kind::Moved:
    case Kind::Resized:
      (void)start_window_state_debouncer()->notify(app);
      return;
    case Kind::CloseRequested:
      (void)os::shell::plugins::save_window_state(app, kMainWindowStateFlags);
      if (close_to_tray.load(std::memory_order_relaxed) && tray_built.load()) {
        (void)window.hide();
        event.prevent_close = true;
        (void)app.emit("window-visibility-changed", nullptr);
        return;
      }
      LOG_INFO("app_lib::shell::window", "[Exit] window closed — quitting");
      stop_share_and_audio();
      return;
    default:
      return;
  }
}

void save_main_window_state(const os::shell::AppHandle& app) {
  auto w = app.window(kMainWindow);
  if (!w) return;
  const os::shell::WindowState state = w->state();
  if (state.minimized || state.fullscreen) return;
  (void)os::shell::plugins::save_window_state(app, kMainWindowStateFlags);
}

void show_main_window(const os::shell::AppHandle& app) {
  auto w = app.window(kMainWindow);
  if (!w) return;
  // The window's calls belong to the event loop; from another thread they are posted there.
  auto bring_up = [app, w] {
    (void)w->show();
    (void)w->unminimize();
    (void)w->set_focus();
    (void)app.emit("window-visibility-changed", nullptr);
  };
  if (app.on_main_thread()) bring_up();
  else (void)app.run_on_main_thread(std::move(bring_up));
}

void on_tray_icon_event(const os::shell::AppHandle& app, const os::shell::TrayIconEvent& event) {
  using os::shell::TrayIconEvent;
  if (event.kind == TrayIconEvent::Kind::Click && event.button == os::shell::TrayButton::Left &&
      event.state == os::shell::TrayButtonState::Up) {
    show_main_window(app);
  }
}

void on_tray_menu_event(const os::shell::AppHandle& app, const std::string& item_id) {
  if (item_id == kTrayShowItem) {
    show_main_window(app);
  } else if (item_id == kTrayQuitItem) {
    stop_share_and_audio();
    app.exit(0);
  }
}

void relabel_tray(const os::shell::AppHandle& app, const ShellLabels& labels) {
  auto items = app.state<TrayItems>();
  if (!items || !items->tray) return;
  auto show = items->tray->set_item_label(kTrayShowItem, labels.open);
  auto quit = items->tray->set_item_label(kTrayQuitItem, labels.quit);
  if (!show || !quit) {
    LOG_WARN("app_lib::shell::tray", "[Tray] relabel failed: {}", !show ? show.error() : quit.error());
  }
}

}  // namespace vedur::shell
