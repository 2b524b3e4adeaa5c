// The simulated machine's environment and files: the scenario's "environment" section and its
// drive map onto real folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/text.h"
#include "os/sim/fault_plan.h"
#include "os/sim/scenario.h"
#include "os/sim/world.h"
#include "os/win/environment.h"
#include "os/win/error.h"
#include "os/win/files.h"

using namespace vedur;
using namespace vedur::os;
namespace fs = std::filesystem;

namespace {

class MachineFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("vedur-drives-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "Windows" / "Fonts");
    write(dir_ / "Windows" / "Fonts" / "a.ttf", "font-a");
    write(dir_ / "single.bin", "single");
    write(dir_ / "locked.bin", "locked");
    fs::permissions(dir_ / "locked.bin", fs::perms::none);
    const std::string scenario = fmt::format(R"({{
      "environment": {{"WINDIR": "C:\\Windows", "Broken": [68, 55296, 69]}},
      "drives": {{"C:\\": "{0}/c", "c:/windows": "{0}/Windows", "D:\\One\\file.dat": "{0}/single.bin",
                  "E:\\": "{0}"}}
    }})", dir_.string());
    auto d = sim::parse_scenario_text(scenario);
    ASSERT_TRUE(d) << d.error();
    sim::World::global().load(*d);
    sim::FaultPlan::global().clear();
  }
  void TearDown() override {
    sim::FaultPlan::global().clear();
    sim::World::global().load(sim::default_desktop());
    fs::permissions(dir_ / "locked.bin", fs::perms::owner_all, fs::perm_options::replace);
    fs::remove_all(dir_);
  }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

  fs::path dir_;
};

}  // namespace

TEST_F(MachineFiles, PathsResolveThroughTheLongestEntryWithoutRegardToCase) {
  struct Case {
    std::u16string path;
    std::optional<std::string> real;  // relative to the test folder
  };
  const Case cases[] = {
      {u"C:\\Windows\\Fonts\\a.ttf", "Windows/Fonts/a.ttf"},
      {u"c:/WINDOWS/fonts/A.TTF", "Windows/Fonts/a.ttf"},  // names take the real folder's spelling
      {u"C:\\Windows\\FONTS\\New\\X.ttf", "Windows/Fonts/New/X.ttf"},  // as written where none matches
      {u"C:\\Windows\\System32\\..\\Fonts\\.\\a.ttf", "Windows/Fonts/a.ttf"},
      {u"C:\\Users\\x.txt", "c/Users/x.txt"},
      {u"C:\\..\\..\\Windows", "Windows"},  // ".." stops at the drive root
      {u"D:\\One\\file.dat", "single.bin"},
      {u"D:\\One\\other.dat", std::nullopt},
      {u"D:\\", std::nullopt},
      {u"Windows\\Fonts\\a.ttf", std::nullopt},  // relative
      {u"C:Windows", std::nullopt},              // drive-relative
      {u"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::utf16_to_utf8_lossy(c.path));
    auto real = win::real_path_of(c.path);
    if (!c.real) {
      EXPECT_FALSE(real);
    } else {
      ASSERT_TRUE(real);
      EXPECT_EQ(*real, dir_ / *c.real);
    }
  }
}

TEST_F(MachineFiles, ReadingFailsTheWayTheSystemDoes) {
  struct Case {
    std::u16string path;
    std::optional<std::string> bytes;
    uint32_t hresult;
  };
  const Case cases[] = {
      {u"C:\\Windows\\Fonts\\A.TTF", "font-a", 0},  // names ignore case, as on NTFS
      {u"C:\\Windows\\Fonts\\a.ttf", "font-a", 0},
      {u"D:\\One\\file.dat", "single", 0},
      {u"C:\\Windows\\Fonts\\missing.ttf", std::nullopt, 0x80070002},
      {u"C:\\Windows\\Nowhere\\x.ttf", std::nullopt, 0x80070003},
      {u"F:\\x", std::nullopt, 0x80070003},
      {u"C:\\Windows\\Fonts", std::nullopt, 0x80070005},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::utf16_to_utf8_lossy(c.path));
    auto r = win::read_whole_file(c.path);
    if (c.bytes) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(text(*r), *c.bytes);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().hresult, c.hresult);
      EXPECT_EQ(win::GetLastError(), c.hresult & 0xFFFF);
    }
  }
  if (::geteuid() != 0) {  // root reads any file
    auto locked = win::read_whole_file(u"E:\\locked.bin");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().text(), "Access is denied. (0x80070005)");
  }
}

