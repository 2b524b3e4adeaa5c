// What a hostile launcher file or folder can make of a scan: libraries repeated thousands of
// times, more records than any machine has, files far larger than any real one, and files
// packed with pairs or fields that no reader uses. The scan stays short and holds little more
// than the file it reads.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "capture/games/launcher_files.h"
#include "capture/games/launchers.h"
#include "capture/games/launchers/heap_peak.h"
#include "capture/games/launchers/launcher_fixture.h"
#include "core/text.h"
#include "support/files.h"
#include "os/win/files.h"

using namespace vedur;
using namespace vedur::capture::games;
using namespace vedur::launcher_test;

namespace {

constexpr const char* kBoundsSections =
    R"("drives": {"C:\\": "@ROOT@/c", "D:\\": "@ROOT@/d"}, "environment": {"ProgramData": "C:\\PD"},)"
    R"( "registry": {"HKEY_CURRENT_USER\\Software\\Valve\\Steam": {"SteamPath": "d:/steam"}})";

std::string bounds_manifest(const std::string& name, const std::string& dir) {
  return "\"AppState\"\n{\n\t\"name\"\t\t\"" + name + "\"\n\t\"installdir\"\t\t\"" + dir + "\"\n}\n";
}

std::string bounds_epic_item(const std::string& name, const std::string& dir) {
  return R"({"DisplayName": ")" + name + R"(", "InstallLocation": ")" + dir + R"("})";
}

std::string bounds_riot_settings(const std::string& name, const std::string& dir) {
  return "product_install_full_path: \"" + dir + "\"\nshortcut_name: \"" + name + ".lnk\"\n";
}

std::string bn_varint(uint64_t v) {
  std::string out;
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7F) | 0x80));
  out.push_back(static_cast<char>(v));
  return out;
}
std::string bn_field(uint64_t number, const std::string& data) {
  return bn_varint(number << 3 | 2) + bn_varint(data.size()) + data;
}
// One install record of the Battle.net product database.
std::string bn_install(const std::string& code, const std::string& path) {
  return bn_field(1, bn_field(2, code) + bn_field(3, bn_field(1, path)));
}

// The file at `rel` grown to `size` bytes: text files with line feeds, which every reader
// passes over; the product database with zero bytes (empty varint fields), left sparse.
void grow_file(const LauncherMachine& m, const std::string& rel, uint64_t size, bool text) {
  const auto p = m.root() / rel;
  if (text) {
    std::ofstream out(p, std::ios::binary | std::ios::app);
    const uint64_t have = std::filesystem::file_size(p);
    const std::string pad(static_cast<size_t>(size - have), '\n');
    out << pad;
  } else {
    ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
  }
  ASSERT_EQ(std::filesystem::file_size(p), size);
}

bool has_reason(const LauncherFindings& found, std::string_view part) {
  return std::any_of(found.passed_over.begin(), found.passed_over.end(),
                     [&](const std::string& r) { return r.find(part) != std::string::npos; });
}

class LauncherBounds : public LauncherDesktopTest {};

}  // namespace

// Two libraries named alternately thousands of times, in several spellings, with the root
// among them, and a third named once after them all: each library is scanned once, the root
// too, and the repeats do not use up the libraries a list may name.
TEST_F(LauncherBounds, ALibraryListedThousandsOfTimesIsScannedOnce) {
  LauncherMachine m("repeats");
  const char* spellings[] = {"D:\\\\Lib1", "d:/lib2/", "D:/LIB1//", "d:\\\\Lib2\\\\", "D:\\\\Steam"};
  std::string vdf = "\"libraryfolders\"\n{\n";
  auto listed = [&](int i, const std::string& path) {
    vdf += "\t\"" + std::to_string(i) + "\"\n\t{\n\t\t\"path\"\t\t\"" + path + "\"\n\t}\n";
  };
  for (int i = 0; i < 4000; ++i) listed(i, spellings[i % 5]);
  listed(4000, "D:\\\\Lib3");
  vdf += "}\n";
  m.write("d/steam/steamapps/libraryfolders.vdf", vdf);
  std::multiset<std::string> want;
  // The root library ("d:/steam", listed as "D:\\Steam" too) holds games of its own.
  for (int lib = 0; lib <= 3; ++lib) {
    const std::string folder = lib == 0 ? "d/steam" : "d/Lib" + std::to_string(lib);
    for (int i = 0; i < 3; ++i) {
      const std::string title = "L" + std::to_string(lib) + " game " + std::to_string(i);
      m.write(folder + "/steamapps/appmanifest_" + std::to_string(i) + ".acf",
              bounds_manifest(title, "g" + std::to_string(i)));
      want.insert(title);
    }
  }
  m.load(kBoundsSections);
  const auto paths = steam_library_paths(test::slurp(m.root() / "d/steam/steamapps/libraryfolders.vdf"));
  EXPECT_EQ(paths, (std::vector<std::string>{"D:\\Lib1", "d:/lib2/", "D:\\Steam", "D:\\Lib3"}))
      << "each library once, in its first spelling";
  std::multiset<std::string> got;
  for (const auto& g : scan_launcher_installs()) got.insert(g.name);
  EXPECT_EQ(got, want);
}

