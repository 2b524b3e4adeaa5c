#pragma once
// Which game runs now: the visible top-level windows first, in the order the system reports
// them, recognised through the games database or, for executables it does not know, through
// the install folders of the launchers' games; then the process list, for a known game without
// a usable window. A window of a launcher is answered only when nothing else is found, and a
// launcher found as a process never is.
//
// Detection writes no log line, starts no thread and never fails: every failure it meets only
// removes a candidate. It keeps no state apart from the launcher-scan cache. Its callers start
// the games-database loader themselves.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/games/database.h"
#include "capture/games/launcher_scan_cache.h"
#include "capture/platform/detected_game.h"
#include "os/win/types.h"

namespace vedur::capture::games {

inline constexpr std::string_view kGameDetectLogTarget = "app_lib::capture::games::game_detect";

// The smallest outer frame of a window that can be a game's.
inline constexpr int64_t kGameWindowMinWidth = 400;
inline constexpr int64_t kGameWindowMinHeight = 300;

// One candidate window.
struct GameWindow {
  std::string exe_name;  // the executable's file name, trimmed, ASCII lower case; never empty
  std::string exe_path;  // the process's full image path
  os::win::Hwnd hwnd{};
};

// What detection reads besides the desktop. Null members take the process's own.
struct DetectionSources {
  LauncherScanCache* launchers = nullptr;
  std::function<std::shared_ptr<const GamesDb>()> database;
};

std::optional<platform::DetectedGame> scan_running_games(const DetectionSources& sources);
// With the process's launcher-scan cache and games database.
std::optional<platform::DetectedGame> scan_running_games();

// The enumeration callback: appends a GameWindow to the std::vector<GameWindow> that `list`
// points to for each qualifying window; never stops the enumeration.
bool enum_game_windows_proc(os::win::Hwnd hwnd, intptr_t list);

// The executable's file name as detection keys it: the text after the last '\' (all of it
// without one), trimmed of white space, ASCII capitals lower-cased.
std::string game_exe_name(std::string_view image_path);

// The page's form: {"name", "targetId", "exe", "appId", "icon", "iconUrl"} in that order,
// absent values as null; no game as null.
nlohmann::ordered_json detected_game_json(const std::optional<platform::DetectedGame>& game);

}  // namespace vedur::capture::games
