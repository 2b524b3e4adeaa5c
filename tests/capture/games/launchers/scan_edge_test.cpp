// The launcher scan's edge cases, each a small machine and the list it must give.
#include <gtest/gtest.h>

#include "capture/games/launcher_files.h"
#include "capture/games/launchers.h"
#include "capture/games/launchers/launcher_fixture.h"
#include "core/text.h"

using namespace vedur;
using namespace vedur::capture::games;
using namespace vedur::launcher_test;

namespace {

std::string steam_manifest(const std::string& name, const std::string& dir) {
  return "\"AppState\"\n{\n\t\"name\"\t\t\"" + name + "\"\n\t\"installdir\"\t\t\"" + dir + "\"\n}\n";
}

std::string epic_item(const std::string& members) { return "{\"DisplayName\": \"E\", \"InstallLocation\": \"D:\\\\E\"" + members + "}"; }

struct EdgeRow {
  const char* name;
  std::string sections;                             // scenario sections; @ROOT@ is the machine's folder
  std::vector<std::pair<std::string, std::string>> files;  // relative path, bytes
  std::vector<InstalledGame> games;                 // one file per folder keeps the order fixed
};

class LauncherEdges : public LauncherDesktopTest {};

}  // namespace

TEST_F(LauncherEdges, TableOfMachines) {
  const std::string steam_on_d = R"("drives": {"D:\\": "@ROOT@/d", "C:\\": "@ROOT@/c"}, )";
  const std::string steam_reg = R"("registry": {"HKEY_CURRENT_USER\\Software\\Valve\\Steam": {"SteamPath": "d:/steam"}})";
  const std::string program_data = R"("drives": {"C:\\": "@ROOT@/c"}, "environment": {"ProgramData": "C:\\PD"})";
  const EdgeRow rows[] = {
      {"no launcher and no Steam folder at the fallback root", R"("drives": {"C:\\": "@ROOT@/c"})", {{"c/keep", ""}}, {}},
      {"the fallback root is used without a registry value",
       R"("drives": {"C:\\": "@ROOT@/c"})",
       {{"c/Program Files (x86)/Steam/steamapps/appmanifest_1.acf", steam_manifest("Fallback", "Fb")}},
       {{"Fallback", "c:/program files (x86)/steam/steamapps/common/fb/"}}},
      {"an empty registry value falls back too",
       R"("drives": {"C:\\": "@ROOT@/c"}, "registry": {"HKEY_CURRENT_USER\\Software\\Valve\\Steam": {"SteamPath": ""}})",
       {{"c/Program Files (x86)/Steam/steamapps/appmanifest_1.acf", steam_manifest("Fallback", "Fb")}},
       {{"Fallback", "c:/program files (x86)/steam/steamapps/common/fb/"}}},
      {"a registry value of another type falls back",
       R"("drives": {"C:\\": "@ROOT@/c", "D:\\": "@ROOT@/d"}, "registry": {"HKEY_CURRENT_USER\\Software\\Valve\\Steam": {"SteamPath": {"type": "expand_sz", "text": "d:/steam"}}})",
       {{"d/steam/steamapps/appmanifest_1.acf", steam_manifest("Expanded", "X")}},
       {{"Expanded", "d:/steam/steamapps/common/x/"}}},
      {"the root given again in capitals with doubled backslashes is scanned once",
       steam_on_d + steam_reg,
       {{"d/steam/steamapps/libraryfolders.vdf", "\"libraryfolders\" { \"0\" { \"path\" \"D:\\\\STEAM\" } }"},
        {"d/steam/steamapps/appmanifest_1.acf", steam_manifest("Once", "Once")}},
       {{"Once", "d:/steam/steamapps/common/once/"}}},
      {"the root listed again after another library is scanned once",
       steam_on_d + steam_reg,
       {{"d/steam/steamapps/libraryfolders.vdf",
         "\"l\" { \"0\" { \"path\" \"D:\\\\Lib\" } \"1\" { \"path\" \"d:/steam/\" } \"2\" { \"path\" \"d:/lib\" } }"},
        {"d/steam/steamapps/appmanifest_1.acf", steam_manifest("Once", "On")},
        {"d/Lib/steamapps/appmanifest_2.acf", steam_manifest("Other", "Ot")}},
       {{"Once", "d:/steam/steamapps/common/on/"},
        {"Other", "d:/lib/steamapps/common/ot/"}}},
      {"a library that cannot be listed is passed over",
       steam_on_d + steam_reg,
       {{"d/steam/steamapps/libraryfolders.vdf", "\"l\" { \"1\" { \"path\" \"D:\\\\Gone\" } }"},
        {"d/steam/steamapps/appmanifest_1.acf", steam_manifest("Kept", "K")}},
       {{"Kept", "d:/steam/steamapps/common/k/"}}},
      {"a library list that is not UTF-8 leaves the root alone",
       steam_on_d + steam_reg,
       {{"d/steam/steamapps/libraryfolders.vdf", "\"l\" { \"1\" { \"path\" \"D:\\\\L\xff\" } }"},
        {"d/steam/steamapps/appmanifest_1.acf", steam_manifest("Root", "R")}},
       {{"Root", "d:/steam/steamapps/common/r/"}}},
      {"the name at depth 1 wins over a nested one; of two, the later",
       steam_on_d + steam_reg,
       {{"d/steam/steamapps/appmanifest_1.acf",
         "\"AppState\" { \"name\" \"First\" \"x\" { \"name\" \"Nested\" } \"installdir\" \"G\" \"name\" \"Second\" }"}},
       {{"Second", "d:/steam/steamapps/common/g/"}}},
      {"\"Steamworks Shared\" is passed over; other letter case is listed",
       steam_on_d + steam_reg,
       {{"d/steam/steamapps/appmanifest_1.acf", steam_manifest("Redist", "Steamworks Shared")}},
       {}},
      {"\"STEAMWORKS SHARED\" is listed",
       steam_on_d + steam_reg,
       {{"d/steam/steamapps/appmanifest_1.acf", steam_manifest("Redist", "STEAMWORKS SHARED")}},
       {{"Redist", "d:/steam/steamapps/common/steamworks shared/"}}},
      {"manifest names are case-sensitive",
       steam_on_d + steam_reg,
       {{"d/steam/steamapps/AppManifest_1.acf", steam_manifest("Upper", "U")},
        {"d/steam/steamapps/appmanifest_2.ACF", steam_manifest("Upper", "U")}},
       {}},
      {"a manifest that is a folder is passed over",
       steam_on_d + steam_reg,
       {{"d/steam/steamapps/appmanifest_1.acf/x", ""}},
       {}},
      {"Epic: both names given, main game not empty, different: an add-on",
       program_data, {{"c/PD/Epic/EpicGamesLauncher/Data/Manifests/a.item", epic_item(R"(, "AppName": "A", "MainGameAppName": "B")")}}, {}},
      {"Epic: main game empty", program_data,
       {{"c/PD/Epic/EpicGamesLauncher/Data/Manifests/a.item", epic_item(R"(, "AppName": "A", "MainGameAppName": "")")}},
       {{"E", "d:/e/"}}},
      {"Epic: main game null", program_data,
       {{"c/PD/Epic/EpicGamesLauncher/Data/Manifests/a.item", epic_item(R"(, "AppName": "A", "MainGameAppName": null)")}},
       {{"E", "d:/e/"}}},
      {"Epic: main game absent", program_data,
       {{"c/PD/Epic/EpicGamesLauncher/Data/Manifests/a.item", epic_item(R"(, "AppName": "A")")}}, {{"E", "d:/e/"}}},
      {"Epic: app name absent", program_data,
       {{"c/PD/Epic/EpicGamesLauncher/Data/Manifests/a.item", epic_item(R"(, "MainGameAppName": "B")")}}, {{"E", "d:/e/"}}},
      {"Epic: the two equal", program_data,
       {{"c/PD/Epic/EpicGamesLauncher/Data/Manifests/a.item", epic_item(R"(, "AppName": "A", "MainGameAppName": "A")")}},
       {{"E", "d:/e/"}}},
      {"Epic: white space after the object is fine", program_data,
       {{"c/PD/Epic/EpicGamesLauncher/Data/Manifests/a.item", epic_item("") + " \r\n\t "}}, {{"E", "d:/e/"}}},
      {"Epic: text after the closing brace", program_data,
       {{"c/PD/Epic/EpicGamesLauncher/Data/Manifests/a.item", epic_item("") + " {}"}}, {}},
      {"Epic: a second object after the first", program_data,
       {{"c/PD/Epic/EpicGamesLauncher/Data/Manifests/a.item", epic_item("") + epic_item("")}}, {}},
      {"Epic: a number as the title", program_data,
       {{"c/PD/Epic/EpicGamesLauncher/Data/Manifests/a.item", R"({"DisplayName": 5, "InstallLocation": "D:\\E"})"}}, {}},
      {"Epic: an object as the app name", program_data,
       {{"c/PD/Epic/EpicGamesLauncher/Data/Manifests/a.item", epic_item(R"(, "AppName": {})")}}, {}},
      {"Epic: null as the folder", program_data,
       {{"c/PD/Epic/EpicGamesLauncher/Data/Manifests/a.item", R"({"DisplayName": "E", "InstallLocation": null})"}}, {}},
      {"Epic: the folder missing", program_data,
       {{"c/PD/Epic/EpicGamesLauncher/Data/Manifests/a.item", R"({"DisplayName": "E"})"}}, {}},
      {"Epic: an app name given twice", program_data,
       {{"c/PD/Epic/EpicGamesLauncher/Data/Manifests/a.item", epic_item(R"(, "AppName": null, "AppName": null)")}}, {}},
      {"Epic: other members may repeat and nest", program_data,
       {{"c/PD/Epic/EpicGamesLauncher/Data/Manifests/a.item",
         epic_item(R"(, "X": 1, "X": [{"DisplayName": 3}], "Y": {"InstallLocation": {}})")}},
       {{"E", "d:/e/"}}},
      {"Epic: a byte-order mark is not JSON", program_data,
       {{"c/PD/Epic/EpicGamesLauncher/Data/Manifests/a.item", "\xEF\xBB\xBF" + epic_item("")}}, {}},
      {"Epic: an array is not an item", program_data,
       {{"c/PD/Epic/EpicGamesLauncher/Data/Manifests/a.item", R"(["E", "D:\\E"])"}}, {}},
      {"Epic: the extension is case-sensitive", program_data,
       {{"c/PD/Epic/EpicGamesLauncher/Data/Manifests/a.ITEM", epic_item("")}}, {}},
      {"Epic: without ProgramData the default folder is read",
       R"("drives": {"C:\\": "@ROOT@/c"})",
       {{"c/ProgramData/Epic/EpicGamesLauncher/Data/Manifests/b.item", epic_item("")}}, {{"E", "d:/e/"}}},
      {"Riot: Windows line ends and both keys", program_data,
       {{"c/PD/Riot Games/Metadata/g.live/g.live.product_settings.yaml",
         "shortcut_name: \"Game.lnk\"\r\nproduct_install_full_path: \"D:/Riot Games/G\"\r\n"}},
       {{"Game", "d:/riot games/g/"}}},
      {"Riot: unquoted, without .lnk", program_data,
       {{"c/PD/Riot Games/Metadata/g.live/g.live.product_settings.yaml",
         "shortcut_name: Game\nproduct_install_full_path: D:\\Riot Games\\G"}},
       {{"Game", "d:/riot games/g/"}}},
      {"Riot: only the install path", program_data,
       {{"c/PD/Riot Games/Metadata/g.live/g.live.product_settings.yaml", "product_install_full_path: \"D:/G\"\n"}}, {}},
      {"Riot: keys are case-sensitive and only at the start", program_data,
       {{"c/PD/Riot Games/Metadata/g.live/g.live.product_settings.yaml",
         "Shortcut_Name: A\nx shortcut_name: B\nproduct_install_full_path: D:/G\n"}},
       {}},
      {"Riot: .LNK stays, only one .lnk goes", program_data,
       {{"c/PD/Riot Games/Metadata/g.live/g.live.product_settings.yaml",
         "shortcut_name: A.lnk.lnk\nproduct_install_full_path: D:/G\n"}},
       {{"A.lnk", "d:/g/"}}},
      {"Riot: a file instead of a folder has no settings", program_data,
       {{"c/PD/Riot Games/Metadata/g.live", "shortcut_name: A\nproduct_install_full_path: D:/G\n"}}, {}},
      {"finishing: blanks around the title, several backslashes after the folder", program_data,
       {{"c/PD/Riot Games/Metadata/g.live/g.live.product_settings.yaml",
         "shortcut_name: \"  Spaced Out  \"\nproduct_install_full_path: D:\\Games\\Spaced\\\\\\\n"}},
       {{"Spaced Out", "d:/games/spaced/"}}},
      {"finishing: a title of blanks is dropped", program_data,
       {{"c/PD/Riot Games/Metadata/g.live/g.live.product_settings.yaml",
         "shortcut_name: \" \"\nproduct_install_full_path: D:\\Games\\Blank\n"}},
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LauncherMachine m("edge");
    for (const auto& [path, bytes] : row.files) m.write(path, bytes);
    m.load(row.sections);
    EXPECT_EQ(scan_launcher_installs(), row.games);
  }
}

TEST_F(LauncherEdges, ALibraryEntryThatCannotBeReadIsPassedOver) {
  LauncherMachine m("unreadable");
  m.write("d/steam/steamapps/appmanifest_1.acf", steam_manifest("One", "1"));
  m.write("d/steam/steamapps/appmanifest_2.acf", steam_manifest("Two", "2"));
  m.load(R"("drives": {"D:\\": "@ROOT@/d"}, "registry": {"HKEY_CURRENT_USER\\Software\\Valve\\Steam": {"SteamPath": "d:/steam"}})");
  // "." comes first, then "..", then the two manifests in the folder's order: the second step
  // (the first manifest) fails.
  os::sim::FaultPlan::global().reset();
  os::sim::FaultPlan::global().add({.call = "FindNextFileW", .code = 0x80070005, .nth = 2});
  const auto games = scan_launcher_installs();
  ASSERT_EQ(games.size(), 1u);
  // A fault on every step still ends the listing.
  os::sim::FaultPlan::global().clear();
  os::sim::FaultPlan::global().add({.call = "FindNextFileW", .code = 0x80070005});
  EXPECT_TRUE(scan_launcher_installs().empty());
}

TEST_F(LauncherEdges, ListingsLeaveOutTheDotEntriesAndAnEmptyRootListsNothing) {
  LauncherMachine m("listing");
  m.write("d/one", "1");
  m.mkdir("e");
  m.load(R"("drives": {"D:\\": "@ROOT@/d", "E:\\": "@ROOT@/e"})");
  EXPECT_EQ(list_folder(u"D:\\"), (std::vector<std::u16string>{u"one"}));
  m.mkdir("d/sub");
  EXPECT_EQ(list_folder(u"D:\\sub"), std::vector<std::u16string>{});
  auto empty_root = list_folder(u"E:\\");
  ASSERT_TRUE(empty_root) << empty_root.error();
  EXPECT_TRUE(empty_root->empty());
  EXPECT_FALSE(list_folder(u"D:\\missing"));
  EXPECT_FALSE(list_folder(u"D:\\one"));
}