TEST_F(LauncherBounds, LibrariesPastTheCapAreNotScanned) {
  LauncherMachine m("libraries");
  std::string vdf = "\"libraryfolders\" {";
  for (size_t i = 0; i < kMaxSteamLibraries + 5; ++i) {
    vdf += " \"" + std::to_string(i) + "\" { \"path\" \"D:\\\\L" + std::to_string(i) + "\" }";
    m.write("d/L" + std::to_string(i) + "/steamapps/appmanifest_1.acf", bounds_manifest("G" + std::to_string(i), "g"));
  }
  m.write("d/steam/steamapps/libraryfolders.vdf", vdf + " }");
  m.load(kBoundsSections);
  const auto games = scan_launcher_installs();
  ASSERT_EQ(games.size(), kMaxSteamLibraries - 1);  // the root is the first library
  EXPECT_EQ(games.back().name, "G" + std::to_string(kMaxSteamLibraries - 2));
}

// Each launcher step reads at most kMaxInstalledGames records, and the whole list holds at most
// that many games.
TEST_F(LauncherBounds, EachLauncherReadsAtMostTheCapAndTheListHoldsAtMostIt) {
  struct Row {
    const char* name;
    LauncherFindings (*step)();
    std::function<void(const LauncherMachine&, size_t)> write_record;
    const char* reason;
  };
  const Row rows[] = {
      {"steam", scan_steam_installs,
       [](const LauncherMachine& m, size_t i) {
         m.write("d/steam/steamapps/appmanifest_" + std::to_string(i) + ".acf",
                 bounds_manifest("S" + std::to_string(i), "s" + std::to_string(i)));
       },
       "more than 5000 Steam manifests"},
      {"epic", scan_epic_installs,
       [](const LauncherMachine& m, size_t i) {
         m.write("c/PD/Epic/EpicGamesLauncher/Data/Manifests/" + std::to_string(i) + ".item",
                 bounds_epic_item("E" + std::to_string(i), "D:\\\\E\\\\" + std::to_string(i)));
       },
       "more than 5000 Epic manifests"},
      {"riot", scan_riot_installs,
       [](const LauncherMachine& m, size_t i) {
         const std::string id = "r" + std::to_string(i);
         m.write("c/PD/Riot Games/Metadata/" + id + "/" + id + ".product_settings.yaml",
                 bounds_riot_settings("R" + std::to_string(i), "D:/R/" + std::to_string(i)));
       },
       "more than 5000 Riot products"},
      {"battlenet", scan_battlenet_installs,
       [](const LauncherMachine& m, size_t i) {
         if (i != 0) return;  // one file of records: the first call writes them all
         std::string db;
         for (size_t k = 0; k <= kMaxInstalledGames; ++k) db += bn_install("p" + std::to_string(k), "D:\\B\\" + std::to_string(k));
         m.write("c/PD/Battle.net/Agent/product.db", db);
       },
       "more than 5000 Battle.net installs"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LauncherMachine m(std::string("cap-") + row.name);
    for (size_t i = 0; i <= kMaxInstalledGames; ++i) row.write_record(m, i);
    // A game of an earlier launcher besides the full one: the whole list is full then too.
    const bool whole_list = std::string_view(row.name) == "battlenet";
    if (whole_list) m.write("d/steam/steamapps/appmanifest_early.acf", bounds_manifest("Early", "early"));
    m.load(kBoundsSections);
    const LauncherFindings found = row.step();
    EXPECT_EQ(found.games.size(), kMaxInstalledGames);
    EXPECT_TRUE(has_reason(found, row.reason));
    if (whole_list) {
      const auto games = scan_launcher_installs();
      ASSERT_EQ(games.size(), kMaxInstalledGames);
      EXPECT_EQ(games.front(), (InstalledGame{"Early", "d:/steam/steamapps/common/early/"}));
      EXPECT_EQ(games.back().name, std::to_string(kMaxInstalledGames - 2));  // the last one read is left out
    }
  }
}

// A file exactly at the cap is read; one byte more and it is passed over unread.
TEST_F(LauncherBounds, AFileOverTheCapIsNotRead) {
  LauncherMachine m("cap-read");
  m.write("d/at-cap", "x");
  grow_file(m, "d/at-cap", kLauncherFileCap, false);
  m.write("d/over-cap", "x");
  grow_file(m, "d/over-cap", kLauncherFileCap + 1, false);
  m.load(kBoundsSections);
  auto at_cap = read_file_bytes(u"D:\\at-cap");
  ASSERT_TRUE(at_cap) << at_cap.error();
  EXPECT_EQ(at_cap->size(), kLauncherFileCap);
  HeapPeak heap;
  auto over_cap = read_file_bytes(u"D:\\over-cap");
  ASSERT_FALSE(over_cap);
  EXPECT_NE(over_cap.error().find("larger than 16 MiB"), std::string::npos) << over_cap.error();
  EXPECT_LT(heap.growth(), 1 << 20);

  // A file that says it is empty but reads longer (as a file growing while read does) is cut
  // off once it passes the bound.
  m.load(R"("drives": {"P:\\": "/proc/self"})");
  auto status = os::win::read_whole_file(u"P:\\status");
  ASSERT_TRUE(status) << status.error().text();
  ASSERT_GT(status->size(), 16u);
  auto bounded = os::win::read_whole_file(u"P:\\status", 16);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().hresult, os::win::win_error(os::win::kErrorFileTooLarge).hresult);
  EXPECT_EQ(bounded.error().text(), "The file size exceeds the limit allowed and cannot be saved. (0x800700DF)");
}

