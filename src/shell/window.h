#pragma once
// The main window as the shell's own code handles it.

#include "os/shell/app.h"

namespace vedur::shell {

inline constexpr const char* kMainWindow = "main";

// Shows, unminimises and focuses the window "main" and emits "window-visibility-changed".
void show_main_window(const os::shell::AppHandle& app);

// The window-event handler of the program.
void on_main_window_event(const os::shell::AppHandle& app, os::shell::Window& window,
                          os::shell::WindowEvent& event);

}  // namespace vedur::shell
