#pragma once
// Monitors of the simulated desktop, as the display calls report them.

#include <cstdint>

#include "os/win/types.h"

namespace vedur::os::win {

// Calls `proc` for each monitor in the system's order (with `clip`, only those that intersect
// it, with the intersection). Only the whole-desktop form is offered: `hdc` must be null.
bool EnumDisplayMonitors(Hdc hdc, const Rect* clip, MonitorEnumProc proc, intptr_t param);
// `info` points to a MonitorInfo or a MonitorInfoEx whose cbSize says which.
bool GetMonitorInfoW(Hmonitor monitor, MonitorInfo* info);
bool GetMonitorInfoW(Hmonitor monitor, MonitorInfoEx* info);
Hmonitor MonitorFromWindow(Hwnd hwnd, uint32_t flags);
// The monitor that holds the point; with none, the nearest one (kMonitorDefaultToNearest), the
// primary one (kMonitorDefaultToPrimary) or null.
Hmonitor MonitorFromPoint(Point point, uint32_t flags);
// The current mode (kEnumCurrentSettings) of the display device named `device`.
bool EnumDisplaySettingsW(const char16_t* device, uint32_t mode, DevMode* dev_mode);

}  // namespace vedur::os::win
