#pragma once
// Top-level windows of the simulated desktop, as the window calls report them: enumeration in
// Z order, visibility, owners, styles, frames, class names, titles, the owning process and the
// cloaked attribute. Every call fails like the real one for a handle that names no window
// (last error kErrorInvalidWindowHandle) and honours the fault plan under its own name.

#include <cstdint>

#include "os/win/types.h"

namespace vedur::os::win {

// Calls `proc` for each top-level window, topmost first, on the calling thread. The list is
// taken at the start; windows closed meanwhile are skipped. Answers false when `proc` stopped
// the enumeration or the call failed.
bool EnumWindows(WndEnumProc proc, intptr_t param);

bool IsWindow(Hwnd hwnd);
// The window in front of the desktop; null when none is (or it has closed).
Hwnd GetForegroundWindow();
bool IsWindowVisible(Hwnd hwnd);
bool IsIconic(Hwnd hwnd);
// kGwOwner: the owner window, or null.
Hwnd GetWindow(Hwnd hwnd, int relation);
// kGwlStyle or kGwlExStyle; 0 on failure (check the last error).
int64_t GetWindowLongPtrW(Hwnd hwnd, int index);
// The frame on the virtual screen (the parked caption stub while minimised).
bool GetWindowRect(Hwnd hwnd, Rect* rect);
// Copies at most max_count - 1 units and a NUL; answers the units copied, 0 on failure.
int GetClassNameW(Hwnd hwnd, char16_t* buffer, int max_count);
int GetWindowTextLengthW(Hwnd hwnd);
int GetWindowTextW(Hwnd hwnd, char16_t* buffer, int max_count);
// Answers the thread id and writes the process id; 0 for a handle that names no window (the
// process id is then left as it was).
uint32_t GetWindowThreadProcessId(Hwnd hwnd, uint32_t* process_id);
// kDwmwaCloaked with a 4-byte value: non-zero while the window is cloaked. An HRESULT.
int32_t DwmGetWindowAttribute(Hwnd hwnd, uint32_t attribute, void* value, uint32_t size);

}  // namespace vedur::os::win
