// The launcher-scan cache: 60 whole seconds on the monotonic clock, one scan for concurrent
// callers, the longest holding folder.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "capture/games/launcher_scan_cache.h"
#include "support/quiet.h"

using namespace vedur;
using namespace vedur::capture::games;

TEST(LauncherScanCache, RefreshesAfterSixtyWholeSeconds) {
  core::VirtualClock clock;
  int scans = 0;
  LauncherScanCache cache(clock, [&] {
    ++scans;
    return std::vector<InstalledGame>{{"Game " + std::to_string(scans), "d:/games/g/"}};
  });
  struct Step {
    core::Duration advance;
    int scans;
    const char* title;
  };
  const Step steps[] = {
      {core::seconds(0), 1, "Game 1"},                   // empty: scans
      {core::seconds(30), 1, "Game 1"},                  // 30 s: fresh
      {core::milliseconds(29'900), 1, "Game 1"},         // 59.9 s: still fresh
      {core::milliseconds(100), 2, "Game 2"},            // 60 s: a new scan
      {core::seconds(61), 3, "Game 3"},                  // 61 s after it: another
  };
  for (const auto& s : steps) {
    clock.advance(s.advance);
    EXPECT_EQ(cache.installed_title_for("D:\\Games\\G\\bin\\g.exe"), s.title);
    EXPECT_EQ(scans, s.scans);
  }
  EXPECT_EQ(cache.scans(), 3u);
}

TEST(LauncherScanCache, AnEmptyResultIsKeptLikeAnyOther) {
  core::VirtualClock clock;
  int scans = 0;
  LauncherScanCache cache(clock, [&] {
    ++scans;
    return std::vector<InstalledGame>{};
  });
  EXPECT_FALSE(cache.installed_title_for("d:/x.exe"));
  clock.advance(core::seconds(59));
  EXPECT_FALSE(cache.installed_title_for("d:/x.exe"));
  EXPECT_EQ(scans, 1);
}

TEST(LauncherScanCache, TheScanStartIsTheFreshnessMark) {
  core::VirtualClock clock;
  LauncherScanCache cache(clock, [&] {
    clock.advance(core::seconds(10));  // a slow scan
    return std::vector<InstalledGame>{};
  });
  cache.installed_title_for("x");
  clock.advance(core::seconds(50));  // 60 s after the scan started, 50 s after it ended
  cache.installed_title_for("x");
  EXPECT_EQ(cache.scans(), 2u);
}

TEST(LauncherScanCache, LongestFolderWinsAndTheLaterOfEqualOnes) {
  core::VirtualClock clock;
  LauncherScanCache cache(clock, [] {
    return std::vector<InstalledGame>{{"Outer", "d:/games/outer/"},
                                      {"Inner", "d:/games/outer/inner/"},
                                      {"Foo", "d:/games/foo/"},
                                      {"First twin", "d:/twins/"},
                                      {"Second twin", "d:/twins/"}};
  });
  struct Case {
    const char* exe;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {"D:\\Games\\Outer\\Inner\\Deep\\bin\\game.exe", "Inner"},
      {"D:\\Games\\Outer\\game.exe", "Outer"},
      {"D:\\Games\\Foobar\\game.exe", std::nullopt},  // foo/ is no prefix of foobar/
      {"d:/games/foo/game.exe", "Foo"},
      {"D:\\Twins\\a.exe", "Second twin"},
      {"D:\\Games\\Outer", std::nullopt},  // shorter than the folder
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cache.installed_title_for(c.exe), c.title) << c.exe;
}

TEST(LauncherScanCache, ConcurrentCallersWaitForOneScan) {
  core::VirtualClock clock;
  std::atomic<int> scans{0};
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  LauncherScanCache cache(clock, [&] {
    ++scans;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    return std::vector<InstalledGame>{{"G", "d:/g/"}};
  });
  std::optional<std::string> a, b;
  std::thread t1([&] { a = cache.installed_title_for("d:/g/g.exe"); });
  while (scans.load() == 0) std::this_thread::yield();
  std::thread t2([&] { b = cache.installed_title_for("d:/g/g.exe"); });
  // Once every thread is blocked the second caller has reached the cache while the scan runs;
  // a cache that let it in would count a second scan.
  EXPECT_TRUE(vedur::test::settle());
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  t1.join();
  t2.join();
  EXPECT_EQ(scans.load(), 1);
  EXPECT_EQ(a, "G");
  EXPECT_EQ(b, "G");
}
