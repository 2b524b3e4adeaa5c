#pragma once
// The setup hook: runs once on the event-loop thread when the loop is ready and the configured
// windows exist, before the page's first command.

#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"
#include "notify/badge_resources.h"
#include "notify/identity.h"
#include "os/shell/app.h"
#include "os/shell/tray.h"

namespace vedur::shell {

// Announces the start, rounds the main window's corners, builds the tray, starts the
// notification-identity registration, prepares the badge's icon and font, decides whether the
// web view's disk cache is cleared once, configures the main web view and sets setup_complete.
// Never fails: every failure is logged and its step skipped.
Status setup_app(const os::shell::AppHandle& app);

// What a toast click does to the application: shows the main window and hands the launch URL
// on (emit_launch_url).
std::shared_ptr<const notify::ActivationHooks> toast_activation_hooks();
// Managed state: whether toasts may go to the desktop's notification server (the window shell
// runs on a real desktop). VEDUR_TOASTS "sim" or "linux" forces the simulated action centre or
// the session's notification server.
struct ToastHost {
  bool desktop = false;
};

// Chooses where toasts go, then runs the notification identity's registration, on a thread of
// its own (setup_app's step).
void start_notification_identity(const os::shell::AppHandle& app);

// The tray icon's identity towards the desktop.
inline constexpr const char* kTrayId = "zivez-azur";

// Managed state: how this desktop builds tray icons (none: it cannot).
struct TrayHost {
  os::shell::TrayFactory factory;
};

// The tray icon with its menu ("Open Vedur", a separator, "Quit"), the tooltip "Vedur", the
// default window icon as its image, the program's handlers, and the desktop's secondary
// activation showing the window. The error is the factory's.
Result<std::shared_ptr<os::shell::Tray>> build_tray(const os::shell::AppHandle& app,
                                                    const os::shell::TrayFactory& factory);

// The version marker's file name in the configuration folder.
inline constexpr const char* kVersionMarker = "last-version";
// The most the marker holds (a version); a larger one is taken for an unknown version.
inline constexpr uint64_t kLargestVersionMarker = 4096;

// Whether the web view's disk cache is to be cleared once: the marker in the configuration
// folder does not hold `version` (or cannot be read). When it does not, the marker is rewritten
// first, replaced whole (failures ignored, but a link, FIFO, folder or the like found at its
// name is left alone, and a warning says so). Logs as the start-up does.
bool decide_clear_disk_cache(const os::shell::Paths& paths, const std::string& version);

// The first of the system's bold fonts that reads and parses, looked for in the Windows fonts
// folder (WINDIR, else C:\Windows, then "Fonts"); null when none does. Logs which one, or that
// there is none.
std::shared_ptr<const notify::BadgeFont> load_badge_font();

}  // namespace vedur::shell
