#pragma once
// What can be captured: the monitors and the top-level windows the user may share, each with
// its text id and a display name.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/win/types.h"

namespace vedur::capture::platform {

struct CaptureTarget {
  std::string id;
  std::string name;
  std::string kind;  // "Monitor" or "Window"
  bool operator==(const CaptureTarget&) const = default;
};

// {"id", "name", "kind"} in that order.
nlohmann::ordered_json to_json(const CaptureTarget& target);
nlohmann::ordered_json to_json(const std::vector<CaptureTarget>& targets);

// One entry of the enumeration: the id, the display name and whether it is a monitor.
struct TargetEntry {
  std::string id;
  std::string name;
  bool monitor = false;
};

// Monitors first, in the system's order, then the accepted windows in Z order.
std::vector<CaptureTarget> enumerate_targets_task();

// The enumeration callbacks; the parameter is the entry list. Both always continue.
bool enum_capture_monitor_proc(os::win::Hmonitor monitor, os::win::Hdc, os::win::Rect*,
                               intptr_t entries);
bool enum_capture_window_proc(os::win::Hwnd hwnd, intptr_t entries);

// Whether a window rectangle reaches at least the size of some monitor from at or above that
// monitor's top-left corner.
bool covers_whole_monitor(const os::win::Rect& rect);
bool is_excluded_process(std::string_view exe);
bool is_excluded_window_name(std::string_view name);

}  // namespace vedur::capture::platform
