#include "capture/platform/targets.h"

#include <fmt/format.h>

#include "capture/platform/desktop_fixture.h"

using namespace vedur::capture::platform;
using vedur::testing::DesktopTest;

namespace {

// Two monitors (the second left of the first, so it starts at negative x) and the processes
// the window cases run under.
std::string desktop_with(const std::string& windows) {
  return fmt::format(R"({{
    "monitors": [{{"handle": 65537, "device": "\\\\.\\DISPLAY1", "rect": [0, 0, 1920, 1080], "primary": true}},
                 {{"handle": 65539, "device": "\\\\.\\DISPLAY2", "rect": [-1366, 0, 0, 768]}}],
    "processes": [{{"pid": 100, "image": "C:\\Games\\Game.exe"}},
                  {{"pid": 200, "image": "C:\\Windows\\System32\\TaskHostW.EXE"}},
                  {{"pid": 300, "image": "C:\\Protected\\svc.exe", "queryDenied": true}},
                  {{"pid": 400, "image": "C:\\Windows\\ImmersiveControlPanel\\SYSTEMSETTINGS.exe"}},
                  {{"pid": 500, "image": "  C:\\Tools\\Spaced Out.exe \t"}}],
    "windows": [{}]
  }})", windows);
}

class Targets : public DesktopTest {
 protected:
  std::vector<CaptureTarget> windows_only() {
    std::vector<CaptureTarget> out;
    for (auto& t : enumerate_targets_task()) {
      if (t.kind == "Window") out.push_back(t);
    }
    return out;
  }
};

}  // namespace

TEST_F(Targets, MonitorsComeFirstWithTheirNames) {
  load(desktop_with(R"({"handle": 9000, "pid": 100, "title": "Game", "rect": [0, 0, 800, 600]})"));
  const auto targets = enumerate_targets_task();
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0], (CaptureTarget{"monitor:65537", "Display: \\\\.\\DISPLAY1 (1920\u00d71080, primary)", "Monitor"}));
  EXPECT_EQ(targets[1], (CaptureTarget{"monitor:65539", "Display: \\\\.\\DISPLAY2 (1366\u00d7768)", "Monitor"}));
  EXPECT_EQ(targets[2], (CaptureTarget{"hwnd:9000", "Game \u2014 Game.exe", "Window"}));
  EXPECT_EQ(to_json(targets).dump(),
            R"x([{"id":"monitor:65537","name":"Display: \\\\.\\DISPLAY1 (1920×1080, primary)","kind":"Monitor"},)x"
            R"x({"id":"monitor:65539","name":"Display: \\\\.\\DISPLAY2 (1366×768)","kind":"Monitor"},)x"
            R"x({"id":"hwnd:9000","name":"Game — Game.exe","kind":"Window"}])x");
}

