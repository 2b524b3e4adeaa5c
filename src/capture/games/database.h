#pragma once
// The games database: which game an executable belongs to, and which application id and icon
// hash belong to a game's title. One immutable GamesDb is shared by the whole process: the
// built-in seed at first use, later the database built from the service's list of detectable
// applications (detectables.h), published whole by the loader (loader.h).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vedur::capture::games {

// The log target of the database and its loader.
inline constexpr std::string_view kGamesDbLogTarget = "app_lib::capture::games::games_db";

// One executable of one game. In entries built from a list, `id` and `icon_hash` are both
// present or both absent; seed entries have neither and no path suffix.
struct GameEntry {
  std::string name;                        // the title as the list or the seed gives it
  std::optional<std::string> id;           // application id
  std::optional<std::string> icon_hash;    // the application's icon hash
  std::optional<std::string> path_suffix;  // the whole normalised name when it holds a '/'
  bool is_launcher = false;

  friend bool operator==(const GameEntry&, const GameEntry&) = default;
};

// Byte-wise hashing that also takes string views, so lookups need no copy of the key.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// An application id and its icon hash.
struct GameIds {
  std::string id;
  std::string icon_hash;
  friend bool operator==(const GameIds&, const GameIds&) = default;
};

struct GamesDb {
  // Executable file name (never empty, no '/') -> its entries in the order they were added.
  TextMap<std::vector<GameEntry>> by_exe;
  // normalize_game_name(title) (possibly empty) -> the first application's id and icon hash.
  TextMap<GameIds> by_name;
};

// The 14 generic file names that are never indexed without a folder part.
bool is_generic_executable(std::string_view file_name);

// The built-in seed: 20 executables, no ids, an empty `by_name`.
GamesDb seed_games_db();

// The entry `resolve_games` reports for `key` (compared byte for byte): the first entry of
// that name that is not a launcher, else its first entry, else none.
const GameEntry* lookup_game_by_exe(const GamesDb& db, std::string_view key);

struct ExeMatch {
  const GameEntry* entry;
  bool is_launcher;
};

// The entry of `exe_name` that fits the process's full image path best: entries with a path
// suffix take part only when `path` ends in that suffix at a folder boundary; a non-launcher
// beats a launcher, then a matched suffix beats no suffix, then the earlier entry stays.
std::optional<ExeMatch> match_game_by_exe_path(const GamesDb& db, std::string_view exe_name,
                                               std::optional<std::string_view> path);

// Makes `db` the database every later reader sees. Readers holding the old one keep it.
void publish_games_db(GamesDb db);
// The current database (the seed until something is published). The slot's lock is held only
// to copy the reference.
std::shared_ptr<const GamesDb> current_games_db();

}  // namespace vedur::capture::games
