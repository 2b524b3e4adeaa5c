// Folders and files of the simulated machine: listings in the real folder's order with the
// dot entries, folder tests, names that ignore case, and reads that refuse anything but a
// regular file at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/text.h"
#include "os/kernel/kernel.h"
#include "os/sim/fault_plan.h"
#include "os/sim/scenario.h"
#include "os/sim/world.h"
#include "os/win/files.h"
#include "support/wait.h"

using namespace vedur;
using namespace vedur::os;
namespace fs = std::filesystem;

namespace {

class MachineFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("vedur-folders-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "games" / "Sub");
    for (const char* name : {"b.acf", "A.acf", "c.txt", "Mixed.Item"}) std::ofstream(dir_ / "games" / name) << name;
    ASSERT_EQ(::mkfifo((dir_ / "games" / "pipe").c_str(), 0600), 0);
    const std::string scenario = fmt::format(R"({{"drives": {{"D:\\": "{0}", "E:\\Games": "{0}/games",
        "F:\\zero": "/dev/zero"}}}})", dir_.string());
    auto d = sim::parse_scenario_text(scenario);
    ASSERT_TRUE(d) << d.error();
    sim::World::global().load(*d);
    sim::FaultPlan::global().reset();
  }
  void TearDown() override {
    sim::FaultPlan::global().reset();
    sim::World::global().load(sim::default_desktop());
    fs::remove_all(dir_);
  }

  // The names a listing gives, or the error code.
  static std::variant<std::vector<std::string>, uint32_t> list(const std::u16string& pattern) {
    win::FindData data;
    auto h = win::FindFirstFileW(pattern.c_str(), &data);
    if (h == win::kInvalidHandleValue) return win::GetLastError();
    std::vector<std::string> names{core::utf16_to_utf8_lossy(data.file_name)};
    while (win::FindNextFileW(h, &data)) names.push_back(core::utf16_to_utf8_lossy(data.file_name));
    EXPECT_EQ(win::GetLastError(), win::kErrorNoMoreFiles);
    EXPECT_TRUE(win::FindClose(h));
    return names;
  }

  // The real folder's own order, for the names matching `keep`.
  std::vector<std::string> real_order(const fs::path& dir, const std::function<bool(const std::string&)>& keep) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (keep(e.path().filename().string())) out.push_back(e.path().filename().string());
    }
    return out;
  }

  fs::path dir_;
};

using Names = std::vector<std::string>;

}  // namespace

TEST_F(MachineFolders, ListingsKeepTheFoldersOrderWithTheDotEntriesFirst) {
  auto all = [](const std::string&) { return true; };
  Names everything{".", ".."};
  for (auto& n : real_order(dir_ / "games", all)) everything.push_back(n);
  EXPECT_EQ(std::get<Names>(list(u"E:\\Games\\*")), everything);
  EXPECT_EQ(std::get<Names>(list(u"d:/GAMES/*.*")), everything);  // the folder name ignores case

  Names acf;
  for (auto& n : real_order(dir_ / "games", [](const std::string& n) { return n.ends_with(".acf"); })) acf.push_back(n);
  EXPECT_EQ(std::get<Names>(list(u"E:\\Games\\*.ACF")), acf);  // patterns ignore case
  EXPECT_EQ(std::get<Names>(list(u"E:\\Games\\?.acf")), acf);
  EXPECT_EQ(std::get<Names>(list(u"E:\\Games\\mixed.item")), Names{"Mixed.Item"});

  // A drive's root has no dot entries.
  Names root;
  for (auto& n : real_order(dir_, all)) root.push_back(n);
  EXPECT_EQ(std::get<Names>(list(u"D:\\*")), root);
}

