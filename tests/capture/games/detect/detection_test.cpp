// Running-game detection over simulated desktops: which window or process is answered, with
// which title and ids, and when the launchers' install folders are scanned.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "capture/games/detection.h"
#include "capture/games/normalize.h"
#include "capture/platform/desktop_fixture.h"
#include "support/quiet.h"

using namespace vedur;
using namespace vedur::capture::games;
using vedur::capture::platform::DetectedGame;

namespace {

GameEntry detect_entry(std::string name, std::optional<std::string> id, std::optional<std::string> icon,
                       bool launcher = false, std::optional<std::string> suffix = std::nullopt) {
  return GameEntry{std::move(name), std::move(id), std::move(icon), std::move(suffix), launcher};
}

// A database with list entries (ids and icon hashes), seed-like entries (neither), launchers,
// a path-suffixed entry and a name that holds U+FFFD.
std::shared_ptr<const GamesDb> detect_db() {
  auto db = std::make_shared<GamesDb>();
  db->by_exe["game.exe"] = {detect_entry("Game One", "111", "aaa")};
  db->by_exe["other.exe"] = {detect_entry("Other Game", "222", "bbb")};
  db->by_exe["launcher.exe"] = {detect_entry("The Launcher", "900", "ccc", true)};
  db->by_exe["launcher2.exe"] = {detect_entry("Second Launcher", std::nullopt, std::nullopt, true)};
  db->by_exe["seedgame.exe"] = {detect_entry("Seed Game", std::nullopt, std::nullopt)};
  db->by_exe["iconless.exe"] = {detect_entry("Iconless", std::nullopt, std::nullopt)};
  db->by_exe["listed.exe"] = {detect_entry("Listed", "333", std::nullopt)};
  db->by_exe["suffixed.exe"] = {detect_entry("Suffixed", "444", "ddd", false, "bin/suffixed.exe")};
  db->by_exe["x\xEF\xBF\xBD.exe"] = {detect_entry("Replacement", "777", "fff")};
  db->by_name[normalize_game_name("Installed Known")] = GameIds{"555", "eee"};
  return db;
}

std::vector<InstalledGame> detect_installed() {
  return {{"Installed Known", "c:/games/known/"},  {"Installed Unknown", "c:/games/unknown/"},
          {"Outer", "c:/lib/outer/"},             {"Inner", "c:/lib/outer/inner/"},
          {"Twin A", "c:/twins/"},                {"Twin B", "c:/twins/"},
          {"Foo", "c:/lib/foo/"}};
}

struct Expected {
  std::string name;
  std::string target_id;
  std::string exe;
  std::optional<std::string> app_id;
  std::optional<std::string> icon;
  bool icon_url = false;  // a PNG data URL of the window's icon
};

struct DetectRow {
  const char* what;
  const char* desktop;  // the scenario: processes and windows
  std::vector<os::sim::Fault> faults;
  std::optional<Expected> expected;
  uint64_t scans = 0;  // launcher scans the detection ran
};

// `call` fails: every time, or only the first time.
os::sim::Fault fails(const char* call, bool once = false) {
  os::sim::Fault f;
  f.call = call;
  f.times = once ? 1 : 0;
  return f;
}

const DetectRow kDetectRows[] = {
    {"an empty desktop", R"({})", {}, std::nullopt, 0},
    {"no qualifying window and no known process",
     R"({"processes": [{"pid": 10, "image": "C:\\Tools\\tool.exe"}],
         "windows": [{"handle": 100, "pid": 10, "rect": [0, 0, 200, 100]}]})",
     {}, std::nullopt, 0},
    {"two known games: the window reported first",
     R"({"processes": [{"pid": 10, "image": "C:\\A\\Game.exe"}, {"pid": 11, "image": "C:\\B\\Other.exe"}],
         "windows": [{"handle": 101, "pid": 11, "rect": [0, 0, 800, 600]},
                     {"handle": 100, "pid": 10, "rect": [0, 0, 800, 600]}]})",
     {}, Expected{"Other Game", "hwnd:101", "other.exe", "222", "bbb", false}, 0},
    {"a launcher window before a game's",
     R"({"processes": [{"pid": 10, "image": "C:\\L\\Launcher.exe"}, {"pid": 11, "image": "C:\\A\\game.exe"}],
         "windows": [{"handle": 100, "pid": 10, "rect": [0, 0, 800, 600]},
                     {"handle": 101, "pid": 11, "rect": [0, 0, 800, 600]}]})",
     {}, Expected{"Game One", "hwnd:101", "game.exe", "111", "aaa", false}, 0},
    {"two launcher windows and no game: the first, after the process pass",
     R"({"processes": [{"pid": 10, "image": "C:\\L\\launcher.exe"}, {"pid": 11, "image": "C:\\L\\launcher2.exe"}],
         "windows": [{"handle": 100, "pid": 10, "rect": [0, 0, 800, 600]},
                     {"handle": 101, "pid": 11, "rect": [0, 0, 800, 600]}]})",
     {}, Expected{"The Launcher", "hwnd:100", "launcher.exe", "900", "ccc", false}, 0},
    {"a launcher window without an id gets its window icon",
     R"({"processes": [{"pid": 11, "image": "C:\\L\\launcher2.exe", "icon": {"size": 16}}],
         "windows": [{"handle": 101, "pid": 11, "rect": [0, 0, 800, 600]}]})",
     {}, Expected{"Second Launcher", "hwnd:101", "launcher2.exe", std::nullopt, std::nullopt, true}, 0},
    {"a game minimised: found as a process",
     R"({"processes": [{"pid": 10, "image": "C:\\A\\game.exe", "icon": {}}],
         "windows": [{"handle": 100, "pid": 10, "rect": [0, 0, 800, 600], "minimized": true}]})",
     {}, Expected{"Game One", "", "game.exe", "111", "aaa", false}, 0},
    {"a seed game found as a process never gets an icon",
     R"({"processes": [{"pid": 10, "image": "C:\\A\\seedgame.exe", "icon": {}}],
         "windows": [{"handle": 100, "pid": 10, "rect": [0, 0, 800, 600], "visible": false}]})",
     {}, Expected{"Seed Game", "", "seedgame.exe", std::nullopt, std::nullopt, false}, 0},
    {"a window of exactly 400 x 300 qualifies",
     R"({"processes": [{"pid": 10, "image": "C:\\A\\seedgame.exe", "icon": {}}],
         "windows": [{"handle": 100, "pid": 10, "rect": [-10, -10, 390, 290]}]})",
     {}, Expected{"Seed Game", "hwnd:100", "seedgame.exe", std::nullopt, std::nullopt, true}, 0},
    {"399 wide: found as a process",
     R"({"processes": [{"pid": 10, "image": "C:\\A\\game.exe"}],
         "windows": [{"handle": 100, "pid": 10, "rect": [0, 0, 399, 300]}]})",
     {}, Expected{"Game One", "", "game.exe", "111", "aaa", false}, 0},
    {"299 high: found as a process",
     R"({"processes": [{"pid": 10, "image": "C:\\A\\game.exe"}],
         "windows": [{"handle": 100, "pid": 10, "rect": [0, 0, 400, 299]}]})",
     {}, Expected{"Game One", "", "game.exe", "111", "aaa", false}, 0},
    {"a frame spanning the whole 32-bit range qualifies",
     R"({"processes": [{"pid": 10, "image": "C:\\A\\game.exe"}],
         "windows": [{"handle": 100, "pid": 10, "rect": [-2147483648, -2147483648, 2147483647, 2147483647]}]})",
     {}, Expected{"Game One", "hwnd:100", "game.exe", "111", "aaa", false}, 0},
    {"a reversed frame whose 32-bit width would wrap to 1296 does not",
     R"({"processes": [{"pid": 10, "image": "C:\\A\\game.exe"}],
         "windows": [{"handle": 100, "pid": 10, "rect": [2147483000, 2147483000, -2147483000, -2147483000]}]})",
     {}, Expected{"Game One", "", "game.exe", "111", "aaa", false}, 0},
    {"a handle above 2^63 prints unsigned",
     R"({"processes": [{"pid": 10, "image": "C:\\A\\game.exe"}],
         "windows": [{"handle": 18446744073709551615, "pid": 10, "rect": [0, 0, 800, 600]}]})",
     {}, Expected{"Game One", "hwnd:18446744073709551615", "game.exe", "111", "aaa", false}, 0},
    {"a game running as a process while a launcher window is held",
     R"({"processes": [{"pid": 10, "image": "C:\\L\\launcher.exe"}, {"pid": 11, "image": "C:\\A\\GAME.EXE"}],
         "windows": [{"handle": 100, "pid": 10, "rect": [0, 0, 800, 600]}]})",
     {}, Expected{"Game One", "", "game.exe", "111", "aaa", false}, 0},
    {"a launcher found as a process never is",
     R"({"processes": [{"pid": 10, "image": "C:\\L\\launcher.exe"}]})", {}, std::nullopt, 0},
    {"installed: several folders below, title known to the list",
     R"({"processes": [{"pid": 10, "image": "C:\\Games\\Known\\bin\\x64\\Run.exe", "icon": {}}],
         "windows": [{"handle": 100, "pid": 10, "rect": [0, 0, 800, 600]}]})",
     {}, Expected{"Installed Known", "hwnd:100", "run.exe", "555", "eee", false}, 1},
    {"installed: title unknown to the list gets the window icon",
     R"({"processes": [{"pid": 10, "image": "C:\\GAMES\\Unknown\\deep\\Play.exe", "icon": {}}],
         "windows": [{"handle": 100, "pid": 10, "rect": [0, 0, 800, 600]}]})",
     {}, Expected{"Installed Unknown", "hwnd:100", "play.exe", std::nullopt, std::nullopt, true}, 1},
    {"installed: the inner of two nested folders",
     R"({"processes": [{"pid": 10, "image": "C:\\Lib\\Outer\\Inner\\bin\\inner.exe"}],
         "windows": [{"handle": 100, "pid": 10, "rect": [0, 0, 800, 600]}]})",
     {}, Expected{"Inner", "hwnd:100", "inner.exe", std::nullopt, std::nullopt, false}, 1},
    {"installed: the later of two entries with one folder",
     R"({"processes": [{"pid": 10, "image": "C:\\Twins\\twin.exe"}],
         "windows": [{"handle": 100, "pid": 10, "rect": [0, 0, 800, 600]}]})",
     {}, Expected{"Twin B", "hwnd:100", "twin.exe", std::nullopt, std::nullopt, false}, 1},
    {"installed: foo does not hold foobar",
     R"({"processes": [{"pid": 10, "image": "C:\\Lib\\Foobar\\foobar.exe"}],
         "windows": [{"handle": 100, "pid": 10, "rect": [0, 0, 800, 600]}]})",
     {}, std::nullopt, 1},
    {"an unknown window after a known one is never looked up",
     R"({"processes": [{"pid": 10, "image": "C:\\A\\game.exe"}, {"pid": 11, "image": "C:\\Games\\Known\\k.exe"}],
         "windows": [{"handle": 100, "pid": 10, "rect": [0, 0, 800, 600]},
                     {"handle": 101, "pid": 11, "rect": [0, 0, 800, 600]}]})",
     {}, Expected{"Game One", "hwnd:100", "game.exe", "111", "aaa", false}, 0},
    {"a list entry with an id: no window icon",
     R"({"processes": [{"pid": 10, "image": "C:\\A\\listed.exe", "icon": {}}],
         "windows": [{"handle": 100, "pid": 10, "rect": [0, 0, 800, 600]}]})",
     {}, Expected{"Listed", "hwnd:100", "listed.exe", "333", std::nullopt, false}, 0},
    {"a seed entry whose window has no icon at all",
     R"({"processes": [{"pid": 10, "image": "C:\\A\\iconless.exe"}],
         "windows": [{"handle": 100, "pid": 10, "rect": [0, 0, 800, 600]}]})",
     {}, Expected{"Iconless", "hwnd:100", "iconless.exe", std::nullopt, std::nullopt, false}, 0},
    {"the file name is trimmed and lower-cased",
     R"({"processes": [{"pid": 10, "image": "C:\\A\\ GAME.exe  "}],
         "windows": [{"handle": 100, "pid": 10, "rect": [0, 0, 800, 600]}]})",
     {}, Expected{"Game One", "hwnd:100", "game.exe", "111", "aaa", false}, 0},
    {"a path-suffixed entry matches its folder",
     R"({"processes": [{"pid": 10, "image": "C:\\S\\Bin\\suffixed.exe"}],
         "windows": [{"handle": 100, "pid": 10, "rect": [0, 0, 800, 600]}]})",
     {}, Expected{"Suffixed", "hwnd:100", "suffixed.exe", "444", "ddd", false}, 0},
    {"protected game process: the window passes over, the name alone matches",
     R"({"processes": [{"pid": 10, "image": "C:\\A\\game.exe", "queryDenied": true}],
         "windows": [{"handle": 100, "pid": 10, "rect": [0, 0, 800, 600]}]})",
     {}, Expected{"Game One", "", "game.exe", "111", "aaa", false}, 0},
    {"protected process of a path-suffixed entry: no match without its path",
     R"({"processes": [{"pid": 10, "image": "C:\\S\\bin\\suffixed.exe", "queryDenied": true}]})",
     {}, std::nullopt, 0},
    {"lone surrogate in the image path: the window's name as U+FFFD",
     R"({"processes": [{"pid": 10, "imageUnits": [67, 58, 92, 120, 55296, 46, 101, 120, 101]}],
         "windows": [{"handle": 100, "pid": 10, "rect": [0, 0, 800, 600]}]})",
     {}, Expected{"Replacement", "hwnd:100", "x\xEF\xBF\xBD.exe", "777", "fff", false}, 0},
    {"lone surrogate in the snapshot's name: found as a process",
     R"({"processes": [{"pid": 10, "exeUnits": [88, 56320, 46, 69, 88, 69]}]})",
     {}, Expected{"Replacement", "", "x\xEF\xBF\xBD.exe", "777", "fff", false}, 0},
    {"lone surrogate under an install folder",
     R"({"processes": [{"pid": 10, "imageUnits": [67, 58, 92, 71, 97, 109, 101, 115, 92, 85, 110, 107, 110, 111,
                                                   119, 110, 92, 55357, 92, 114, 46, 101, 120, 101]}],
         "windows": [{"handle": 100, "pid": 10, "rect": [0, 0, 800, 600]}]})",
     {}, Expected{"Installed Unknown", "hwnd:100", "r.exe", std::nullopt, std::nullopt, false}, 1},
    {"EnumWindows fails: the process list answers",
     R"({"processes": [{"pid": 10, "image": "C:\\A\\game.exe"}],
         "windows": [{"handle": 100, "pid": 10, "rect": [0, 0, 800, 600]}]})",
     {fails("EnumWindows")}, Expected{"Game One", "", "game.exe", "111", "aaa", false}, 0},
    {"GetWindowRect fails for the first window only",
     R"({"processes": [{"pid": 10, "image": "C:\\A\\game.exe"}, {"pid": 11, "image": "C:\\B\\other.exe"}],
         "windows": [{"handle": 100, "pid": 10, "rect": [0, 0, 800, 600]},
                     {"handle": 101, "pid": 11, "rect": [0, 0, 800, 600]}]})",
     {fails("GetWindowRect", true)}, Expected{"Other Game", "hwnd:101", "other.exe", "222", "bbb", false}, 0},
    {"the snapshot fails: the held launcher answers",
     R"({"processes": [{"pid": 10, "image": "C:\\L\\launcher.exe"}, {"pid": 11, "image": "C:\\A\\game.exe"}],
         "windows": [{"handle": 100, "pid": 10, "rect": [0, 0, 800, 600]}]})",
     {fails("CreateToolhelp32Snapshot")},
     Expected{"The Launcher", "hwnd:100", "launcher.exe", "900", "ccc", false}, 0},
    {"the first snapshot entry fails: the held launcher answers",
     R"({"processes": [{"pid": 10, "image": "C:\\L\\launcher.exe"}, {"pid": 11, "image": "C:\\A\\game.exe"}],
         "windows": [{"handle": 100, "pid": 10, "rect": [0, 0, 800, 600]}]})",
     {fails("Process32FirstW")}, Expected{"The Launcher", "hwnd:100", "launcher.exe", "900", "ccc", false}, 0},
    {"a later snapshot entry fails: the walk ends there",
     R"({"processes": [{"pid": 9, "image": "C:\\T\\tool.exe"}, {"pid": 11, "image": "C:\\A\\game.exe"}]})",
     {fails("Process32NextW")}, std::nullopt, 0},
};

