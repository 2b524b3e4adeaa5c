#include "os/shell/plugins/window_state.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/files.h"

using namespace vedur::os::shell::plugins;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  TempDir() {
    path = fs::temp_directory_path() / fmt::format("vedur-ws-{}-{}", ::getpid(), counter++);
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  static inline int counter = 0;
  fs::path path;
};

const SavedWindow kMain{1200, 800, 10, -20, 1930, 0, true, false, false, false};

}  // namespace

TEST(WindowStateFile, MembersAreWrittenInTheirFixedOrderAndReadBack) {
  WindowStateFile file;
  file.put("main", kMain);
  file.put("second", SavedWindow{300, 200, -5, 7, -5, 7, false, true, true, true});
  std::string text = render_window_state(file);
  EXPECT_EQ(text,
            R"({"main":{"width":1200,"height":800,"x":10,"y":-20,"prev_x":1930,"prev_y":0,)"
            R"("maximized":true,"visible":false,"decorated":false,"fullscreen":false},)"
            R"("second":{"width":300,"height":200,"x":-5,"y":7,"prev_x":-5,"prev_y":7,)"
            R"("maximized":false,"visible":true,"decorated":true,"fullscreen":true}})");
  auto back = parse_window_state(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(back->problems.empty());
  ASSERT_EQ(back->windows.size(), 2u);
  EXPECT_EQ(*back->find("main"), kMain);
  EXPECT_EQ(back->find("second")->fullscreen, true);
  EXPECT_EQ(back->find("third"), nullptr);
}

TEST(WindowStateFile, ADamagedFileIsRefusedAndADamagedEntryLeftOut) {
  struct FileCase {
    std::string text;
    const char* error;
  };
  const FileCase files[] = {
      {"", "not JSON"},
      {"{\"main\":{\"width\":1", "not JSON"},
      {"[]", "not a JSON object"},
      {"\"main\"", "not a JSON object"},
      {std::string(40, '[') + std::string(40, ']'), "nested too deeply"},
      {std::string("{\"main\":\0}", 10), "not JSON"},
  };
  for (const auto& c : files) {
    auto r = parse_window_state(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }

  std::string good = R"({"width":1,"height":2,"x":3,"y":4,"prev_x":5,"prev_y":6,"maximized":false,"visible":true,"decorated":true,"fullscreen":false})";
  auto with = [&](const std::string& member, const std::string& value) {
    nlohmann::json e = nlohmann::json::parse(good);
    if (value.empty()) {
      e.erase(member);
    } else {
      e[member] = nlohmann::json::parse(value);
    }
    return e.dump();
  };
  struct EntryCase {
    std::string entry;
    const char* problem;
  };
  const EntryCase entries[] = {
      {"[]", "entry \"bad\": not an object"},
      {with("prev_y", ""), "entry \"bad\": \"prev_y\" is missing"},
      {with("fullscreen", ""), "entry \"bad\": \"fullscreen\" is missing"},
      {with("width", "\"800\""), "entry \"bad\": \"width\" is not an integer"},
      {with("x", "1.5"), "entry \"bad\": \"x\" is not an integer"},
      {with("height", "-1"), "entry \"bad\": \"height\" is out of range"},
      {with("width", "2147483648"), "entry \"bad\": \"width\" is out of range"},
      {with("y", "-2147483649"), "entry \"bad\": \"y\" is out of range"},
      {with("x", "18446744073709551615"), "entry \"bad\": \"x\" is out of range"},
      {with("maximized", "1"), "entry \"bad\": \"maximized\" is not a boolean"},
  };
  for (const auto& c : entries) {
    std::string text = "{\"bad\":" + c.entry + ",\"main\":" + good + "}";
    auto r = parse_window_state(text);
    ASSERT_TRUE(r) << text;
    ASSERT_EQ(r->problems.size(), 1u) << text;
    EXPECT_EQ(r->problems[0], c.problem);
    ASSERT_EQ(r->windows.size(), 1u);
    EXPECT_EQ(r->windows[0].first, "main");
  }
  // The range's own ends are fine.
  auto edge = parse_window_state("{\"main\":" + with("x", "-2147483648") + "}");
  ASSERT_TRUE(edge && edge->problems.empty());
  EXPECT_EQ(edge->find("main")->x, -2147483648LL);
}

TEST(WindowStateSave, WhatASaveKeepsFollowsTheFlagsAndTheWindowsState) {
  const SavedWindow old{1000, 700, 50, 60, 50, 60, false, true, true, false};
  struct Case {
    const char* name;
    LiveWindow live;
    uint32_t flags;
    SavedWindow expected;
  };
  const Case cases[] = {
      {"normal window, flags 7", {1280.4, 720.6, -100, 200, false, false, false, false, false}, 7,
       {1280, 721, -100, 200, -100, 200, false, true, true, false}},
      {"maximized keeps size and position, follows prev", {2560, 1440, 1920, 0, true, false, false}, 7,
       {1000, 700, 50, 60, 1920, 0, true, true, true, false}},
      {"minimized keeps all but the flag", {0, 0, -32000, -32000, false, true, false}, 7,
       {1000, 700, 50, 60, 50, 60, false, true, true, false}},
      {"full screen keeps size and position", {1920, 1080, 0, 0, false, false, true}, 7,
       {1000, 700, 50, 60, 0, 0, false, true, true, false}},
      {"a zero dimension keeps the size", {0, 500, 70, 80, false, false, false}, 7,
       {1000, 700, 70, 80, 70, 80, false, true, true, false}},
      {"size only", {640, 480, 1, 2, false, false, false}, kStateSize,
       {640, 480, 50, 60, 50, 60, false, true, true, false}},
      {"position only", {640, 480, 1, 2, false, false, false}, kStatePosition,
       {1000, 700, 1, 2, 1, 2, false, true, true, false}},
      {"all flags", {640, 480, 1, 2, false, false, false, false, false}, kAllStateFlags,
       {640, 480, 1, 2, 1, 2, false, false, false, false}},
      {"out-of-range live values are clamped", {1e12, 5, -1e12, 1e12, false, false, false}, 7,
       {2147483647, 5, -2147483648LL, 2147483647, -2147483648LL, 2147483647, false, true, true, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_live(old, c.live, c.flags), c.expected) << c.name;
  }
  // A window without an entry starts from what it shows, whatever the flags.
  LiveWindow live{800, 600, 5, 6, false, false, false, false, false};
  EXPECT_EQ(apply_live(std::nullopt, live, 7), (SavedWindow{800, 600, 5, 6, 5, 6, false, false, false, false}));
}

TEST(WindowStateRestore, APositionIsUsedOnlyWhereTheWindowCanBeReached) {
  const MonitorArea monitors[] = {{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}};
  struct Case {
    int64_t x, y, w, h;
    bool reachable;
  };
  const Case cases[] = {
      {100, 100, 1200, 800, true},
      {3000, 500, 1200, 800, true},       // on the second monitor
      {1900, 100, 1200, 800, true},       // straddling both
      {-1100, 100, 1200, 800, true},      // 100 columns still on screen
      {-1101, 100, 1200, 800, false},     // 99 columns
      {100, -39, 1200, 800, false},       // the top band is cut
      {100, 0, 1200, 800, true},
      {100, 1041, 1200, 800, false},      // 39 rows of the band on the first monitor
      {100, 1040, 1200, 800, true},
      {5000, 100, 1200, 800, false},      // right of everything
      {-32000, -32000, 1200, 800, false}, // where a minimized window hides
      {1915, 1075, 10, 10, false},        // a small window half off
      {1900, 1070, 10, 10, true},         // a small window wholly on
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reachable_on(monitors, c.x, c.y, c.w, c.h), c.reachable) << c.x << "," << c.y;
  }
  EXPECT_FALSE(reachable_on({}, 0, 0, 100, 100));
}

// --- the facility on the headless backend ----------------------------------------------------

#include "facility_app.h"
#include "support/log_capture.h"

namespace {

using vedur::test::FacilityApp;
using vedur::test::XdgHome;
using vedur::os::shell::WindowState;

std::unique_ptr<WindowStatePlugin> facility(uint32_t flags = 7, std::vector<std::string> denylist = {}) {
  WindowStateSettings s;
  s.flags = flags;
  s.denylist = std::move(denylist);
  return std::make_unique<WindowStatePlugin>(std::move(s));
}

fs::path state_file(const XdgHome& home) { return home.root / "config" / "com.vedur.desktop" / ".window-state.json"; }

void write_state(const XdgHome& home, const std::string& text) {
  fs::create_directories(state_file(home).parent_path());
  std::ofstream(state_file(home), std::ios::binary) << text;
}

WindowState main_state(FacilityApp& app) {
  return app.on_loop([&] { return app.handle().window("main")->state(); });
}

const char* kSavedMain =
    R"({"main":{"width":1000,"height":700,"x":2000,"y":100,"prev_x":2000,"prev_y":100,)"
    R"("maximized":false,"visible":true,"decorated":false,"fullscreen":false}})";

}  // namespace

TEST(WindowStateFacility, SavesAtExitAndTheNextStartRestores) {
  XdgHome home;
  {
    FacilityApp app(vedur::test::plugins(facility()));
    app.start_windows();
    app.on_loop([&] {
      auto w = app.handle().window("main");
      ASSERT_TRUE(w->set_size(1000, 700));
      ASSERT_TRUE(w->set_position(2000, 100));  // on the second monitor
      for (auto& p : app.core->plugins) p->on_exit(app.handle());
    });
  }
  EXPECT_EQ(vedur::test::slurp(state_file(home)), kSavedMain);

  FacilityApp again(vedur::test::plugins(facility()));
  again.start_windows();
  WindowState s = main_state(again);
  EXPECT_EQ(s.width, 1000);
  EXPECT_EQ(s.height, 700);
  EXPECT_EQ(s.x, 2000);
  EXPECT_EQ(s.y, 100);
  EXPECT_FALSE(s.maximized);
}

TEST(WindowStateFacility, AMaximizedWindowKeepsItsNormalRectangleAndComesBackMaximized) {
  XdgHome home;
  {
    FacilityApp app(vedur::test::plugins(facility()));
    app.start_windows();
    app.on_loop([&] {
      auto w = app.handle().window("main");
      ASSERT_TRUE(w->set_size(900, 600));
      ASSERT_TRUE(w->set_position(40, 50));
      ASSERT_TRUE(save_window_state(app.handle(), 7));
      ASSERT_TRUE(w->maximize());
      ASSERT_TRUE(save_window_state(app.handle(), 7));
    });
  }
  auto file = parse_window_state(vedur::test::slurp(state_file(home)));
  ASSERT_TRUE(file);
  const SavedWindow* saved = file->find("main");
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->width, 900);
  EXPECT_EQ(saved->height, 600);
  EXPECT_EQ(saved->x, 40);
  EXPECT_EQ(saved->y, 50);
  EXPECT_TRUE(saved->maximized);

  FacilityApp again(vedur::test::plugins(facility()));
  again.start_windows();
  EXPECT_TRUE(main_state(again).maximized);
}

TEST(WindowStateFacility, DamageAndUnreachablePositionsAreIgnoredWithAWarning) {
  struct Case {
    const char* name;
    std::string file;
    double width, height, x, y;  // what the window shows after the start
    const char* warning;
  };
  const Case cases[] = {
      {"not JSON", "{\"main\":{", 1200, 800, 0, 0, "is damaged (not JSON); the saved state is ignored"},
      {"a damaged entry",
       R"({"main":{"width":"wide","height":700,"x":2000,"y":100,"prev_x":0,"prev_y":0,"maximized":false,"visible":true,"decorated":false,"fullscreen":false}})",
       1200, 800, 0, 0, "entry \"main\": \"width\" is not an integer; that entry is ignored"},
      {"off every monitor",
       R"({"main":{"width":1000,"height":700,"x":9000,"y":100,"prev_x":9000,"prev_y":100,"maximized":false,"visible":true,"decorated":false,"fullscreen":false}})",
       1000, 700, 0, 0, "the saved position (9000, 100) of window main lies on no monitor; it is ignored"},
      // A whole state, padded past the most the program writes: it is not read at all.
      {"larger than any the program writes",
       std::string(kSavedMain) + std::string(kLargestWindowStateFile + 1 - std::string(kSavedMain).size(), ' '), 1200,
       800, 0, 0,
       "holds 1048577 bytes, more than any window state file this program writes (1048576 bytes)); the saved state is "
       "ignored"},
  };
  for (const auto& c : cases) {
    XdgHome home;
    write_state(home, c.file);
    vedur::test::LogCapture log;
    FacilityApp app(vedur::test::plugins(facility()));
    app.start_windows();
    WindowState s = main_state(app);
    EXPECT_EQ(s.width, c.width) << c.name;
    EXPECT_EQ(s.height, c.height) << c.name;
    EXPECT_EQ(s.x, c.x) << c.name;
    EXPECT_EQ(s.y, c.y) << c.name;
    auto warnings = log.matching(c.warning);
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_EQ(warnings[0].level, vedur::core::log::Level::Warn);
  }
}

TEST(WindowStateFacility, ASaveKeepsOtherWindowsEntriesAndSkipsDeniedWindows) {
  XdgHome home;
  const std::string other =
      R"("other":{"width":1,"height":2,"x":3,"y":4,"prev_x":5,"prev_y":6,"maximized":true,"visible":false,"decorated":true,"fullscreen":true})";
  write_state(home, "{" + other + "}");
  {
    FacilityApp app(vedur::test::plugins(facility(7)));
    app.start_windows();
    app.on_loop([&] { ASSERT_TRUE(save_window_state(app.handle(), 7)); });
  }
  std::string text = vedur::test::slurp(state_file(home));
  EXPECT_EQ(text.rfind("{" + other + ",\"main\":{\"width\":1200,\"height\":800,", 0), 0u) << text;

  // Entries of windows no longer open that leave no room for this one: the save keeps the open
  // windows alone, and the file stays within what its reader takes.
  WindowStateFile full;
  for (size_t i = 0; i < kLargestWindowStateFile / 2000; ++i) {
    full.put(fmt::format("closed-{:04}-{}", i, std::string(1000, 'x')), kMain);
  }
  // The last entry's name fills the file up to 50 bytes short of the most.
  const size_t now = render_window_state(full).size();
  WindowStateFile probe = full;
  probe.put("", kMain);
  const size_t per_entry = render_window_state(probe).size() - now;
  full.put(std::string(kLargestWindowStateFile - 50 - now - per_entry, 'y'), kMain);
  write_state(home, render_window_state(full));
  ASSERT_EQ(fs::file_size(state_file(home)), kLargestWindowStateFile - 50);
  {
    FacilityApp app(vedur::test::plugins(facility(7)));
    app.start_windows();
    app.on_loop([&] { ASSERT_TRUE(save_window_state(app.handle(), 7)); });
  }
  text = vedur::test::slurp(state_file(home));
  EXPECT_EQ(text.rfind("{\"main\":{\"width\":1200,\"height\":800,", 0), 0u) << text.substr(0, 200);

  write_state(home, "{" + other + "}");
  FacilityApp denied(vedur::test::plugins(facility(7, {"main"})));
  denied.start_windows();
  denied.on_loop([&] { ASSERT_TRUE(save_window_state(denied.handle(), 7)); });
  EXPECT_EQ(vedur::test::slurp(state_file(home)), "{" + other + "}");
}

TEST(WindowStateFacility, ItsPageCommandsSaveRestoreAndNameTheFile) {
  XdgHome home;
  FacilityApp app(vedur::test::plugins(facility()));
  app.start_windows();
  auto name = app.call("plugin:window-state|filename");
  ASSERT_TRUE(name.resolved);
  EXPECT_EQ(name.value, ".window-state.json");

  app.on_loop([&] { ASSERT_TRUE(app.handle().window("main")->set_size(640, 480)); });
  auto saved = app.call("plugin:window-state|save_window_state", {{"flags", 1}});
  ASSERT_TRUE(saved.resolved) << saved.value;
  app.on_loop([&] { ASSERT_TRUE(app.handle().window("main")->set_size(300, 300)); });
  auto restored = app.call("plugin:window-state|restore_state", {{"label", "main"}, {"flags", 1}});
  ASSERT_TRUE(restored.resolved) << restored.value;
  EXPECT_EQ(main_state(app).width, 640);

  struct Bad {
    const char* cmd;
    nlohmann::json args;
    const char* error;
  };
  const Bad bad[] = {
      {"save_window_state", nlohmann::json::object(), "missing field `flags`"},
      {"save_window_state", {{"flags", 64}}, "flags must be an integer from 0 to 63"},
      {"save_window_state", {{"flags", -1}}, "flags must be an integer from 0 to 63"},
      {"restore_state", {{"flags", 7}}, "missing field `label`"},
      {"restore_state", {{"flags", 7}, {"label", "nope"}}, "no window labelled nope"},
  };
  for (const auto& b : bad) {
    auto r = app.call(std::string("plugin:window-state|") + b.cmd, b.args);
    EXPECT_FALSE(r.resolved) << b.cmd;
    EXPECT_EQ(r.value, b.error) << b.cmd;
  }
}