TEST_F(Targets, WindowFiltersAndNames) {
  struct Case {
    const char* what;
    std::string window;  // one window of the desktop
    const char* name;    // null: left out
  };
  const std::string rect = R"("rect": [100, 100, 900, 700])";
  const Case cases[] = {
      {"plain", R"({"pid": 100, "title": "Match 3", )" + rect + "}", "Match 3 \u2014 Game.exe"},
      {"hidden", R"({"pid": 100, "title": "x", "visible": false, )" + rect + "}", nullptr},
      {"minimised", R"({"pid": 100, "title": "x", "minimized": true, )" + rect + "}", nullptr},
      {"cloaked is judged like any other", R"({"pid": 100, "title": "x", "cloaked": true, )" + rect + "}", "x \u2014 Game.exe"},
      {"tool window", R"({"pid": 100, "title": "x", "exStyle": 128, )" + rect + "}", nullptr},
      {"no-activate, exactly a monitor", R"({"pid": 100, "title": "o", "exStyle": 134217728, "rect": [-1366, 0, 0, 768]})", "o \u2014 Game.exe"},
      {"no-activate, larger from the corner", R"({"pid": 100, "title": "o", "exStyle": 134217728, "rect": [0, 0, 2000, 1100]})", "o \u2014 Game.exe"},
      {"no-activate, smaller", R"({"pid": 100, "title": "o", "exStyle": 134217728, "rect": [0, 0, 1919, 1080]})", nullptr},
      {"no-activate, offset", R"({"pid": 100, "title": "o", "exStyle": 134217728, "rect": [1, 0, 1921, 1080]})", nullptr},
      {"excluded process in capitals", R"({"pid": 200, "title": "Task host", )" + rect + "}", nullptr},
      {"excluded class", R"({"pid": 100, "class": "Button", "title": "x", )" + rect + "}", nullptr},
      {"class differing in case", R"({"pid": 100, "class": "button", "title": "x", )" + rect + "}", "x \u2014 Game.exe"},
      {"shell tray", R"({"pid": 100, "class": "Shell_TrayWnd", "title": "x", )" + rect + "}", nullptr},
      {"core window of settings", R"({"pid": 400, "class": "Windows.UI.Core.CoreWindow", "title": "Settings", )" + rect + "}", nullptr},
      {"core window of another program", R"({"pid": 100, "class": "Windows.UI.Core.CoreWindow", "title": "Shop", )" + rect + "}", "Shop \u2014 Game.exe"},
      {"core window of an unreadable process", R"({"pid": 300, "class": "Windows.UI.Core.CoreWindow", "title": "Svc", )" + rect + "}", "Svc"},
      {"unreadable process", R"({"pid": 300, "title": "Service", )" + rect + "}", "Service"},
      {"blank title, known process", R"({"pid": 100, "title": " \t\u3000 ", )" + rect + "}", "Game.exe (Untitled)"},
      {"blank title, unknown process", R"({"pid": 300, "title": "   ", )" + rect + "}", nullptr},
      {"no title, no process", R"({"pid": 0, )" + rect + "}", nullptr},
      {"trimmed title", "{\"pid\": 100, \"title\": \"\\u00a0 Lobby \\n\", " + rect + "}", "Lobby \u2014 Game.exe"},
      {"trimmed image path", R"({"pid": 500, "title": "t", )" + rect + "}", "t \u2014 Spaced Out.exe"},
      {"new notification in any case", R"({"pid": 100, "title": "3 NEW Notifications", )" + rect + "}", nullptr},
      {"notification center", R"({"pid": 300, "title": "Notification Center", )" + rect + "}", nullptr},
      {"program manager alone", R"({"pid": 300, "title": "Program Manager", )" + rect + "}", nullptr},
      {"program manager with a process", R"({"pid": 100, "title": "Program Manager", )" + rect + "}", "Program Manager \u2014 Game.exe"},
      {"49 wide", R"({"pid": 100, "title": "x", "rect": [0, 0, 49, 300]})", nullptr},
      {"49 high", R"({"pid": 100, "title": "x", "rect": [0, 0, 300, 49]})", nullptr},
      {"50 x 50", R"({"pid": 100, "title": "x", "rect": [10, 10, 60, 60]})", "x \u2014 Game.exe"},
      {"unpaired surrogates", R"({"pid": 100, "titleUnits": [55357, 65, 57000], )" + rect + "}", "\uFFFDA\uFFFD \u2014 Game.exe"},
      {"surrogate pair", R"({"pid": 100, "titleUnits": [55356, 57262, 33], )" + rect + "}", "\U0001F3AE! \u2014 Game.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    load(desktop_with(c.window));
    const auto got = windows_only();
    if (c.name == nullptr) {
      EXPECT_TRUE(got.empty()) << got.front().name;
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].name, c.name);
      EXPECT_EQ(got[0].id, fmt::format("hwnd:{}", world().window_order().front()));
    }
  }
}

