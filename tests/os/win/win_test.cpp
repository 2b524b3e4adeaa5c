#include <gtest/gtest.h>

#include <cstring>

#include "core/clock.h"
#include "os/kernel/kernel.h"
#include "os/sim/fault_plan.h"
#include "os/sim/scenario.h"
#include "os/sim/world.h"
#include "os/win/error.h"
#include "os/win/gdi.h"
#include "os/win/monitor.h"
#include "os/win/process.h"
#include "os/win/window.h"

using namespace vedur::os;
using namespace vedur::os::win;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDesktop = R"({
  "selfPid": 100,
  "monitors": [{"handle": 1001, "device": "\\\\.\\DISPLAY1", "rect": [0, 0, 640, 480], "primary": true, "refreshHz": 144},
               {"handle": 1002, "device": "\\\\.\\DISPLAY2", "rect": [640, 0, 1040, 300], "refreshHz": 1}],
  "processes": [{"pid": 100, "parent": 4, "image": "C:\\App\\app.exe", "threads": 7},
                {"pid": 200, "parent": 100, "image": "C:\\Games\\Game.exe", "icon": {"kind": "alpha", "size": 24}},
                {"pid": 300, "parent": 100, "exe": "Secret.exe", "image": "C:\\S\\Secret.exe", "queryDenied": true}],
  "windows": [{"handle": 500, "pid": 200, "tid": 204, "class": "GameClass", "title": "Game window",
               "rect": [10, 20, 210, 120], "exStyle": 128, "picture": {"kind": "static", "color": "#336699"}},
              {"handle": 600, "pid": 100, "class": "AppClass", "title": "App", "owner": 500, "cloaked": true,
               "rect": [700, 10, 900, 210]},
              {"handle": 700, "pid": 100, "class": "Hidden", "visible": false, "minimized": true, "rect": [0, 0, 50, 50]}]
})";

class Win : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = sim::parse_scenario_text(kDesktop);
    ASSERT_TRUE(d) << d.error();
    sim::World::global().load(*d);
    sim::World::global().set_clock(&clock_);
    sim::FaultPlan::global().clear();
    gdi_before_ = gdi_stats();
    handles_before_ = handle_stats();
  }
  void TearDown() override {
    sim::FaultPlan::global().clear();
    sim::World::global().set_clock(nullptr);
  }

  vedur::core::VirtualClock clock_;
  GdiStats gdi_before_;
  HandleStats handles_before_;
};

}  // namespace