class Detection : public vedur::testing::DesktopTest {
 protected:
  // Each detection gets a fresh launcher cache on the test's clock.
  std::optional<DetectedGame> detect(LauncherScanCache& cache) {
    DetectionSources sources;
    sources.launchers = &cache;
    sources.database = [] { return detect_db(); };
    return scan_running_games(sources);
  }
};

TEST_F(Detection, DesktopsTable) {
  for (const DetectRow& row : kDetectRows) {
    SCOPED_TRACE(row.what);
    load(row.desktop);
    uint64_t scans = 0;
    LauncherScanCache cache(clock_, [&] {
      ++scans;
      return detect_installed();
    });
    for (const auto& f : row.faults) os::sim::FaultPlan::global().add(f);
    const auto got = detect(cache);
    os::sim::FaultPlan::global().clear();
    EXPECT_EQ(scans, row.scans);
    ASSERT_EQ(got.has_value(), row.expected.has_value()) << (got ? got->name : "none");
    if (!got) continue;
    const Expected& e = *row.expected;
    EXPECT_EQ(got->name, e.name);
    EXPECT_EQ(got->target_id, e.target_id);
    EXPECT_EQ(got->exe, e.exe);
    EXPECT_EQ(got->app_id, e.app_id);
    EXPECT_EQ(got->icon, e.icon);
    EXPECT_EQ(got->icon_url.has_value(), e.icon_url);
    if (got->icon_url) {
      EXPECT_TRUE(got->icon_url->starts_with("data:image/png;base64,")) << *got->icon_url;
    }
  }
}

