#pragma once
// The main window and the tray icon around it as the program handles them: rounded corners,
// the window-event handler (state saves after moves and resizes, hide-to-tray or quit on
// close), bringing the window to the front, the tray's click and menu handlers and the
// relabelling of the tray menu.

#include <cstdint>
#include <memory>
#include <string>

#include "command/call.h"
#include "os/shell/app.h"
#include "os/shell/tray.h"

namespace vedur::shell {

inline constexpr const char* kMainWindow = "main";

// What the window-state facility keeps for the main window: size, position, maximized state.
inline constexpr uint32_t kMainWindowStateFlags = 7;

// The tray menu's item ids.
inline constexpr const char* kTrayShowItem = "show";
inline constexpr const char* kTrayQuitItem = "quit";

// Managed state of the tray menu's two items: the tray that holds them, set by the setup hook
// once the tray was built (null without a tray). Read and written on the event-loop thread.
struct TrayItems {
  std::shared_ptr<os::shell::Tray> tray;
};

// The labels the page chooses for the shell; only `open` and `quit` are used.
using command::ShellLabels;

// Rounded corners without a border line (true) or square corners (false) for the window
// "main"; nothing without it. Failures are dropped.
void apply_window_rounding(const os::shell::AppHandle& app, bool rounded);

// The window-event handler of the program.
void on_main_window_event(const os::shell::AppHandle& app, os::shell::Window& window,
                          os::shell::WindowEvent& event);

// On the event loop: saves the main window's state unless it is minimized or full screen.
void save_main_window_state(const os::shell::AppHandle& app);

// Shows, unminimises and focuses the window "main" and then emits "window-visibility-changed";
// does nothing and emits nothing without that window.
void show_main_window(const os::shell::AppHandle& app);

// The tray icon's events: releasing the left button over the icon shows the main window.
void on_tray_icon_event(const os::shell::AppHandle& app, const os::shell::TrayIconEvent& event);

// The tray menu: "show" shows the main window; "quit" stops the share and the live audio
// stream and exits with code 0.
void on_tray_menu_event(const os::shell::AppHandle& app, const std::string& item_id);

// Sets the tray items' texts to the `open` and `quit` labels; nothing without a tray. Logs the
// first failure.
void relabel_tray(const os::shell::AppHandle& app, const ShellLabels& labels);

}  // namespace vedur::shell
