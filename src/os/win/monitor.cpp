#include "os/win/monitor.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "os/sim/world.h"
#include "os/win/fault.h"

namespace vedur::os::win {

namespace {

using sim::World;
using detail::is_empty;
using detail::is_fail;
using detail::take_fault;

Rect to_rect(const sim::Rect& r) { return {r.left, r.top, r.right, r.bottom}; }

bool fill(Hmonitor monitor, void* info, uint32_t declared) {
  if (is_fail(take_fault("GetMonitorInfoW"))) return false;
  if (!info || (declared != sizeof(MonitorInfo) && declared != sizeof(MonitorInfoEx))) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  auto m = World::global().monitor(value(monitor));
  if (!m) {
    SetLastError(kErrorInvalidMonitorHandle);
    return false;
  }
  auto* base = static_cast<MonitorInfo*>(info);
  base->rcMonitor = to_rect(m->rect);
  base->rcWork = to_rect(m->work);
  base->dwFlags = m->primary ? kMonitorInfoPrimary : 0;
  if (declared == sizeof(MonitorInfoEx)) {
    auto* ex = static_cast<MonitorInfoEx*>(info);
    std::memset(ex->szDevice, 0, sizeof ex->szDevice);
    const size_t n = std::min<size_t>(m->device.size(), 31);
    std::memcpy(ex->szDevice, m->device.data(), n * sizeof(char16_t));
  }
  return true;
}

std::u16string ascii_upper(std::u16string s) {
  for (auto& c : s) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return s;
}

}  // namespace

bool EnumDisplayMonitors(Hdc hdc, const Rect* clip, MonitorEnumProc proc, intptr_t param) {
  auto f = take_fault("EnumDisplayMonitors");
  if (is_fail(f)) return false;
  if (is_empty(f)) return true;
  if (!proc || value(hdc) != 0) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  for (const auto& m : World::global().monitors()) {
    sim::Rect r = m.rect;
    if (clip) {
      r = sim::intersect(r, {clip->left, clip->top, clip->right, clip->bottom});
      if (r.empty()) continue;
    }
    Rect rect = to_rect(r);
    if (!proc(static_cast<Hmonitor>(m.handle), Hdc{}, &rect, param)) break;
  }
  return true;
}

bool GetMonitorInfoW(Hmonitor monitor, MonitorInfo* info) {
  // A plain MonitorInfo has no room for the device name, whatever its cbSize claims.
  const uint32_t declared = info ? info->cbSize : 0;
  return fill(monitor, info, declared == sizeof(MonitorInfo) ? declared : 0);
}

bool GetMonitorInfoW(Hmonitor monitor, MonitorInfoEx* info) {
  return fill(monitor, info, info ? info->cbSize : 0);
}

Hmonitor MonitorFromWindow(Hwnd hwnd, uint32_t flags) {
  if (is_fail(take_fault("MonitorFromWindow"))) return Hmonitor{};
  World& world = World::global();
  auto frame = world.window_frame(value(hwnd));
  std::optional<sim::Monitor> m;
  if (frame) m = world.monitor_for_rect(*frame, flags == kMonitorDefaultToNearest);
  if (!m && flags == kMonitorDefaultToPrimary) {
    for (const auto& each : world.monitors()) {
      if (each.primary) m = each;
    }
  }
  if (!m) {
    if (!frame) SetLastError(kErrorInvalidWindowHandle);
    return Hmonitor{};
  }
  return static_cast<Hmonitor>(m->handle);
}

Hmonitor MonitorFromPoint(Point point, uint32_t flags) {
  if (is_fail(take_fault("MonitorFromPoint"))) return Hmonitor{};
  World& world = World::global();
  const sim::Rect pixel{point.x, point.y, point.x == INT32_MAX ? point.x : point.x + 1,
                        point.y == INT32_MAX ? point.y : point.y + 1};
  std::optional<sim::Monitor> m = world.monitor_for_rect(pixel, flags == kMonitorDefaultToNearest);
  if (!m && flags == kMonitorDefaultToPrimary) {
    for (const auto& each : world.monitors()) {
      if (each.primary) m = each;
    }
  }
  return m ? static_cast<Hmonitor>(m->handle) : Hmonitor{};
}

bool EnumDisplaySettingsW(const char16_t* device, uint32_t mode, DevMode* dev_mode) {
  if (is_fail(take_fault("EnumDisplaySettingsW"))) return false;
  if (!dev_mode || dev_mode->dmSize != sizeof(DevMode) || mode != kEnumCurrentSettings) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  std::u16string wanted = device ? std::u16string(device) : std::u16string();
  std::optional<sim::Monitor> found;
  for (const auto& m : World::global().monitors()) {
    if (wanted.empty() ? m.primary : ascii_upper(m.device) == ascii_upper(wanted)) found = m;
  }
  if (!found) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  const uint16_t extra = dev_mode->dmDriverExtra;
  *dev_mode = DevMode{};
  dev_mode->dmDriverExtra = extra;
  dev_mode->position_x = found->rect.left;
  dev_mode->position_y = found->rect.top;
  dev_mode->width = static_cast<uint32_t>(std::max<int64_t>(0, found->rect.width()));
  dev_mode->height = static_cast<uint32_t>(std::max<int64_t>(0, found->rect.height()));
  dev_mode->bits_per_pixel = found->bits_per_pixel;
  dev_mode->dmDisplayFrequency = found->refresh_hz;
  const size_t n = std::min<size_t>(found->device.size(), 31);
  std::memcpy(dev_mode->device_name, found->device.data(), n * sizeof(char16_t));
  return true;
}

}  // namespace vedur::os::win