TEST_F(Detection, WithAnIdTheWindowIconIsNeverRead) {
  const char* desktop = R"({"processes": [{"pid": 10, "image": "C:\\A\\listed.exe", "icon": {}},
                                           {"pid": 11, "image": "C:\\A\\seedonly.exe", "icon": {}}],
                            "windows": [{"handle": 100, "pid": 10, "rect": [0, 0, 800, 600]}]})";
  load(desktop);
  LauncherScanCache cache(clock_, [] { return std::vector<InstalledGame>{}; });
  auto& plan = os::sim::FaultPlan::global();
  const uint64_t before = plan.calls("ExtractIconExW");
  ASSERT_TRUE(detect(cache));
  EXPECT_EQ(plan.calls("ExtractIconExW"), before);
}

// Detections that need the install folders, on the test's clock: 30 s apart share one scan, 61 s
// after the scan started a new one runs, and an empty result is reused like any other.
TEST_F(Detection, LauncherScansAreReusedForSixtySeconds) {
  load(R"({"processes": [{"pid": 10, "image": "C:\\Games\\Known\\k.exe"}],
           "windows": [{"handle": 100, "pid": 10, "rect": [0, 0, 800, 600]}]})");
  uint64_t scans = 0;
  bool installed = false;
  LauncherScanCache cache(clock_, [&] {
    ++scans;
    return installed ? detect_installed() : std::vector<InstalledGame>{};
  });
  EXPECT_FALSE(detect(cache));  // nothing installed yet
  EXPECT_EQ(scans, 1u);
  installed = true;
  clock_.advance(core::seconds(30));
  EXPECT_FALSE(detect(cache));  // the empty list is still fresh
  EXPECT_EQ(scans, 1u);
  clock_.advance(core::seconds(31));
  auto got = detect(cache);
  EXPECT_EQ(scans, 2u);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "Installed Known");
}