TEST_F(Win, WindowQueriesFollowTheDesktop) {
  std::vector<uint64_t> seen;
  auto collect = [](Hwnd h, intptr_t p) {
    reinterpret_cast<std::vector<uint64_t>*>(p)->push_back(value(h));
    return true;
  };
  EXPECT_TRUE(EnumWindows(collect, reinterpret_cast<intptr_t>(&seen)));
  EXPECT_EQ(seen, (std::vector<uint64_t>{500, 600, 700}));

  const Hwnd game{500}, app{600}, hidden{700}, gone{12345};
  EXPECT_TRUE(IsWindowVisible(game));
  EXPECT_FALSE(IsWindowVisible(hidden));
  EXPECT_TRUE(IsIconic(hidden));
  EXPECT_EQ(GetWindow(app, kGwOwner), game);
  EXPECT_EQ(GetWindowLongPtrW(game, kGwlExStyle), 128);
  // Planned faults reach the answers the filters read: each call answers "no" once.
  for (const char* call : {"IsWindowVisible", "IsIconic", "GetWindow"}) {
    sim::FaultPlan::global().add({.call = call, .code = kErrorInvalidWindowHandle, .times = 1});
  }
  EXPECT_FALSE(IsWindowVisible(game));
  EXPECT_FALSE(IsIconic(hidden));
  EXPECT_EQ(GetWindow(app, kGwOwner), Hwnd{});
  EXPECT_EQ(GetLastError(), kErrorInvalidWindowHandle);
  EXPECT_TRUE(IsWindowVisible(game));
  EXPECT_EQ(GetWindow(app, kGwOwner), game);

  Rect r;
  ASSERT_TRUE(GetWindowRect(game, &r));
  EXPECT_EQ(r, (Rect{10, 20, 210, 120}));
  ASSERT_TRUE(GetWindowRect(hidden, &r));
  EXPECT_EQ(r, (Rect{-32000, -32000, -31840, -31972})) << "minimised windows are parked";

  SetLastError(0);
  EXPECT_FALSE(GetWindowRect(gone, &r));
  EXPECT_EQ(GetLastError(), kErrorInvalidWindowHandle);
  EXPECT_EQ(last_win_error().text(), "Invalid window handle. (0x80070578)");

  uint32_t pid = 77;
  EXPECT_EQ(GetWindowThreadProcessId(gone, &pid), 0u);
  EXPECT_EQ(pid, 77u) << "a failed lookup leaves the id alone";
  EXPECT_EQ(GetWindowThreadProcessId(game, &pid), 204u);
  EXPECT_EQ(pid, 200u);

  uint32_t cloaked = 0;
  EXPECT_EQ(DwmGetWindowAttribute(app, kDwmwaCloaked, &cloaked, 4), 0);
  EXPECT_NE(cloaked, 0u);
  EXPECT_EQ(DwmGetWindowAttribute(game, kDwmwaCloaked, &cloaked, 4), 0);
  EXPECT_EQ(cloaked, 0u);
  EXPECT_EQ(DwmGetWindowAttribute(game, kDwmwaCloaked, &cloaked, 8), static_cast<int32_t>(0x80070057));
}

TEST_F(Win, TextCallsTruncateLikeTheSystem) {
  const Hwnd game{500};
  EXPECT_EQ(GetWindowTextLengthW(game), 11);
  char16_t buf[6];
  EXPECT_EQ(GetWindowTextW(game, buf, 6), 5);
  EXPECT_EQ(std::u16string(buf), u"Game ");
  char16_t one[1] = {u'x'};
  EXPECT_EQ(GetWindowTextW(game, one, 1), 0);
  EXPECT_EQ(one[0], u'\0');
  EXPECT_EQ(GetClassNameW(game, buf, 0), 0);
  char16_t cls[256];
  EXPECT_EQ(GetClassNameW(game, cls, 256), 9);
  EXPECT_EQ(std::u16string(cls), u"GameClass");

  // A title cut inside a surrogate pair keeps the lone half, as the system does.
  ASSERT_TRUE(sim::World::global().set_title(500, u"A\U0001F3AE"));
  char16_t cut[3];
  EXPECT_EQ(GetWindowTextW(game, cut, 3), 2);
  EXPECT_EQ(cut[1], char16_t(0xD83C));
}

