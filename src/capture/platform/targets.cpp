#include "capture/platform/targets.h"

#include <array>
#include <fmt/format.h>

#include "capture/platform/process.h"
#include "capture/platform/target_id.h"
#include "core/text.h"
#include "os/win/monitor.h"
#include "os/win/window.h"

namespace vedur::capture::platform {

namespace win = os::win;

namespace {

constexpr std::array<std::string_view, 13> kExcludedClasses = {
    "IME",
    "Button",
    "Progman",
    "WorkerW",
    "XamlWindow",
    "MSCTFIME UI",
    "Default IME",
    "Shell_TrayWnd",
    "MSTaskSwWClass",
    "MSTaskListWClass",
    "NotifyIconOverflowWindow",
    "XamlExplorerHostIslandWindow",
    "Windows.UI.Composition.DesktopWindowContentBridge",
};

constexpr std::array<std::string_view, 11> kExcludedProcesses = {
    "sihost.exe",         "ctfmon.exe",        "lockapp.exe",
    "dllhost.exe",        "searchapp.exe",     "taskhostw.exe",
    "searchhost.exe",     "textinputhost.exe", "runtimebroker.exe",
    "shellexperiencehost.exe", "startmenuexperiencehost.exe",
};

// Processes whose core windows are system surfaces rather than shareable programs. The
// control panel's entry names the app by its package name, which no executable file carries;
// it is kept so an executable of that exact name is left out too.
constexpr std::array<std::string_view, 4> kCoreWindowProcesses = {
    "msteams.exe",
    "systemsettings.exe",
    "applicationframehost.exe",
    "windows.immersivecontrolpanel",
};

std::string utf16_text(const char16_t* units, int count) {
  return core::utf16_to_utf8_lossy(std::u16string_view(units, static_cast<size_t>(count)));
}

struct CoverSearch {
  win::Rect rect;
  int64_t width;
  int64_t height;
  bool covers = false;
};

bool cover_monitor_proc(win::Hmonitor monitor, win::Hdc, win::Rect*, intptr_t param) {
  auto& s = *reinterpret_cast<CoverSearch*>(param);
  win::MonitorInfo info;
  info.cbSize = sizeof(win::MonitorInfo);
  if (!win::GetMonitorInfoW(monitor, &info)) return true;
  const win::Rect& m = info.rcMonitor;
  if (s.width >= int64_t{m.right} - m.left && s.height >= int64_t{m.bottom} - m.top &&
      s.rect.left <= m.left && s.rect.top <= m.top) {
    s.covers = true;
    return false;
  }
  return true;
}

}  // namespace

nlohmann::ordered_json to_json(const CaptureTarget& t) {
  nlohmann::ordered_json j;
  j["id"] = t.id;
  j["name"] = t.name;
  j["kind"] = t.kind;
  return j;
}

nlohmann::ordered_json to_json(const std::vector<CaptureTarget>& targets) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& t : targets) list.push_back(to_json(t));
  return list;
}

std::vector<CaptureTarget> enumerate_targets_task() {
  std::vector<TargetEntry> entries;
  (void)win::EnumDisplayMonitors(win::Hdc{}, nullptr, enum_capture_monitor_proc,
                                 reinterpret_cast<intptr_t>(&entries));
  (void)win::EnumWindows(enum_capture_window_proc, reinterpret_cast<intptr_t>(&entries));
  std::vector<CaptureTarget> targets;
  targets.reserve(entries.size());
  for (auto& e : entries) {
    targets.push_back({std::move(e.id), std::move(e.name), e.monitor ? "Monitor" : "Window"});
  }
  return targets;
}

bool enum_capture_monitor_proc(win::Hmonitor monitor, win::Hdc, win::Rect*, intptr_t param) {
  auto& entries = *reinterpret_cast<std::vector<TargetEntry>*>(param);
  win::MonitorInfoEx info;
  info.cbSize = sizeof(win::MonitorInfoEx);
  if (!win::GetMonitorInfoW(monitor, &info)) return true;
  size_t len = 0;
  while (len < std::size(info.szDevice) && info.szDevice[len] != u'\0') ++len;
  const std::string device = utf16_text(info.szDevice, static_cast<int>(len));
  const int64_t width = int64_t{info.rcMonitor.right} - info.rcMonitor.left;
  const int64_t height = int64_t{info.rcMonitor.bottom} - info.rcMonitor.top;
  const bool primary = (info.dwFlags & win::kMonitorInfoPrimary) != 0;
  std::string name = primary ? fmt::format("Display: {} ({}\u00d7{}, primary)", device, width, height)
                             : fmt::format("Display: {} ({}\u00d7{})", device, width, height);
  entries.push_back({monitor_target_id(win::value(monitor)), std::move(name), true});
  return true;
}

