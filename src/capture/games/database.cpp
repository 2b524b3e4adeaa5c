#include "capture/games/database.h"

#include <array>
#include <mutex>
#include <shared_mutex>

namespace vedur::capture::games {

bool is_generic_executable(std::string_view file_name) {
  static constexpr std::array<std::string_view, 14> kGeneric = {
      "app.exe",   "cmd.exe",   "game.exe",   "play.exe",   "main.exe",
      "java.exe",  "node.exe",  "start.exe",  "javaw.exe",  "launch.exe",
      "python.exe", "pythonw.exe", "launcher.exe", "electron.exe"};
  for (std::string_view g : kGeneric) {
    if (g == file_name) return true;
  }
  return false;
}

const GameEntry* lookup_game_by_exe(const GamesDb& db, std::string_view key) {
  auto it = db.by_exe.find(key);
  if (it == db.by_exe.end() || it->second.empty()) return nullptr;
  for (const GameEntry& e : it->second) {
    if (!e.is_launcher) return &e;
  }
  return &it->second.front();
}

namespace {

// True when `path` (already with '/' separators and ASCII lower case) ends in `suffix` at a
// folder boundary.
bool games_path_ends_with(std::string_view path, std::string_view suffix) {
  if (path.size() < suffix.size()) return false;
  if (path.substr(path.size() - suffix.size()) != suffix) return false;
  return path.size() == suffix.size() || path[path.size() - suffix.size() - 1] == '/';
}

std::string games_slash_lower(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') {
      c = '/';
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

}  // namespace

std::optional<ExeMatch> match_game_by_exe_path(const GamesDb& db, std::string_view exe_name,
                                               std::optional<std::string_view> path) {
  auto it = db.by_exe.find(exe_name);
  if (it == db.by_exe.end()) return std::nullopt;
  std::optional<std::string> p;
  if (path) p = games_slash_lower(*path);

  const GameEntry* chosen = nullptr;
  bool chosen_suffix = false;
  for (const GameEntry& e : it->second) {
    bool suffix_matched = false;
    if (e.path_suffix) {
      if (!p || !games_path_ends_with(*p, *e.path_suffix)) continue;
      suffix_matched = true;
    }
    bool better = false;
    if (!chosen) {
      better = true;
    } else if (chosen->is_launcher != e.is_launcher) {
      better = !e.is_launcher;
    } else {
      better = suffix_matched && !chosen_suffix;
    }
    if (better) {
      chosen = &e;
      chosen_suffix = suffix_matched;
    }
  }
  if (!chosen) return std::nullopt;
  return ExeMatch{chosen, chosen->is_launcher};
}

namespace {

// The process-wide slot. It is never destroyed: a loader thread may still publish while the
// process exits.
struct GamesDbSlot {
  std::shared_mutex mutex;
  std::shared_ptr<const GamesDb> current = std::make_shared<const GamesDb>(seed_games_db());
};

GamesDbSlot& games_db_slot() {
  // Built on first use; concurrent first users wait for this one initialisation.
  static GamesDbSlot* slot = new GamesDbSlot;
  return *slot;
}

}  // namespace

void publish_games_db(GamesDb db) {
  auto next = std::make_shared<const GamesDb>(std::move(db));
  GamesDbSlot& slot = games_db_slot();
  {
    std::unique_lock lock(slot.mutex);
    slot.current.swap(next);
  }
  // `next` now holds the old value; it is released here, outside the lock, unless a reader
  // still holds it.
}

std::shared_ptr<const GamesDb> current_games_db() {
  GamesDbSlot& slot = games_db_slot();
  std::shared_lock lock(slot.mutex);
  return slot.current;
}

}  // namespace vedur::capture::games
