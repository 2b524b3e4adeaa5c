#pragma once
// Process-wide values that the shell's commands write for other parts of the program. Each is
// a single atomic with plain loads and stores unless its reader says otherwise.

#include <atomic>
#include <cstdint>

namespace vedur::shell {

// Closing the main window hides it to the tray while set (and the tray exists).
inline std::atomic<bool> close_to_tray{true};
// Set once the tray icon has been built.
inline std::atomic<bool> tray_built{false};
// Set as the last step of the setup hook.
inline std::atomic<bool> setup_complete{false};

// The watcher count and the demand for the mid and low rungs as last set by the page;
// kUnknownWatchers means unknown (counts as watchers present).
inline constexpr uint32_t kUnknownWatchers = 0xFFFFFFFF;
struct StreamWatchers {
  std::atomic<uint32_t> count{kUnknownWatchers};
  std::atomic<uint32_t> mid_demand{kUnknownWatchers};
  std::atomic<uint32_t> low_demand{kUnknownWatchers};

  // All three back to unknown (when a share ends).
  void reset() {
    count.store(kUnknownWatchers);
    mid_demand.store(kUnknownWatchers);
    low_demand.store(kUnknownWatchers);
  }
};
inline StreamWatchers stream_watchers;

// Set by notify_viewer_joined; the capture session consumes it with an exchange(false).
inline std::atomic<bool> viewer_joined{false};
// The bitstream recording is armed.
inline std::atomic<bool> recording_armed{false};

}  // namespace vedur::shell
