#pragma once
// The icon of a window's program as a PNG data URL, built once per key for the life of the
// process.

#include <optional>
#include <string>

#include "os/win/types.h"

namespace vedur::capture::platform {

// The icon of the window's executable (its first large icon), else its class's icon, else its
// class's small icon; none when there is none or it cannot be read. The answer is kept under
// `key`, and a later call with that key answers it without looking at the window.
std::optional<std::string> window_process_icon(os::win::Hwnd hwnd, const std::string& key);

}  // namespace vedur::capture::platform