bool enum_capture_window_proc(win::Hwnd hwnd, intptr_t param) {
  auto& entries = *reinterpret_cast<std::vector<TargetEntry>*>(param);
  // 1. Visible, not minimised, not owned.
  if (!win::IsWindowVisible(hwnd) || win::IsIconic(hwnd)) return true;
  if (win::GetWindow(hwnd, win::kGwOwner) != win::Hwnd{}) return true;
  // 2-3. Tool windows never; no-activate windows only when they cover a monitor.
  const auto ex_style = static_cast<uint64_t>(win::GetWindowLongPtrW(hwnd, win::kGwlExStyle));
  if (ex_style & win::kWsExToolWindow) return true;
  if (ex_style & win::kWsExNoActivate) {
    win::Rect r;
    if (!win::GetWindowRect(hwnd, &r) || !covers_whole_monitor(r)) return true;
  }
  // 4. Processes that only own system surfaces.
  const std::optional<std::string> exe = window_process_name(hwnd);
  if (exe && is_excluded_process(*exe)) return true;
  // 5. Classes of system surfaces.
  char16_t class_units[256] = {};
  const int class_len = win::GetClassNameW(hwnd, class_units, 256);
  const std::string class_name = class_len < 1 ? std::string() : utf16_text(class_units, class_len);
  for (auto excluded : kExcludedClasses) {
    if (class_name == excluded) return true;
  }
  if (class_name == "Windows.UI.Core.CoreWindow" && exe) {
    const std::string lower = core::ascii_lower(*exe);
    for (auto p : kCoreWindowProcesses) {
      if (lower == p) return true;
    }
  }
  // 6. The title, trimmed.
  const int n = win::GetWindowTextLengthW(hwnd);
  std::u16string title_units(n < 1 ? 1 : static_cast<size_t>(n) + 1, u'\0');
  const int got = win::GetWindowTextW(hwnd, title_units.data(), static_cast<int>(title_units.size()));
  std::string title;
  if (got >= 1) title = std::string(core::trim_unicode_space(utf16_text(title_units.data(), got)));
  // 7. The display name.
  std::string name;
  if (!title.empty()) {
    name = exe ? fmt::format("{} \u2014 {}", title, *exe) : title;
  } else if (exe) {
    name = fmt::format("{} (Untitled)", *exe);
  } else {
    return true;
  }
  // 8. Notification surfaces by name.
  if (is_excluded_window_name(name)) return true;
  // 9. Big enough to be worth sharing.
  win::Rect r;
  if (!win::GetWindowRect(hwnd, &r)) return true;
  if (int64_t{r.right} - r.left < 50 || int64_t{r.bottom} - r.top < 50) return true;
  // 10.
  entries.push_back({window_target_id(win::value(hwnd)), std::move(name), false});
  return true;
}

bool covers_whole_monitor(const win::Rect& rect) {
  CoverSearch s{rect, int64_t{rect.right} - rect.left, int64_t{rect.bottom} - rect.top};
  if (s.width <= 0 || s.height <= 0) return false;
  (void)win::EnumDisplayMonitors(win::Hdc{}, nullptr, cover_monitor_proc, reinterpret_cast<intptr_t>(&s));
  return s.covers;
}

bool is_excluded_process(std::string_view exe) {
  const std::string lower = core::ascii_lower(exe);
  for (auto p : kExcludedProcesses) {
    if (lower == p) return true;
  }
  return false;
}

bool is_excluded_window_name(std::string_view name) {
  const std::string lower = core::ascii_lower(name);
  return lower == "program manager" || lower.find("notification center") != std::string::npos ||
         lower.find("new notification") != std::string::npos;
}

}  // namespace vedur::capture::platform
