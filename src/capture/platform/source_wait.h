#pragma once
// Holding back the start of a share while its window is minimised or too small to capture.

#include <atomic>

namespace vedur::capture::platform {

// True while a share's set-up waits for its source; read by the page's poll.
inline std::atomic<bool> waiting_for_source{false};

}  // namespace vedur::capture::platform