// Every launcher reads its files through the cap: a record in a file one byte over it is not
// listed.
TEST_F(LauncherBounds, EveryLauncherFileIsReadThroughTheCap) {
  struct Row {
    const char* name;
    std::string rel;
    std::string bytes;
    bool text;
    InstalledGame game;  // what the file gives when it is read
  };
  const Row rows[] = {
      {"library list", "d/steam/steamapps/libraryfolders.vdf", R"("l" { "1" { "path" "D:\\Lib" } })", true,
       {"Far", "d:/lib/steamapps/common/far/"}},
      {"steam manifest", "d/steam/steamapps/appmanifest_1.acf", bounds_manifest("Near", "near"), true,
       {"Near", "d:/steam/steamapps/common/near/"}},
      {"epic manifest", "c/PD/Epic/EpicGamesLauncher/Data/Manifests/a.item", bounds_epic_item("Epic", "D:\\\\Epic"),
       true, {"Epic", "d:/epic/"}},
      {"riot settings", "c/PD/Riot Games/Metadata/r.live/r.live.product_settings.yaml",
       bounds_riot_settings("Riot", "D:/Riot"), true, {"Riot", "d:/riot/"}},
      {"product database", "c/PD/Battle.net/Agent/product.db", bn_install("pine", "D:\\Pine"), false,
       {"Pine", "d:/pine/"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LauncherMachine m("cap-files");
    m.write("d/Lib/steamapps/appmanifest_2.acf", bounds_manifest("Far", "far"));
    m.write(row.rel, row.bytes);
    m.load(kBoundsSections);
    auto games = scan_launcher_installs();
    EXPECT_NE(std::find(games.begin(), games.end(), row.game), games.end());
    grow_file(m, row.rel, kLauncherFileCap + 1, row.text);
    games = scan_launcher_installs();
    EXPECT_EQ(std::find(games.begin(), games.end(), row.game), games.end());
  }
}

// Files packed with what no reader uses: the scan holds about the file's bytes and its text,
// not a record per pair or field; a file far over the cap costs nothing.
TEST_F(LauncherBounds, AScanHoldsLittleMoreThanTheFileItReads) {
  constexpr size_t kPacked = 4u << 20;
  struct Row {
    const char* name;
    std::string rel;
    std::string bytes;  // grown to about kPacked bytes by repeating `filler` inside it
    InstalledGame game;
    uint64_t sparse_size = 0;  // when set, the file is left this large and sparse, and unread
  };
  auto repeat = [](const std::string& piece, size_t bytes) {
    std::string out;
    out.reserve(bytes + piece.size());
    while (out.size() < bytes) out += piece;
    return out;
  };
  const Row rows[] = {
      {"manifest of unused pairs", "d/steam/steamapps/appmanifest_1.acf",
       "\"AppState\" { \"name\" \"Packed\" \"installdir\" \"packed\" " + repeat("\"a\"\"b\"", kPacked) + " }",
       {"Packed", "d:/steam/steamapps/common/packed/"}},
      {"library list of one library over and over", "d/steam/steamapps/libraryfolders.vdf",
       "\"l\" { \"1\" { " + repeat("\"path\"\"D:\\\\Lib\"", kPacked) + " } }", {"Far", "d:/lib/steamapps/common/far/"}},
      {"product database of empty fields", "c/PD/Battle.net/Agent/product.db",
       bn_install("pine", "D:\\Pine") + repeat(bn_field(9, ""), kPacked), {"Pine", "d:/pine/"}},
      {"product database far over the cap", "c/PD/Battle.net/Agent/product.db", bn_install("pine", "D:\\Pine"),
       {"Pine", "d:/pine/"}, 300ull << 20},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LauncherMachine m("heap");
    m.write("d/Lib/steamapps/appmanifest_2.acf", bounds_manifest("Far", "far"));
    m.write(row.rel, row.bytes);
    if (row.sparse_size) grow_file(m, row.rel, row.sparse_size, false);
    m.load(kBoundsSections);
    std::vector<InstalledGame> games;
    int64_t growth = 0;
    {
      HeapPeak heap;
      games = scan_launcher_installs();
      growth = heap.growth();
    }
    const bool listed = std::find(games.begin(), games.end(), row.game) != games.end();
    EXPECT_EQ(listed, row.sparse_size == 0);
    const int64_t bound = row.sparse_size ? int64_t{1} << 20 : static_cast<int64_t>(3 * row.bytes.size());
    EXPECT_LT(growth, bound) << "held " << (growth >> 20) << " MiB for a file of " << (row.bytes.size() >> 20)
                             << " MiB";
  }
}