TEST_F(Win, MonitorsAndDisplayModes) {
  std::vector<std::pair<uint64_t, Rect>> seen;
  auto collect = [](Hmonitor m, Hdc, Rect* r, intptr_t p) {
    reinterpret_cast<std::vector<std::pair<uint64_t, Rect>>*>(p)->push_back({value(m), *r});
    return true;
  };
  EXPECT_TRUE(EnumDisplayMonitors(Hdc{}, nullptr, collect, reinterpret_cast<intptr_t>(&seen)));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].second, (Rect{640, 0, 1040, 300}));
  seen.clear();
  const Rect clip{600, 0, 700, 10};
  EnumDisplayMonitors(Hdc{}, &clip, collect, reinterpret_cast<intptr_t>(&seen));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].second, (Rect{600, 0, 640, 10}));

  MonitorInfoEx ex;
  ASSERT_TRUE(GetMonitorInfoW(Hmonitor{1001}, &ex));
  EXPECT_EQ(std::u16string(ex.szDevice), u"\\\\.\\DISPLAY1");
  EXPECT_EQ(ex.dwFlags, kMonitorInfoPrimary);
  MonitorInfo plain;
  ASSERT_TRUE(GetMonitorInfoW(Hmonitor{1002}, &plain));
  EXPECT_EQ(plain.dwFlags, 0u);
  plain.cbSize = sizeof(MonitorInfoEx);
  EXPECT_FALSE(GetMonitorInfoW(Hmonitor{1002}, &plain)) << "a plain record cannot take the device name";
  ex.cbSize = 100;
  EXPECT_FALSE(GetMonitorInfoW(Hmonitor{1001}, &ex));
  ex.cbSize = sizeof(MonitorInfoEx);
  EXPECT_FALSE(GetMonitorInfoW(Hmonitor{4242}, &ex));
  EXPECT_EQ(GetLastError(), kErrorInvalidMonitorHandle);

  EXPECT_EQ(MonitorFromWindow(Hwnd{600}, kMonitorDefaultToNearest), Hmonitor{1002});
  EXPECT_EQ(MonitorFromWindow(Hwnd{700}, kMonitorDefaultToNull), Hmonitor{}) << "parked far away";
  EXPECT_EQ(MonitorFromWindow(Hwnd{700}, kMonitorDefaultToNearest), Hmonitor{1001});

  DevMode mode;
  ASSERT_TRUE(EnumDisplaySettingsW(u"\\\\.\\display1", kEnumCurrentSettings, &mode));
  EXPECT_EQ(mode.dmDisplayFrequency, 144u);
  EXPECT_EQ(mode.width, 640u);
  ASSERT_TRUE(EnumDisplaySettingsW(u"\\\\.\\DISPLAY2", kEnumCurrentSettings, &mode));
  EXPECT_EQ(mode.dmDisplayFrequency, 1u) << "a hardware default is reported as the system has it";
  mode.dmSize = 200;
  EXPECT_FALSE(EnumDisplaySettingsW(u"\\\\.\\DISPLAY1", kEnumCurrentSettings, &mode));
}

TEST_F(Win, ProcessQueriesAndSnapshots) {
  const Handle p = OpenProcess(kProcessQueryLimitedInformation, false, 200);
  ASSERT_NE(p, Handle{});
  EXPECT_EQ(handle_stats().live, handles_before_.live + 1);

  char16_t buf[64];
  const uint32_t need = 17;  // "C:\Games\Game.exe": a buffer of 17 has no room for the NUL
  uint32_t size = need;
  EXPECT_FALSE(QueryFullProcessImageNameW(p, 0, buf, &size));
  EXPECT_EQ(GetLastError(), kErrorInsufficientBuffer);
  size = need + 1;
  ASSERT_TRUE(QueryFullProcessImageNameW(p, 0, buf, &size));
  EXPECT_EQ(size, need);
  EXPECT_EQ(std::u16string(buf), u"C:\\Games\\Game.exe");
  size = 64;
  ASSERT_TRUE(QueryFullProcessImageNameW(p, kProcessNameNative, buf, &size));
  EXPECT_EQ(std::u16string(buf), u"\\Device\\HarddiskVolume3\\Games\\Game.exe");

  // The handle keeps answering after the process ends, as a process object outlives it.
  ASSERT_TRUE(sim::World::global().end_process(200));
  size = 64;
  EXPECT_TRUE(QueryFullProcessImageNameW(p, 0, buf, &size));
  const uint64_t kernel_misuse = vedur::os::kernel::misuse_count();
  EXPECT_TRUE(CloseHandle(p));
  EXPECT_FALSE(CloseHandle(p));
  EXPECT_EQ(vedur::os::kernel::misuse_count(), kernel_misuse + 1);
  EXPECT_FALSE(QueryFullProcessImageNameW(p, 0, buf, &size));
  EXPECT_EQ(handle_stats().misuse, handles_before_.misuse + 1);

  // One CloseHandle for every kernel object: an event closes here too.
  const auto event = vedur::os::kernel::create_event(nullptr, false, false, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_EQ(OpenProcess(kProcessQueryLimitedInformation, false, 200), Handle{});
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
  EXPECT_EQ(OpenProcess(kProcessQueryLimitedInformation, false, 300), Handle{});
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  EXPECT_EQ(GetCurrentProcessId(), 100u);

  const Handle snap = CreateToolhelp32Snapshot(kTh32csSnapProcess, 0);
  ASSERT_NE(snap, kInvalidHandleValue);
  ProcessEntry32 e;
  e.size = 12;
  EXPECT_FALSE(Process32FirstW(snap, &e));
  EXPECT_EQ(GetLastError(), kErrorBadLength);
  e.size = sizeof e;
  std::vector<std::pair<uint32_t, std::u16string>> seen;
  for (bool ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    seen.emplace_back(e.process_id, e.exe_file);
  }
  EXPECT_EQ(GetLastError(), kErrorNoMoreFiles);
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, std::u16string>>{{100, u"app.exe"}, {300, u"Secret.exe"}}));
  EXPECT_TRUE(CloseHandle(snap));
  EXPECT_EQ(handle_stats().live, handles_before_.live);
}

