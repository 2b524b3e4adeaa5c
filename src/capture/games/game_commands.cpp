#include "capture/games/game_commands.h"

#include <utility>

#include "capture/games/loader.h"
#include "core/log.h"
#include "core/text.h"
#include "os/shell/paths.h"

namespace vedur::capture::games {

namespace {

// The loader is started with the application's data folder; a folder that does not resolve
// starts nothing, and the work runs on the database there is.
void start_loader_for(const os::shell::AppHandle& app) {
  if (!app.valid()) return;
  if (auto dir = app.paths().app_data_dir()) start_games_db_loader(std::move(*dir));
}

nlohmann::ordered_json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::optional<platform::DetectedGame> detect_running_game(const os::shell::AppHandle& app,
                                                         const std::function<std::optional<platform::DetectedGame>()>& scan) {
  start_loader_for(app);
  auto done = core::run_caught([&scan] { return scan ? scan() : scan_running_games(); });
  if (!done) {
    LOG_ERROR(kGameDetectLogTarget, "[NativeCapture] detect_running_games task failed: {}", done.error());
    return std::nullopt;
  }
  return std::move(*done);
}

std::vector<ResolvedGame> games_snapshot_task(std::vector<std::string> keys) {
  const std::shared_ptr<const GamesDb> db = current_games_db();
  std::vector<ResolvedGame> out;
  out.reserve(keys.size());
  for (std::string& key : keys) {
    ResolvedGame r;
    if (const GameEntry* e = db ? lookup_game_by_exe(*db, core::ascii_lower(key)) : nullptr) {
      r.name = e->name;
      r.app_id = e->id;
      r.icon = e->icon_hash;
    }
    r.key = std::move(key);
    out.push_back(std::move(r));
  }
  return out;
}

nlohmann::ordered_json resolved_games_json(const std::vector<ResolvedGame>& games) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ResolvedGame& g : games) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["key"] = g.key;
    j["name"] = text_or_null(g.name);
    j["appId"] = text_or_null(g.app_id);
    j["icon"] = text_or_null(g.icon);
    list.push_back(std::move(j));
  }
  return list;
}

Result<command::Reply> detect_running_games_command(command::Call& call) {
  return command::Reply::record(detected_game_json(detect_running_game(call.app())));
}

Result<command::Reply> resolve_games_command(command::Call& call) {
  std::vector<std::string> keys = call.texts("keys");
  start_loader_for(call.app());
  auto done = core::run_caught([&keys] { return games_snapshot_task(std::move(keys)); });
  if (!done) return command::Reply::json(nlohmann::json::array());
  return command::Reply::record(resolved_games_json(*done));
}

}  // namespace vedur::capture::games
