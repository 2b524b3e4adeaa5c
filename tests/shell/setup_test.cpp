// The setup hook's preparations: the badge's font from the machine's fonts folder and the
// once-per-version clearing of the web view's disk cache.
#include "shell/setup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "os/sim/fault_plan.h"
#include "os/sim/scenario.h"
#include "os/sim/world.h"
#include "support/files.h"
#include "support/log_capture.h"

using namespace vedur;
namespace fs = std::filesystem;

namespace {

constexpr const char* kDejaVuBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

fs::path fresh_dir(const std::string& name) {
  fs::path d = fs::path(::testing::TempDir()) / fmt::format("vedur-{}-{}", name, ::getpid());
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// An environment variable set for the life of the guard, then put back.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(BadgeFont, TheFirstFontThatReadsAndParsesWins) {
  const fs::path dir = fresh_dir("fonts");
  std::ofstream(dir / "garbage.ttf") << "not a font at all";
  struct Case {
    const char* name;
    nlohmann::json environment;
    nlohmann::json drives;  // Windows path -> file in `dir` or a system font
    std::vector<std::string> faults;
    std::optional<std::string> loaded;  // the path the line names; none: no font
    std::string family;
  };
  const Case cases[] = {
      {"WINDIR unset: C:\\Windows", nlohmann::json::object(),
       {{"C:\\Windows\\Fonts\\arialbd.ttf", kDejaVuBold}},
       {}, "C:\\Windows\\Fonts\\arialbd.ttf", "DejaVu Sans"},
      {"WINDIR names the folder", {{"windir", "D:\\Sys"}},
       {{"C:\\Windows\\Fonts\\arialbd.ttf", kDejaVuBold}, {"D:\\Sys\\Fonts\\seguisb.ttf", kDejaVu}},
       {}, "D:\\Sys\\Fonts\\seguisb.ttf", "DejaVu Sans"},
      {"WINDIR not valid text: C:\\Windows", {{"WINDIR", {68u, 0xD800u}}},
       {{"C:\\Windows\\Fonts\\segoeuib.ttf", kDejaVuBold}},
       {}, "C:\\Windows\\Fonts\\segoeuib.ttf", "DejaVu Sans"},
      {"only segoeuib.ttf", {{"WINDIR", "C:\\Windows"}},
       {{"C:\\Windows\\Fonts\\segoeuib.ttf", kDejaVu}},
       {}, "C:\\Windows\\Fonts\\segoeuib.ttf", "DejaVu Sans"},
      {"an unparseable first file is passed over", {{"WINDIR", "C:\\Windows"}},
       {{"C:\\Windows\\Fonts\\arialbd.ttf", (dir / "garbage.ttf").string()},
        {"C:\\Windows\\Fonts\\seguisb.ttf", kDejaVuBold}},
       {}, "C:\\Windows\\Fonts\\seguisb.ttf", "DejaVu Sans"},
      {"an unreadable first file is passed over", {{"WINDIR", "C:\\Windows"}},
       {{"C:\\Windows\\Fonts", "/usr/share/fonts/truetype/dejavu"},
        {"C:\\Windows\\Fonts\\arialbd.ttf", kDejaVuBold},
        {"C:\\Windows\\Fonts\\seguisb.ttf", kDejaVu}},
       {"CreateFileW"}, "C:\\Windows\\Fonts\\seguisb.ttf", "DejaVu Sans"},
      {"a read that fails is passed over", {{"WINDIR", "C:\\Windows"}},
       {{"C:\\Windows\\Fonts\\arialbd.ttf", kDejaVuBold}, {"C:\\Windows\\Fonts\\segoeuib.ttf", kDejaVu}},
       {"ReadFile"}, "C:\\Windows\\Fonts\\segoeuib.ttf", "DejaVu Sans"},
      {"none present", {{"WINDIR", "C:\\Windows"}}, nlohmann::json::object(), {}, std::nullopt, ""},
      {"none parses", {{"WINDIR", "C:\\Windows"}},
       {{"C:\\Windows\\Fonts\\arialbd.ttf", (dir / "garbage.ttf").string()},
        {"C:\\Windows\\Fonts\\seguisb.ttf", (dir / "garbage.ttf").string()},
        {"C:\\Windows\\Fonts\\segoeuib.ttf", (dir / "garbage.ttf").string()}},
       {}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = os::sim::parse_scenario({{"environment", c.environment}, {"drives", c.drives}});
    ASSERT_TRUE(d) << d.error();
    os::sim::World::global().load(*d);
    os::sim::FaultPlan::global().clear();
    for (const auto& f : c.faults) os::sim::FaultPlan::global().add({.call = f, .times = 1});
    test::LogCapture log;
    auto font = shell::load_badge_font();
    const auto lines = log.messages("app_lib::notify::badge");
    ASSERT_EQ(lines.size(), 1u);
    if (c.loaded) {
      ASSERT_TRUE(font);
      EXPECT_EQ(lines[0], "badge: loaded font " + *c.loaded);
      EXPECT_EQ(font->family(), c.family);
      EXPECT_TRUE(font->has_glyph(U'7'));
      EXPECT_EQ(log.lines()[0].level, core::log::Level::Info);
    } else {
      EXPECT_FALSE(font);
      EXPECT_EQ(lines[0], "badge: no Windows system font found — digits will be omitted");
      EXPECT_EQ(log.lines()[0].level, core::log::Level::Warn);
    }
  }
  os::sim::FaultPlan::global().reset();
  os::sim::World::global().load(os::sim::default_desktop());
  fs::remove_all(dir);
}

TEST(BadgeFont, TheBuiltInDesktopHasOneAndTheCellsKeepTheFirstStore) {
  os::sim::World::global().load(os::sim::default_desktop());
  notify::reset_badge_resources_for_tests();
  auto font = shell::load_badge_font();
  ASSERT_TRUE(font);
  EXPECT_EQ(font->style(), "Bold");
  EXPECT_TRUE(notify::store_badge_font(font));
  EXPECT_FALSE(notify::store_badge_font(nullptr)) << "a later store is dropped";
  EXPECT_EQ(notify::badge_font(), font);

  EXPECT_TRUE(notify::store_base_tray_icon({std::vector<uint8_t>(16, 7), 2, 2}));
  EXPECT_FALSE(notify::store_base_tray_icon({std::vector<uint8_t>(4, 1), 1, 1}));
  EXPECT_EQ(notify::base_tray_icon()->width, 2u);
  notify::reset_badge_resources_for_tests();

  // "Nothing" is a value too: once stored, a font stored later is dropped.
  EXPECT_TRUE(notify::store_badge_font(nullptr));
  EXPECT_TRUE(notify::badge_font_stored());
  EXPECT_FALSE(notify::store_badge_font(font));
  EXPECT_FALSE(notify::badge_font());
  notify::reset_badge_resources_for_tests();
}

TEST(DiskCacheClear, OnceAfterEachVersionChange) {
  const fs::path root = fresh_dir("config");
  EnvGuard config("XDG_CONFIG_HOME", root.string());
  const os::shell::Paths paths("com.vedur.test");
  const fs::path marker = root / "com.vedur.test" / shell::kVersionMarker;
  const std::string first_line =
      "[Startup] first launch on 1.4.2 (was <unknown>) — clearing the webview disk cache once";

  struct Step {
    const char* name;
    std::optional<std::string> marker_before;  // none: no file
    const char* version;
    bool clear;
    std::optional<std::string> line;  // the one line at info level, if any
  };
  const Step steps[] = {
      {"first start: no marker", std::nullopt, "1.4.2", true, first_line},
      {"the next start with the same version", "1.4.2", "1.4.2", false, std::nullopt},
      {"a line end after the version counts as equal", "1.4.2\r\n", "1.4.2", false, std::nullopt},
      {"white space around it too", " \t1.4.2\u3000\n", "1.4.2", false, std::nullopt},
      {"an upgrade", "1.4.1", "1.4.2", true,
       "[Startup] first launch on 1.4.2 (was 1.4.1) — clearing the webview disk cache once"},
      {"a marker that is not UTF-8 reads as unknown", "1.4.\xFF", "1.4.2", true, first_line},
      {"a downgrade is a change too", "1.4.2\n", "1.4.1",  true,
       "[Startup] first launch on 1.4.1 (was 1.4.2) — clearing the webview disk cache once"},
      {"no trimming beyond white space", "v1.4.2", "1.4.2", true,
       "[Startup] first launch on 1.4.2 (was v1.4.2) — clearing the webview disk cache once"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    fs::remove_all(root / "com.vedur.test");
    if (s.marker_before) {
      fs::create_directories(marker.parent_path());
      std::ofstream(marker, std::ios::binary) << *s.marker_before;
    }
    test::LogCapture log;
    EXPECT_EQ(shell::decide_clear_disk_cache(paths, s.version), s.clear);
    const auto lines = log.messages("app_lib::shell::webview2");
    if (s.line) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], *s.line);
      EXPECT_EQ(test::slurp(marker), s.version) << "rewritten without a line end";
    } else {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(test::slurp(marker), *s.marker_before) << "left alone";
    }
  }
  // Two starts of one version in a row: only the first clears.
  fs::remove_all(root / "com.vedur.test");
  EXPECT_TRUE(shell::decide_clear_disk_cache(paths, "2.0.0"));
  EXPECT_FALSE(shell::decide_clear_disk_cache(paths, "2.0.0"));
  fs::remove_all(root);
}