TEST_F(Win, WindowAndScreenCopiesHoldTheDesktopsPixels) {
  const Hdc screen = GetDC(Hwnd{});
  const Hdc mem = CreateCompatibleDC(screen);
  const Hbitmap bmp = CreateCompatibleBitmap(screen, 200, 100);
  ASSERT_NE(bmp, Hbitmap{});
  const Hgdiobj old = SelectObject(mem, to_gdiobj(bmp));
  ASSERT_NE(old, Hgdiobj{});

  ASSERT_TRUE(PrintWindow(Hwnd{500}, mem, kPwRenderFullContent));
  BitmapInfo info;
  info.header = {sizeof(BitmapInfoHeader), 200, -100, 1, 32, kBiRgb};
  std::vector<uint8_t> got(200 * 100 * 4);
  ASSERT_EQ(GetDIBits(mem, bmp, 0, 100, got.data(), &info, kDibRgbColors), 100);
  auto want = sim::World::global().window_picture(500, sim::World::global().picture_time());
  ASSERT_TRUE(want);
  for (size_t i = 0; i < got.size(); i += 4) {
    ASSERT_EQ(got[i], want->bgra[i]);
    ASSERT_EQ(got[i + 1], want->bgra[i + 1]);
    ASSERT_EQ(got[i + 2], want->bgra[i + 2]);
    ASSERT_EQ(got[i + 3], 0) << "the fourth byte carries no colour";
  }

  // A bottom-up read gives the rows the other way round.
  info.header.biHeight = 100;
  std::vector<uint8_t> flipped(got.size());
  ASSERT_EQ(GetDIBits(mem, bmp, 0, 100, flipped.data(), &info, kDibRgbColors), 100);
  EXPECT_EQ(std::memcmp(flipped.data(), got.data() + 99 * 800, 800), 0);

  // The screen copy shows what the monitors show.
  ASSERT_TRUE(BitBlt(mem, 0, 0, 200, 100, screen, 600, 0, kSrcCopy));
  info.header.biHeight = -100;
  ASSERT_EQ(GetDIBits(mem, bmp, 0, 100, got.data(), &info, kDibRgbColors), 100);
  std::vector<uint8_t> screen_px(200 * 100 * 4);
  sim::World::global().render_screen({600, 0, 800, 100}, sim::World::global().picture_time(), screen_px.data(), 800);
  for (size_t i = 0; i < got.size(); i += 4) ASSERT_EQ(got[i + 2], screen_px[i + 2]);

  EXPECT_TRUE(SelectObject(mem, old) == to_gdiobj(bmp));
  EXPECT_TRUE(DeleteObject(to_gdiobj(bmp)));
  EXPECT_TRUE(DeleteDC(mem));
  EXPECT_EQ(ReleaseDC(Hwnd{}, screen), 1);
  EXPECT_EQ(gdi_stats().live(), gdi_before_.live());
  EXPECT_EQ(gdi_stats().misuse, gdi_before_.misuse);
}