TEST_F(Targets, OwnedWindowsAndZOrder) {
  load(desktop_with(R"({"key": "dlg", "handle": 11, "pid": 100, "title": "Dialog", "owner": "main", "rect": [0, 0, 300, 300]},
                       {"key": "main", "handle": 12, "pid": 100, "title": "Main", "rect": [0, 0, 800, 600]},
                       {"handle": 13, "pid": 300, "title": "Under", "rect": [0, 0, 800, 600]})"));
  auto got = windows_only();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "hwnd:12");
  EXPECT_EQ(got[1].id, "hwnd:13");
  // With its owner gone, the dialog is a window of its own.
  ASSERT_TRUE(world().close_window(12));
  got = windows_only();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "hwnd:11");
  ASSERT_TRUE(world().raise(13));
  EXPECT_EQ(windows_only()[0].id, "hwnd:13");
}

TEST_F(Targets, LongTitlesAreKeptWhole) {
  std::string units = "[";
  for (int i = 0; i < 5000; ++i) units += (i ? ",66" : "65");
  units += "]";
  load(desktop_with(R"({"pid": 300, "titleUnits": )" + units + R"(, "rect": [0, 0, 800, 600]})"));
  const auto got = windows_only();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "A" + std::string(4999, 'B'));
}

TEST_F(Targets, FailedCallsLeaveEntriesOut) {
  load(desktop_with(R"({"pid": 100, "title": "Game", "rect": [0, 0, 800, 600]})"));
  using vedur::os::sim::FaultPlan;
  FaultPlan::global().add({.call = "GetMonitorInfoW", .nth = FaultPlan::global().calls("GetMonitorInfoW") + 1});
  auto targets = enumerate_targets_task();
  ASSERT_EQ(targets.size(), 2u) << "the first monitor is skipped";
  EXPECT_EQ(targets[0].id, "monitor:65539");

  FaultPlan::global().add({.call = "EnumWindows", .times = 1});
  targets = enumerate_targets_task();
  ASSERT_EQ(targets.size(), 2u) << "no windows, monitors kept";
  EXPECT_EQ(targets[1].kind, "Monitor");

  FaultPlan::global().add({.call = "OpenProcess", .code = 5, .times = 1});
  EXPECT_EQ(windows_only()[0].name, "Game") << "a process that cannot be opened gives the bare title";
}

TEST_F(Targets, BuiltInDesktopListsPlausibleTargets) {
  world().load(vedur::os::sim::default_desktop());
  std::vector<std::string> names;
  for (const auto& t : enumerate_targets_task()) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "Display: \\\\.\\DISPLAY1 (1920\u00d71080, primary)",
                       "Display: \\\\.\\DISPLAY2 (1366\u00d7768)",
                       "League of Legends (TM) Client \u2014 League of Legends.exe",
                       "League of Legends \u2014 LeagueClientUx.exe",
                       "Patch notes \u2014 Kestrel \u2014 kestrel.exe",
                       "kestrel.exe (Untitled)",
                       "notes.txt - Notepad \u2014 notepad.exe",
                       "Lumen \u2014 lumen.exe",
                       "Lumen Visualiser \u2014 lumen.exe",
                       "Administrator: Windows PowerShell",
                   }));
}

TEST(TargetRules, ExclusionsAndCoverage) {
  EXPECT_TRUE(is_excluded_process("StartMenuExperienceHost.EXE"));
  EXPECT_FALSE(is_excluded_process(""));
  EXPECT_FALSE(is_excluded_process("taskhostw.exe.bak"));
  EXPECT_TRUE(is_excluded_window_name("PROGRAM MANAGER"));
  EXPECT_FALSE(is_excluded_window_name("Program Manager \u2014 x.exe"));
  EXPECT_TRUE(is_excluded_window_name("x: Notification Center"));
  EXPECT_FALSE(covers_whole_monitor({0, 0, 0, 1080}));
  EXPECT_FALSE(covers_whole_monitor({5, 5, 0, 0}));
}
