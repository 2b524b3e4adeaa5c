// The built-in seed of the games database: what detection knows before any list is loaded.

#include <array>

#include "capture/games/database.h"

namespace vedur::capture::games {

namespace {

struct SeedRow {
  std::string_view exe;
  std::string_view title;
  bool launcher;
};

constexpr std::array<SeedRow, 20> kSeedRows = {{
    {"league of legends.exe", "League of Legends", false},
    {"leagueclientux.exe", "League of Legends", true},
    {"cs2.exe", "Counter-Strike 2", false},
    {"valorant-win64-shipping.exe", "VALORANT", false},
    {"dota2.exe", "Dota 2", false},
    {"fortniteclient-win64-shipping.exe", "Fortnite", false},
    {"gta5.exe", "Grand Theft Auto V", false},
    {"gta5_enhanced.exe", "Grand Theft Auto V", false},
    {"overwatch.exe", "Overwatch 2", false},
    {"rocketleague.exe", "Rocket League", false},
    {"r5apex.exe", "Apex Legends", false},
    {"r5apex_dx12.exe", "Apex Legends", false},
    {"destiny2.exe", "Destiny 2", false},
    {"eldenring.exe", "ELDEN RING", false},
    {"cyberpunk2077.exe", "Cyberpunk 2077", false},
    {"bg3.exe", "Baldur's Gate 3", false},
    {"bg3_dx11.exe", "Baldur's Gate 3", false},
    {"palworld-win64-shipping.exe", "Palworld", false},
    {"helldivers2.exe", "HELLDIVERS 2", false},
    {"marvelrivals.exe", "Marvel Rivals", false},
}};

}  // namespace

GamesDb seed_games_db() {
  GamesDb db;
  for (const SeedRow& row : kSeedRows) {
    GameEntry e;
    e.name = std::string(row.title);
    e.is_launcher = row.launcher;
    db.by_exe[std::string(row.exe)].push_back(std::move(e));
  }
  return db;
}

}  // namespace vedur::capture::games