TEST(DiskCacheClear, AMarkerThatCannotBeWrittenClearsOnEveryStart) {
  const fs::path root = fresh_dir("config-ro");
  // The configuration folder's parent is a file: the folder can never be created.
  std::ofstream(root / "blocked") << "x";
  EnvGuard config("XDG_CONFIG_HOME", (root / "blocked").string());
  const os::shell::Paths paths("com.vedur.test");
  for (int start = 0; start < 3; ++start) {
    test::LogCapture log;
    EXPECT_TRUE(shell::decide_clear_disk_cache(paths, "1.4.2"));
    EXPECT_EQ(log.messages("app_lib::shell::webview2"),
              std::vector<std::string>{"[Startup] first launch on 1.4.2 (was <unknown>) — clearing "
                                       "the webview disk cache once"});
  }
  fs::remove_all(root);
}

TEST(DiskCacheClear, NoConfigurationFolderKeepsTheCache) {
  EnvGuard config("XDG_CONFIG_HOME", std::nullopt);
  EnvGuard home("HOME", std::nullopt);
  const os::shell::Paths paths("com.vedur.test");
  test::LogCapture log;
  EXPECT_FALSE(shell::decide_clear_disk_cache(paths, "1.4.2"));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, core::log::Level::Warn);
  EXPECT_EQ(log.lines()[0].message, "[Startup] no config dir — webview cache kept as-is");
}
