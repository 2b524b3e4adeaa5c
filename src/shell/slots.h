#pragma once
// Process-wide values that the shell's commands write for other parts of the program. Each is
// a single atomic with plain loads and stores unless its reader says otherwise.

#include <atomic>
#include <cstdint>

#include "capture/session/stream_watchers.h"

namespace vedur::shell {

// Closing the main window hides it to the tray while set (and the tray exists).
inline std::atomic<bool> close_to_tray{true};
// Set once the tray icon has been built.
inline std::atomic<bool> tray_built{false};
// Set as the last step of the setup hook.
inline std::atomic<bool> setup_complete{false};

// The watcher count and rung demands live with the capture session, which reads them.
using capture::session::kUnknownWatchers;
using capture::session::stream_watchers;
using capture::session::StreamWatchers;

// Set by notify_viewer_joined; the capture session consumes it with an exchange(false).
inline std::atomic<bool> viewer_joined{false};
// The bitstream recording is armed.
inline std::atomic<bool> recording_armed{false};

}  // namespace vedur::shell