TEST_F(MachineFolders, ListingFailuresAndHandles) {
  struct Case {
    std::u16string pattern;
    uint32_t error;
  };
  const Case cases[] = {
      {u"E:\\Games\\Nowhere\\*", win::kErrorPathNotFound},
      {u"G:\\*", win::kErrorPathNotFound},
      {u"E:\\Games\\c.txt\\*", win::kErrorDirectory},
      {u"E:\\Games\\*.none", win::kErrorFileNotFound},
      {u"relative\\*", win::kErrorPathNotFound},
  };
  for (const auto& c : cases) {
    auto r = list(c.pattern);
    ASSERT_TRUE(std::holds_alternative<uint32_t>(r)) << core::utf16_to_utf8_lossy(c.pattern);
    EXPECT_EQ(std::get<uint32_t>(r), c.error) << core::utf16_to_utf8_lossy(c.pattern);
  }
  const size_t before = kernel::live_handles();
  win::FindData data;
  auto h = win::FindFirstFileW(u"E:\\Games\\*", &data);
  ASSERT_NE(h, win::kInvalidHandleValue);
  EXPECT_EQ(kernel::live_handles(), before + 1);
  EXPECT_TRUE(win::FindClose(h));
  EXPECT_EQ(kernel::live_handles(), before);
  EXPECT_FALSE(win::FindClose(h));  // closed twice
  EXPECT_EQ(win::GetLastError(), win::kErrorInvalidHandle);

  sim::FaultPlan::global().add({.call = "FindFirstFileW", .code = 0x80070005, .times = 1});
  EXPECT_EQ(std::get<uint32_t>(list(u"E:\\Games\\*")), 0x80070005u);
}

TEST_F(MachineFolders, AFailedStepPassesOverOneEntry) {
  sim::FaultPlan::global().add({.call = "FindNextFileW", .code = 0x80070005, .nth = 2});
  win::FindData data;
  auto h = win::FindFirstFileW(u"E:\\Games\\*", &data);
  ASSERT_NE(h, win::kInvalidHandleValue);
  Names names{core::utf16_to_utf8_lossy(data.file_name)};
  int failures = 0;
  for (;;) {
    if (win::FindNextFileW(h, &data)) {
      names.push_back(core::utf16_to_utf8_lossy(data.file_name));
    } else if (win::GetLastError() == win::kErrorNoMoreFiles) {
      break;
    } else {
      ++failures;
    }
  }
  win::FindClose(h);
  EXPECT_EQ(failures, 1);
  Names expected{".", ".."};
  for (auto& n : real_order(dir_ / "games", [](const std::string&) { return true; })) expected.push_back(n);
  expected.erase(expected.begin() + 2);  // the entry the failed step would have given
  EXPECT_EQ(names, expected);
}

TEST_F(MachineFolders, FolderTestsAndNamesThatIgnoreCase) {
  struct Case {
    std::u16string path;
    uint32_t attributes;
    uint32_t error;
  };
  const Case cases[] = {
      {u"E:\\Games", win::kFileAttributeDirectory, 0},
      {u"e:\\games\\SUB", win::kFileAttributeDirectory, 0},
      {u"E:\\Games\\a.ACF", win::kFileAttributeNormal, 0},
      {u"E:\\Games\\pipe", win::kFileAttributeNormal, 0},
      {u"E:\\Games\\missing", win::kInvalidFileAttributes, win::kErrorFileNotFound},
      {u"E:\\Games\\missing\\x", win::kInvalidFileAttributes, win::kErrorPathNotFound},
      {u"Q:\\", win::kInvalidFileAttributes, win::kErrorPathNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::utf16_to_utf8_lossy(c.path));
    EXPECT_EQ(win::GetFileAttributesW(c.path.c_str()), c.attributes);
    if (c.error) {
      EXPECT_EQ(win::GetLastError(), c.error);
    }
  }
  auto a = win::read_whole_file(u"e:/GAMES/a.acf");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(std::string(a->begin(), a->end()), "A.acf");
}

TEST_F(MachineFolders, ReadingAFifoOrADeviceFailsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  for (const char16_t* path : {u"E:\\Games\\pipe", u"F:\\zero"}) {
    auto r = win::read_whole_file(path);
    ASSERT_FALSE(r) << core::utf16_to_utf8_lossy(path);
    EXPECT_EQ(r.error().hresult, 0x80070005u);
  }
  // A blocking open of the FIFO would wait for a writer forever; a read of /dev/zero would
  // never end. The common patience still tells the difference.
  EXPECT_LT(std::chrono::steady_clock::now() - start, vedur::test::kPatience);
}
