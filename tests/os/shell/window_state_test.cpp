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

TEST(WindowStateFileWrite, TheFileIsReplacedWholeAndAFailureLeavesTheOldOne) {
  TempDir dir;
  fs::path file = dir.path / "config" / "app" / ".window-state.json";
  ASSERT_TRUE(write_file_atomically(file, "first"));
  EXPECT_EQ(vedur::test::slurp(file), "first");
  ASSERT_TRUE(write_file_atomically(file, "second, longer"));
  EXPECT_EQ(vedur::test::slurp(file), "second, longer");
  ASSERT_TRUE(write_file_atomically(file, "3"));
  EXPECT_EQ(vedur::test::slurp(file), "3");
  // Nothing else was left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  // A target that cannot be replaced (a non-empty folder): the write fails, no temporary file
  // stays behind.
  fs::path blocked = dir.path / "blocked";
  fs::create_directories(blocked / "inside");
  auto r = write_file_atomically(blocked, "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("replace"), std::string::npos) << r.error();
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2);
}