TEST_F(Win, GdiRefusesMisuseAndCountsIt) {
  const Hdc screen = GetDC(Hwnd{});
  const Hdc mem = CreateCompatibleDC(screen);
  const Hdc mem2 = CreateCompatibleDC(screen);
  const Hbitmap bmp = CreateCompatibleBitmap(screen, 8, 8);
  const Hgdiobj stock = SelectObject(mem, to_gdiobj(bmp));

  EXPECT_FALSE(DeleteObject(to_gdiobj(bmp))) << "still selected";
  EXPECT_EQ(SelectObject(mem2, to_gdiobj(bmp)), Hgdiobj{}) << "selected elsewhere";
  EXPECT_FALSE(DeleteDC(screen)) << "GetDC contexts are released, not deleted";
  EXPECT_EQ(ReleaseDC(Hwnd{500}, screen), 0) << "released for the wrong window";
  EXPECT_EQ(gdi_stats().misuse, gdi_before_.misuse + 4);
  EXPECT_EQ(gdi_misuse_log().back(), fmt::format("ReleaseDC of {:#x}, which is not a context GetDC gave for that window", value(screen)));

  // A bitmap made for a memory context takes its selected bitmap's format: monochrome at first.
  const Hbitmap mono = CreateCompatibleBitmap(mem2, 8, 8);
  BitmapDesc d;
  ASSERT_EQ(GetObjectW(to_gdiobj(mono), sizeof d, &d), static_cast<int>(sizeof d));
  EXPECT_EQ(d.bits_pixel, 1);
  const Hbitmap tiny = CreateCompatibleBitmap(screen, 0, 5);
  ASSERT_EQ(GetObjectW(to_gdiobj(tiny), sizeof d, &d), static_cast<int>(sizeof d));
  EXPECT_EQ(d.width, 1);
  EXPECT_EQ(d.bits_pixel, 1);
  EXPECT_EQ(CreateCompatibleBitmap(screen, -1, 5), Hbitmap{});

  BitmapInfo info;
  info.header = {sizeof(BitmapInfoHeader), 8, -8, 1, 32, kBiRgb};
  std::vector<uint8_t> px(8 * 8 * 4);
  info.header.biSize = 12;
  EXPECT_EQ(GetDIBits(mem, bmp, 0, 8, px.data(), &info, kDibRgbColors), 0);
  info.header.biSize = sizeof(BitmapInfoHeader);
  info.header.biWidth = 9;
  EXPECT_EQ(GetDIBits(mem, bmp, 0, 8, px.data(), &info, kDibRgbColors), 0);
  BitmapInfo query;
  query.header.biSize = sizeof(BitmapInfoHeader);
  EXPECT_EQ(GetDIBits(mem, bmp, 0, 8, nullptr, &query, kDibRgbColors), 8);
  EXPECT_EQ(query.header.biBitCount, 32);

  // Limits: the quota and the largest bitmap.
  set_gdi_limits(gdi_stats().live(), 256ull << 20);
  EXPECT_EQ(CreateCompatibleDC(screen), Hdc{});
  EXPECT_EQ(GetLastError(), kErrorNotEnoughQuota);
  set_gdi_limits(10000, 1 << 20);
  EXPECT_EQ(CreateCompatibleBitmap(screen, 1024, 1024), Hbitmap{});
  EXPECT_EQ(GetLastError(), kErrorNotEnoughMemory);
  set_gdi_limits(10000, 256ull << 20);

  SelectObject(mem, stock);
  for (Hbitmap b : {bmp, mono, tiny}) EXPECT_TRUE(DeleteObject(to_gdiobj(b)));
  EXPECT_TRUE(DeleteDC(mem));
  EXPECT_TRUE(DeleteDC(mem2));
  EXPECT_EQ(ReleaseDC(Hwnd{}, screen), 1);
  EXPECT_FALSE(DeleteObject(to_gdiobj(bmp))) << "stale";
  EXPECT_EQ(gdi_stats().live(), gdi_before_.live());
}