TEST_F(MachineFiles, FaultsFailOpeningAndReading) {
  sim::FaultPlan::global().add({.call = "CreateFileW", .code = 0x80070020, .times = 1});
  auto r = win::read_whole_file(u"C:\\Windows\\Fonts\\a.ttf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().hresult, 0x80070020u);

  sim::FaultPlan::global().add({.call = "ReadFile", .kind = sim::FaultKind::Empty, .times = 1});
  r = win::read_whole_file(u"C:\\Windows\\Fonts\\a.ttf");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());

  sim::FaultPlan::global().add({.call = "ReadFile", .code = 0x8007001E, .times = 1});
  EXPECT_FALSE(win::read_whole_file(u"C:\\Windows\\Fonts\\a.ttf"));
  EXPECT_EQ(text(*win::read_whole_file(u"C:\\Windows\\Fonts\\a.ttf")), "font-a");
}

TEST_F(MachineFiles, TheEnvironmentIsTheDesktopsNotTheProcesss) {
  ::setenv("VEDUR_ONLY_IN_LINUX", "1", 1);
  EXPECT_FALSE(win::get_environment_variable(u"VEDUR_ONLY_IN_LINUX"));
  EXPECT_EQ(win::GetLastError(), win::kErrorEnvvarNotFound);
  ::unsetenv("VEDUR_ONLY_IN_LINUX");

  EXPECT_EQ(win::get_environment_variable(u"windir"), u"C:\\Windows");
  EXPECT_EQ(win::get_environment_variable(u"BROKEN"), (std::u16string{u'D', char16_t{0xD800}, u'E'}));

  sim::World::global().set_environment_variable(u"WinDir", u"D:\\Win");
  EXPECT_EQ(win::get_environment_variable(u"WINDIR"), u"D:\\Win");
  sim::World::global().set_environment_variable(u"WINDIR", std::nullopt);
  EXPECT_FALSE(win::get_environment_variable(u"WINDIR"));

  sim::FaultPlan::global().add({.call = "GetEnvironmentVariableW", .code = 0x8007000E, .times = 1});
  EXPECT_FALSE(win::get_environment_variable(u"Broken"));
  EXPECT_EQ(win::GetLastError(), 0x8007000Eu);
}

TEST(MachineScenario, EnvironmentAndDrivesAreCheckedAndTheBuiltInFontIsReal) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"environment": []})", "scenario: \"environment\" must be an object"},
      {R"({"environment": {"A": 1}})", "scenario: environment variable \"A\" must be a text or an array of UTF-16 code units"},
      {R"({"environment": {"A": [70000]}})", "scenario: environment variable \"A\" must be a text or an array of UTF-16 code units"},
      {R"({"environment": {"A=B": "x"}})", "scenario: environment variable \"A=B\" is not a valid name"},
      {R"({"environment": {"Path": "x", "PATH": "y"}})", "scenario: environment variable \"Path\" appears twice (names ignore case)"},
      {R"({"drives": {"Windows": "/tmp"}})", "scenario: drive path \"Windows\" must start with a drive letter and a colon"},
      {R"({"drives": {"C:x": "/tmp"}})", "scenario: drive path \"C:x\" must start with a drive letter and a colon"},
      {R"({"drives": {"C:\\": "tmp"}})", "scenario: drive path \"C:\\\" must map onto an absolute path"},
      {R"({"drives": {"C:\\": 5}})", "scenario: drive path \"C:\\\" must map onto an absolute path"},
  };
  for (const auto& c : cases) {
    auto d = sim::parse_scenario_text(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error(), c.error);
  }

  sim::World::global().load(sim::default_desktop());
  auto windir = win::get_environment_variable(u"WINDIR");
  ASSERT_TRUE(windir);
  auto font = win::read_whole_file(*windir + u"\\Fonts\\arialbd.ttf");
  ASSERT_TRUE(font) << font.error().text();
  ASSERT_GE(font->size(), 4u);
  EXPECT_EQ(std::string(font->begin(), font->begin() + 4), std::string("\0\1\0\0", 4));  // TrueType
}
