// The whole launcher scan over the fixture machine: every launcher in its real format, the
// order of the list (launchers in turn, each folder in its listing order), and what is passed
// over.
#include <gtest/gtest.h>

#include <optional>

#include "capture/games/launcher_scan_cache.h"
#include "capture/games/launchers.h"
#include "capture/games/launcher_files.h"
#include "capture/games/protobuf_scan.h"
#include "capture/games/launchers/launcher_fixture.h"
#include "core/log.h"
#include "core/text.h"
#include "os/kernel/kernel.h"

using namespace vedur;
using namespace vedur::capture::games;
using namespace vedur::launcher_test;
namespace fs = std::filesystem;

namespace {

// The names of a real folder in the order the system lists them.
std::vector<std::string> fixture_listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// The games a folder gives, by entry name, in the folder's own order.
void append_in_listing_order(std::vector<InstalledGame>& out, const fs::path& dir,
                             const std::map<std::string, InstalledGame>& by_entry) {
  for (const auto& name : fixture_listing(dir)) {
    if (auto it = by_entry.find(name); it != by_entry.end()) out.push_back(it->second);
  }
}

std::vector<InstalledGame> expected_fixture_games() {
  const fs::path f = launcher_fixtures();
  std::vector<InstalledGame> games;
  append_in_listing_order(games, f / "steam/steamapps",
                          {{"appmanifest_100.acf", {"Example Game", "d:/steam/steamapps/common/example game/"}},
                           {"appmanifest_200.acf", {"Later Title", "d:/steam/steamapps/common/quote \"q\" game/"}}});
  append_in_listing_order(games, f / "library2/steamapps",
                          {{"appmanifest_500.acf", {"Second Disk Game", "e:/library/steamapps/common/steamworks shared/"}}});
  append_in_listing_order(games, f / "programdata/Epic/EpicGamesLauncher/Data/Manifests",
                          {{"A1.item", {"Glacier Run", "c:/program files/epic games/glacierrun/"}},
                           {"A3.item", {"Harbor Lights", "d:/epic/harbor/"}}});
  append_in_listing_order(games, f / "programdata/Riot Games/Metadata",
                          {{"ridge.live", {"Ridge", "d:/riot games/ridge/"}},
                           {"quarry.live", {"Quarry", "d:/riot games/quarry/"}}});
  games.push_back({"Pine Valley", "c:/program files (x86)/pine valley/"});
  games.push_back({"Ember Keep", "d:/games/ember keep/"});
  return games;
}

class FixtureScan : public LauncherDesktopTest {};

}  // namespace

TEST_F(FixtureScan, EveryLauncherInItsOwnFormatInOrder) {
  load_launcher_desktop();
  const size_t handles_before = os::kernel::live_handles();
  EXPECT_EQ(scan_launcher_installs(), expected_fixture_games());
  EXPECT_EQ(os::kernel::live_handles(), handles_before) << "a folder listing was left open";
}

TEST_F(FixtureScan, EachLauncherSaysWhatItPassedOver) {
  load_launcher_desktop();
  auto has = [](const LauncherFindings& f, const std::string& part) {
    for (const auto& r : f.passed_over) {
      if (r.find(part) != std::string::npos) return true;
    }
    return false;
  };
  const auto steam = scan_steam_installs();
  EXPECT_TRUE(has(steam, "appmanifest_228980.acf: the shared runtime folder")) << fmt::format("{}", fmt::join(steam.passed_over, "\n"));
  EXPECT_TRUE(has(steam, "appmanifest_300.acf: no \"installdir\""));
  EXPECT_TRUE(has(steam, "appmanifest_310.acf: not UTF-8"));
  EXPECT_EQ(steam.passed_over.size(), 3u);

  const auto epic = scan_epic_installs();
  EXPECT_TRUE(has(epic, "A2.item: an add-on of \"Glacier\""));
  EXPECT_TRUE(has(epic, "A4.item: not JSON"));
  EXPECT_TRUE(has(epic, "A5.item: \"DisplayName\" given twice"));
  EXPECT_EQ(epic.passed_over.size(), 3u);

  const auto riot = scan_riot_installs();
  ASSERT_EQ(riot.passed_over.size(), 1u);
  EXPECT_EQ(riot.passed_over[0], "pathonly.live: no \"shortcut_name:\"");

  const auto bnet = scan_battlenet_installs();
  EXPECT_EQ(bnet.passed_over, (std::vector<std::string>{"the launcher's own product \"bna\"",
                                                        "the launcher's own product \"agent\"",
                                                        "root: no folder name"}));
}

TEST_F(FixtureScan, NothingInstalledGivesAnEmptyListAndTheDebugLineSaysZero) {
  LauncherMachine m("none");
  m.load(R"("drives": {"C:\\": "@ROOT@"})");
  std::vector<std::string> lines;
  std::vector<std::unique_ptr<core::log::Output>> outputs;
  outputs.push_back(std::make_unique<core::log::CallbackOutput>(
      [&](const core::log::Record& r, const std::string&) { lines.emplace_back(r.message); }));
  core::log::Logger::global().configure(
      core::log::Filter(core::log::Level::Info).set("app_lib::capture::games::launchers", core::log::Level::Debug),
      std::move(outputs));
  EXPECT_TRUE(scan_launcher_installs().empty());
  core::log::Logger::global().reset();
  EXPECT_EQ(lines, std::vector<std::string>{"[Launchers] 0 installed games on record"});
}

TEST_F(FixtureScan, ADatabaseCutInItsThirdRecordGivesTheFirstTwo) {
  const auto whole = read_text_file(std::string(VEDUR_GENERATED_FIXTURES) + "/product.db");
  const auto two = read_text_file(std::string(VEDUR_GENERATED_FIXTURES) + "/product_two.db");
  ASSERT_GT(whole.size(), two.size() + 10);
  ASSERT_EQ(whole.substr(0, two.size()), two);  // the first two records come first
  const std::string cut = whole.substr(0, two.size() + 10);
  const std::vector<uint8_t> bytes(cut.begin(), cut.end());
  const auto installs = read_battlenet_installs(read_protobuf_fields(bytes));
  EXPECT_EQ(installs, (std::vector<BattlenetInstall>{{"pine", "C:\\Program Files (x86)\\Pine Valley"},
                                                     {"bna", "C:\\Program Files (x86)\\Battle.net"}}));
}

TEST_F(FixtureScan, TheBuiltInDesktopHasLaunchersAndItsPlayerIsFoundByItsFolder) {
  os::sim::World::global().load(os::sim::default_desktop());
  EXPECT_EQ(scan_launcher_installs(),
            (std::vector<InstalledGame>{{"Lumen", "c:/program files (x86)/steam/steamapps/common/lumen/"},
                                        {"Harbor Lights", "d:/epic games/harborlights/"},
                                        {"League of Legends", "c:/riot games/league of legends/"}}));
  // The music player's process lies in its Steam folder.
  auto lumen = os::sim::World::global().process(8100);
  ASSERT_TRUE(lumen);
  LauncherScanCache cache(core::system_clock());
  EXPECT_EQ(cache.installed_title_for(core::utf16_to_utf8_lossy(lumen->image_path)), "Lumen");
}
