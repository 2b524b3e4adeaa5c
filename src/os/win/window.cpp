#include "os/win/window.h"

#include <algorithm>
#include <cstring>

#include "os/sim/world.h"
#include "os/win/fault.h"

namespace vedur::os::win {

namespace {

using sim::World;
using detail::is_empty;
using detail::is_fail;
using detail::take_fault;

std::optional<sim::Window> find(Hwnd hwnd) {
  auto w = World::global().window(value(hwnd));
  if (!w) SetLastError(kErrorInvalidWindowHandle);
  return w;
}

int copy_text(const std::u16string& text, char16_t* buffer, int max_count) {
  if (!buffer || max_count <= 0) {
    SetLastError(kErrorInsufficientBuffer);
    return 0;
  }
  const size_t n = std::min(text.size(), static_cast<size_t>(max_count - 1));
  std::memcpy(buffer, text.data(), n * sizeof(char16_t));
  buffer[n] = u'\0';
  if (n == 0) SetLastError(0);
  return static_cast<int>(n);
}

}  // namespace

bool EnumWindows(WndEnumProc proc, intptr_t param) {
  auto f = take_fault("EnumWindows");
  if (is_fail(f)) return false;
  if (is_empty(f)) return true;
  if (!proc) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  for (uint64_t h : World::global().window_order()) {
    if (!World::global().is_window(h)) continue;
    if (!proc(static_cast<Hwnd>(h), param)) return false;
  }
  return true;
}

bool IsWindow(Hwnd hwnd) {
  auto f = take_fault("IsWindow");
  if (is_fail(f) || is_empty(f)) return false;
  return World::global().is_window(value(hwnd));
}

Hwnd GetForegroundWindow() {
  if (take_fault("GetForegroundWindow")) return Hwnd{};
  const uint64_t front = World::global().foreground_window();
  if (front == 0 || !World::global().is_window(front)) return Hwnd{};
  return static_cast<Hwnd>(front);
}

bool IsWindowVisible(Hwnd hwnd) {
  if (take_fault("IsWindowVisible")) return false;
  auto w = World::global().window(value(hwnd));
  return w && w->visible;
}

bool IsIconic(Hwnd hwnd) {
  if (take_fault("IsIconic")) return false;
  auto w = World::global().window(value(hwnd));
  return w && w->minimized;
}

Hwnd GetWindow(Hwnd hwnd, int relation) {
  if (auto f = take_fault("GetWindow")) {
    if (f.empty) SetLastError(0);  // no owner, and nothing wrong
    return Hwnd{};
  }
  auto w = find(hwnd);
  if (!w) return Hwnd{};
  if (relation != kGwOwner) {
    SetLastError(kErrorInvalidParameter);
    return Hwnd{};
  }
  if (w->owner == 0 || !World::global().is_window(w->owner)) {
    SetLastError(0);
    return Hwnd{};
  }
  return static_cast<Hwnd>(w->owner);
}

int64_t GetWindowLongPtrW(Hwnd hwnd, int index) {
  if (is_fail(take_fault("GetWindowLongPtrW"))) return 0;
  auto w = find(hwnd);
  if (!w) return 0;
  switch (index) {
    case kGwlStyle: return w->style;
    case kGwlExStyle: return w->ex_style;
    default:
      SetLastError(kErrorInvalidParameter);
      return 0;
  }
}

bool GetWindowRect(Hwnd hwnd, Rect* rect) {
  if (is_fail(take_fault("GetWindowRect"))) return false;
  if (!rect) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  auto w = find(hwnd);
  if (!w) return false;
  const sim::Rect r = sim::frame_rect(*w);
  *rect = {r.left, r.top, r.right, r.bottom};
  return true;
}

int GetClassNameW(Hwnd hwnd, char16_t* buffer, int max_count) {
  if (is_fail(take_fault("GetClassNameW"))) return 0;
  auto w = find(hwnd);
  if (!w) return 0;
  return copy_text(w->class_name, buffer, max_count);
}

int GetWindowTextLengthW(Hwnd hwnd) {
  if (is_fail(take_fault("GetWindowTextLengthW"))) return 0;
  auto w = find(hwnd);
  if (!w) return 0;
  return static_cast<int>(std::min<size_t>(w->title.size(), INT32_MAX));
}

int GetWindowTextW(Hwnd hwnd, char16_t* buffer, int max_count) {
  if (is_fail(take_fault("GetWindowTextW"))) {
    if (buffer && max_count > 0) buffer[0] = u'\0';
    return 0;
  }
  auto w = find(hwnd);
  if (!w) {
    if (buffer && max_count > 0) buffer[0] = u'\0';
    return 0;
  }
  return copy_text(w->title, buffer, max_count);
}

uint32_t GetWindowThreadProcessId(Hwnd hwnd, uint32_t* process_id) {
  if (is_fail(take_fault("GetWindowThreadProcessId"))) return 0;
  auto w = find(hwnd);
  if (!w) return 0;
  if (process_id) *process_id = w->pid;
  return w->tid;
}

int32_t DwmGetWindowAttribute(Hwnd hwnd, uint32_t attribute, void* value, uint32_t size) {
  constexpr int32_t kInvalidArg = static_cast<int32_t>(0x80070057);
  if (auto f = take_fault("DwmGetWindowAttribute"); is_fail(f)) return static_cast<int32_t>(f.code);
  if (!value) return static_cast<int32_t>(0x80004003);
  if (attribute != kDwmwaCloaked || size != sizeof(uint32_t)) return kInvalidArg;
  auto w = World::global().window(win::value(hwnd));
  if (!w) return static_cast<int32_t>(hresult_from_win32(kErrorInvalidWindowHandle));
  const uint32_t cloaked = w->cloaked ? 1u : 0u;
  std::memcpy(value, &cloaked, sizeof cloaked);
  return 0;
}

}  // namespace vedur::os::win
