#pragma once
// Window classes, message-only windows and per-thread message queues, as the window-message
// calls report them. A window belongs to the thread that created it; messages posted to it
// wait in that thread's queue until the thread takes them with GetMessageW and hands them to
// DispatchMessageW, which calls the class's window procedure on that thread.
//
// Strictness: a class name may be registered once per module (ERROR_CLASS_ALREADY_EXISTS); a
// window of an unknown class is refused (ERROR_CANNOT_FIND_WND_CLASS); posting to a window that
// is gone fails (ERROR_INVALID_WINDOW_HANDLE); a queue holds at most kMaxQueuedMessages
// (ERROR_NOT_ENOUGH_QUOTA). Every call takes its fault from the fault plan under its own name.

#include <cstdint>
#include <string>

#include "core/clock.h"
#include "os/win/types.h"

namespace vedur::os::input {

using win::Hwnd;
enum class Hinstance : uint64_t {};

using WndProc = intptr_t (*)(Hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam);

inline constexpr uint32_t kWmDestroy = 0x0002;
inline constexpr uint32_t kWmClose = 0x0010;
inline constexpr uint32_t kWmQuit = 0x0012;
inline constexpr uint32_t kWmInput = 0x00FF;
inline constexpr uint32_t kWmApp = 0x8000;

// The parent that makes a window message-only.
inline const Hwnd kHwndMessage = static_cast<Hwnd>(~uint64_t{2});  // (HWND)-3

inline constexpr uint32_t kErrorClassAlreadyExists = 1410;
inline constexpr uint32_t kErrorCannotFindWndClass = 1407;
inline constexpr uint32_t kErrorModNotFound = 126;

inline constexpr size_t kMaxQueuedMessages = 10000;

struct WndClassEx {
  uint32_t cbSize = sizeof(WndClassEx);
  uint32_t style = 0;
  WndProc lpfnWndProc = nullptr;
  Hinstance hInstance{};
  const char16_t* lpszClassName = nullptr;
};

struct Msg {
  Hwnd hwnd{};
  uint32_t message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
};

// The module handle of the program (name null) or of a loaded module; null with
// ERROR_MOD_NOT_FOUND for any other name.
Hinstance GetModuleHandleW(const char16_t* name);
// Answers the class atom (non-zero) or 0 with the last error.
uint16_t RegisterClassExW(const WndClassEx* wc);
bool UnregisterClassW(const char16_t* class_name, Hinstance instance);
// Creates a window on the calling thread. Only message-only windows (parent kHwndMessage) are
// kept here; the desktop's top-level windows belong to the World.
Hwnd CreateWindowExW(uint32_t ex_style, const char16_t* class_name, const char16_t* title,
                     uint32_t style, int32_t x, int32_t y, int32_t width, int32_t height,
                     Hwnd parent, uint64_t menu, Hinstance instance, void* param);
// Only the creating thread may destroy a window; its procedure gets WM_DESTROY.
bool DestroyWindow(Hwnd hwnd);
bool PostMessageW(Hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam);
// Posts WM_QUIT with the exit code to the calling thread's queue.
void PostQuitMessage(int exit_code);
// Waits for the next message of the calling thread (filters must be null and 0, 0 here).
// Answers 0 for WM_QUIT, -1 on failure, else a positive value.
int GetMessageW(Msg* msg, Hwnd hwnd, uint32_t filter_min, uint32_t filter_max);
intptr_t DispatchMessageW(const Msg* msg);
// The default processing; for WM_INPUT it releases the raw input the message carries.
intptr_t DefWindowProcW(Hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam);

bool IsMessageWindow(Hwnd hwnd);

// --- inspection for tests --------------------------------------------------------------
// Waits until every queue is empty and no message is being dispatched; false at the deadline.
bool wait_until_idle(core::Duration timeout);
// Live message-only windows.
size_t live_message_windows();
// Destroys the class of that name so a test can start afresh (only when no window uses it).
void forget_class(const std::u16string& name);

}  // namespace vedur::os::input