// Two detections at once that both need the install folders wait for one scan.
TEST_F(Detection, TwoDetectionsAtOnceShareOneScan) {
  load(R"({"processes": [{"pid": 10, "image": "C:\\Games\\Known\\k.exe"}],
           "windows": [{"handle": 100, "pid": 10, "rect": [0, 0, 800, 600]}]})");
  std::mutex m;
  std::condition_variable cv;
  bool scanning = false, release = false;
  std::atomic<int> scans{0};
  LauncherScanCache cache(clock_, [&] {
    ++scans;
    std::unique_lock lock(m);
    scanning = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return detect_installed();
  });
  std::optional<DetectedGame> a, b;
  std::thread first([&] { a = detect(cache); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return scanning; });
  }
  std::atomic<bool> second_started{false};
  std::thread second([&] {
    second_started = true;
    b = detect(cache);
  });
  while (!second_started) std::this_thread::yield();
  // Once every thread is blocked a second scan would have started if the cache let it (it
  // must not).
  EXPECT_TRUE(test::settle());
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  first.join();
  second.join();
  EXPECT_EQ(scans.load(), 1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->name, "Installed Known");
}

TEST(DetectedGameJson, MembersInOrderWithNulls) {
  DetectedGame g{"Game", "", "game.exe", std::nullopt, "h", std::nullopt};
  EXPECT_EQ(detected_game_json(g).dump(),
            R"({"name":"Game","targetId":"","exe":"game.exe","appId":null,"icon":"h","iconUrl":null})");
  EXPECT_EQ(detected_game_json(std::nullopt).dump(), "null");
}

}  // namespace