TEST_F(Win, IconsFromFilesAndClasses) {
  Hicon large{}, small{};
  EXPECT_EQ(ExtractIconExW(u"c:\\games\\GAME.EXE", -1, nullptr, nullptr, 0), 1u) << "paths ignore case";
  EXPECT_EQ(ExtractIconExW(u"C:\\Games\\Game.exe", 1, &large, nullptr, 1), 0u);
  EXPECT_EQ(ExtractIconExW(u"C:\\App\\app.exe", 0, &large, nullptr, 1), 0u) << "no icon in that file";
  ASSERT_EQ(ExtractIconExW(u"C:\\Games\\Game.exe", 0, &large, &small, 1), 1u);
  EXPECT_EQ(gdi_stats().icons, gdi_before_.icons + 2);

  IconInfo info;
  ASSERT_TRUE(GetIconInfo(large, &info));
  BitmapDesc d;
  ASSERT_NE(GetObjectW(to_gdiobj(info.color), sizeof d, &d), 0);
  EXPECT_EQ(d.width, 24);
  EXPECT_EQ(d.bits_pixel, 32);
  ASSERT_NE(GetObjectW(to_gdiobj(info.mask), sizeof d, &d), 0);
  EXPECT_EQ(d.bits_pixel, 1);
  EXPECT_TRUE(DeleteObject(to_gdiobj(info.color)));
  EXPECT_TRUE(DeleteObject(to_gdiobj(info.mask)));
  EXPECT_TRUE(DestroyIcon(large));
  EXPECT_TRUE(DestroyIcon(small));
  EXPECT_FALSE(DestroyIcon(small));

  // Class icons are shared: the same handle each time, not counted, not for destroying.
  EXPECT_EQ(GetClassLongPtrW(Hwnd{500}, kGclpHicon), 0u);
  sim::Window lumen;
  lumen.class_icon = sim::IconSpec{sim::IconSpec::Kind::MaskOnly, 16};
  const uint64_t h = sim::World::global().add_window(lumen);
  const uint64_t icon = GetClassLongPtrW(Hwnd{h}, kGclpHicon);
  ASSERT_NE(icon, 0u);
  EXPECT_EQ(GetClassLongPtrW(Hwnd{h}, kGclpHicon), icon);
  ASSERT_TRUE(GetIconInfo(Hicon{icon}, &info));
  EXPECT_EQ(info.color, Hbitmap{}) << "a monochrome icon has only a mask";
  ASSERT_NE(GetObjectW(to_gdiobj(info.mask), sizeof d, &d), 0);
  EXPECT_EQ(d.height, 32) << "the mask holds both halves";
  EXPECT_TRUE(DeleteObject(to_gdiobj(info.mask)));
  EXPECT_FALSE(DestroyIcon(Hicon{icon}));
  EXPECT_EQ(gdi_stats().misuse, gdi_before_.misuse + 2);
  EXPECT_EQ(gdi_stats().live(), gdi_before_.live());
}

TEST_F(Win, FaultsReachTheCalls) {
  sim::FaultPlan::global().add({.call = "GetWindowRect", .code = 5, .nth = 0, .times = 1});
  Rect r;
  EXPECT_FALSE(GetWindowRect(Hwnd{500}, &r));
  EXPECT_EQ(last_win_error().text(), "Access is denied. (0x80070005)");
  EXPECT_TRUE(GetWindowRect(Hwnd{500}, &r));

  sim::FaultPlan::global().add({.call = "EnumWindows", .kind = sim::FaultKind::Empty, .times = 1});
  int calls = 0;
  EXPECT_TRUE(EnumWindows([](Hwnd, intptr_t p) { ++*reinterpret_cast<int*>(p); return true; },
                          reinterpret_cast<intptr_t>(&calls)));
  EXPECT_EQ(calls, 0);

  sim::FaultPlan::global().add({.call = "CreateToolhelp32Snapshot", .times = 1});
  EXPECT_EQ(CreateToolhelp32Snapshot(kTh32csSnapProcess, 0), kInvalidHandleValue);
}
