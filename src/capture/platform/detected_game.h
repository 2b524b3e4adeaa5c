#pragma once
// The running game as game detection answers it: what the game commands report to the page,
// what the replay supervisor records and what the clip save names its folder after.

#include <optional>
#include <string>

namespace vedur::capture::platform {

struct DetectedGame {
  std::string name;                     // the database's title, or the installed game's
  std::string target_id;                // "hwnd:{handle}"; empty for a game found as a process
  std::string exe;                      // the executable's lower-case file name
  std::optional<std::string> app_id;    // from the database
  std::optional<std::string> icon;      // the icon hash from the database
  std::optional<std::string> icon_url;  // the window's own icon, only when app_id is absent
  bool operator==(const DetectedGame&) const = default;
};

}  // namespace vedur::capture::platform
