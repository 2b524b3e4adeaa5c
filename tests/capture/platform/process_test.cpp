#include "capture/platform/process.h"

#include <fmt/format.h>

#include "capture/platform/desktop_fixture.h"

using namespace vedur::capture::platform;
using vedur::os::win::Hwnd;
using vedur::testing::DesktopTest;

namespace {

std::string units_of_length(size_t n) {
  // "C:\" then 'a' up to n units.
  std::string s = "[67,58,92";
  for (size_t i = 3; i < n; ++i) s += ",97";
  return s + "]";
}

class Processes : public DesktopTest {};

constexpr const char* kCompanions = R"({
  "processes": [{"pid": 10, "image": "C:\\Riot\\LeagueClientUx.exe"},
                {"pid": 20, "parent": 10, "image": "C:\\Riot\\Game\\LEAGUE OF LEGENDS.EXE"},
                {"pid": 30, "image": "C:\\Other\\other.exe"}],
  "windows": [{"handle": 100, "pid": 30, "title": "Other", "rect": [0, 0, 800, 600]},
              {"handle": 200, "pid": 20, "title": "tiny game", "rect": [0, 0, 399, 300]},
              {"handle": 201, "pid": 20, "title": "hidden game", "visible": false, "rect": [0, 0, 1920, 1080]},
              {"handle": 202, "pid": 20, "title": "game", "rect": [0, 0, 400, 300]},
              {"handle": 203, "pid": 20, "title": "game 2", "rect": [0, 0, 1920, 1080]},
              {"handle": 300, "pid": 10, "title": "client", "minimized": true, "rect": [0, 0, 1280, 720]}]
})";

}  // namespace

TEST_F(Processes, ImagePathsAndNames) {
  struct Case {
    const char* what;
    std::string process;  // the "processes" entry for pid 7
    std::optional<std::string> path;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"plain", R"({"pid": 7, "image": "C:\\Games\\My Game\\Game.EXE"})", "C:\\Games\\My Game\\Game.EXE", "Game.EXE"},
      {"white space around", R"({"pid": 7, "image": " \tC:\\x\\y.exe\u00a0"})", "C:\\x\\y.exe", "y.exe"},
      {"no backslash", R"({"pid": 7, "image": "loose.exe"})", "loose.exe", "loose.exe"},
      {"ends in a backslash", R"({"pid": 7, "image": "C:\\dir\\ "})", "C:\\dir\\", std::nullopt},
      {"lone surrogate", R"({"pid": 7, "imageUnits": [67, 58, 92, 55357, 46, 101]})", "C:\\\uFFFD.e", "\uFFFD.e"},
      {"protected", R"({"pid": 7, "image": "C:\\x.exe", "queryDenied": true})", std::nullopt, std::nullopt},
      {"no image", R"({"pid": 7})", std::nullopt, std::nullopt},
      {"only spaces", R"({"pid": 7, "image": "   "})", std::nullopt, std::nullopt},
      {"511 units", R"({"pid": 7, "imageUnits": )" + units_of_length(511) + "}", "C:\\" + std::string(508, 'a'), std::string(508, 'a')},
      {"512 units", R"({"pid": 7, "imageUnits": )" + units_of_length(512) + "}", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    load(R"({"processes": [)" + c.process + R"(], "windows": [{"handle": 70, "pid": 7}]})");
    EXPECT_EQ(process_image_path(7), c.path);
    EXPECT_EQ(window_process_name(Hwnd{70}), c.name);
  }
  EXPECT_EQ(process_image_path(0), std::nullopt);
  EXPECT_EQ(process_image_path(4242), std::nullopt);
  EXPECT_EQ(window_process_name(Hwnd{4242}), std::nullopt);
  world().add_window({});  // a window of no process
  EXPECT_EQ(window_process_name(Hwnd{world().window_order().front()}), std::nullopt);
}

TEST_F(Processes, CompanionsOfATarget) {
  load(kCompanions);
  struct Case {
    const char* id;
    CompanionSet set;
  };
  const Case cases[] = {
      {"hwnd:300", {{"League of Legends.exe"}, {}}},
      {"hwnd:+203", {{}, {"LeagueClientUx.exe"}}},  // the game's name in capitals
      {"hwnd:100", {}},
      {"monitor:300", {}},
      {"hwnd:", {}},
      {"hwnd:-300", {}},
      {"hwnd:18446744073709551616", {}},
      {"hwnd:999", {}},
      {"HWND:300", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(companions_for_target(c.id), c.set) << c.id;
}

TEST_F(Processes, CompanionWindowSearches) {
  load(kCompanions);
  // The first big enough, visible, unminimised window of the program, in Z order.
  EXPECT_EQ(find_companion_window({"league of legends.exe"}), Hwnd{202});
  EXPECT_EQ(find_companion_window({"nothing.exe", "League Of Legends.exe"}), Hwnd{202});
  // Any window of the program at all, hidden, small and minimised ones too.
  EXPECT_EQ(find_companion_process_window({"League of Legends.exe"}), Hwnd{200});
  EXPECT_EQ(find_companion_process_window({"leagueclientux.exe"}), Hwnd{300});
  EXPECT_EQ(find_companion_window({"LeagueClientUx.exe"}), std::nullopt) << "the client is minimised";

  ASSERT_TRUE(world().close_window(202));
  EXPECT_EQ(find_companion_window({"League of Legends.exe"}), Hwnd{203});
  ASSERT_TRUE(world().resize(203, 1920, 299));
  EXPECT_EQ(find_companion_window({"League of Legends.exe"}), std::nullopt);

  // An empty list answers at once, without enumerating.
  const uint64_t enumerations = vedur::os::sim::FaultPlan::global().calls("EnumWindows");
  EXPECT_EQ(find_companion_window({}), std::nullopt);
  EXPECT_EQ(find_companion_process_window({}), std::nullopt);
  EXPECT_EQ(vedur::os::sim::FaultPlan::global().calls("EnumWindows"), enumerations);

  vedur::os::sim::FaultPlan::global().add({.call = "EnumWindows", .times = 1});
  EXPECT_EQ(find_companion_process_window({"League of Legends.exe"}), std::nullopt);
}
