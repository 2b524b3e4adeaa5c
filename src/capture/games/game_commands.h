#pragma once
// The page's two game commands: `detect_running_games` (the running game or null) and
// `resolve_games` (the title, application id and icon hash of each executable name sent).
// Both start the games-database loader first and do their work on the runtime's blocking
// pool; neither rejects once its arguments are bound.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/games/detection.h"
#include "command/call.h"
#include "core/result.h"
#include "core/runtime.h"
#include "os/shell/app.h"

namespace vedur::capture::games {

// One answer of `resolve_games`.
struct ResolvedGame {
  std::string key;  // as the page sent it
  std::optional<std::string> name;
  std::optional<std::string> app_id;
  std::optional<std::string> icon;
  bool operator==(const ResolvedGame&) const = default;
};

// Starts the loader with the application's data folder (nothing when it does not resolve),
// then detects here (`scan`, scan_running_games when empty), on the thread of the command or
// the clip save that asks. A scan that fails logs its failure and answers none.
std::optional<platform::DetectedGame> detect_running_game(
    const os::shell::AppHandle& app, const std::function<std::optional<platform::DetectedGame>()>& scan = {});

// The blocking part of `resolve_games`: each key, ASCII-lower-cased, looked up in one snapshot
// of the database.
std::vector<ResolvedGame> games_snapshot_task(std::vector<std::string> keys);

// [{"key", "name", "appId", "icon"}, ...], absent values as null.
nlohmann::ordered_json resolved_games_json(const std::vector<ResolvedGame>& games);

Result<command::Reply> detect_running_games_command(command::Call& call);
Result<command::Reply> resolve_games_command(command::Call& call);

}  // namespace vedur::capture::games
