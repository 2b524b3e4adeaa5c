#pragma once
// Process-wide values that the shell's commands write for other parts of the program. Each is
// a single atomic with plain loads and stores unless its reader says otherwise.

#include <atomic>

namespace vedur::shell {

// Closing the main window hides it to the tray while set (and the tray exists).
inline std::atomic<bool> close_to_tray{true};
// Set once the tray icon has been built.
inline std::atomic<bool> tray_built{false};
// Set as the last step of the setup hook.
inline std::atomic<bool> setup_complete{false};

}  // namespace vedur::shell
