#include "capture/platform/thumbnail.h"

#include <png.h>

#include <atomic>
#include <thread>

#include "capture/platform/desktop_fixture.h"
#include "capture/platform/target_id.h"
#include "core/base64.h"

using namespace vedur::capture::platform;
using vedur::testing::DesktopTest;
using namespace std::chrono_literals;

namespace {

constexpr const char* kThumbnailDesktop = R"({
  "monitors": [{"handle": 300, "device": "\\\\.\\DISPLAY1", "rect": [0, 0, 1366, 768], "primary": true},
               {"handle": 301, "device": "\\\\.\\DISPLAY2", "rect": [1366, 0, 1566, 100]},
               {"handle": 302, "device": "\\\\.\\DISPLAY3", "rect": [1566, 0, 1566, 100]}],
  "processes": [{"pid": 1, "image": "C:\\a.exe"}],
  "windows": [{"handle": 10, "pid": 1, "title": "small", "rect": [100, 100, 300, 200],
               "picture": {"kind": "static", "color": "#123456", "seed": 3}},
              {"handle": 11, "pid": 1, "title": "tall", "rect": [0, 0, 500, 2000],
               "picture": {"kind": "moving", "color": "#654321"}},
              {"handle": 12, "pid": 1, "title": "empty", "rect": [0, 0, 0, 300]},
              {"handle": 13, "pid": 1, "title": "minimised", "minimized": true, "rect": [0, 0, 640, 480]}]
})";

// A PNG read back by libpng: its header and its pixels as 8-bit RGBA.
struct Decoded {
  uint32_t width = 0, height = 0;
  int color_type = -1, bit_depth = -1;
  std::vector<uint8_t> rgba;
};

Decoded decode_data_url(const std::string& url) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_EQ(url.substr(0, prefix.size()), prefix);
  auto bytes = vedur::core::base64_decode(url.substr(prefix.size()), vedur::core::Base64Padding::Canonical);
  EXPECT_TRUE(bytes);
  Decoded d;
  if (!bytes) return d;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes->data(), bytes->size())) {
    ADD_FAILURE() << image.message;
    return d;
  }
  // The header as written: colour type 6 (RGBA), 8 bits.
  d.color_type = (*bytes)[25];
  d.bit_depth = (*bytes)[24];
  image.format = PNG_FORMAT_RGBA;
  d.width = image.width;
  d.height = image.height;
  d.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr)) ADD_FAILURE() << image.message;
  return d;
}

class Thumbnails : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    load(kThumbnailDesktop);
  }
};

}  // namespace

TEST_F(Thumbnails, MonitorIsShrunkIntoTheBoxAndDecodes) {
  auto url = thumbnail_task("monitor:300");
  ASSERT_TRUE(url) << url.error();
  const Decoded png = decode_data_url(*url);
  EXPECT_EQ(png.width, 320u);
  EXPECT_EQ(png.height, 179u);
  EXPECT_EQ(png.color_type, 6);
  EXPECT_EQ(png.bit_depth, 8);
  // Nearest-neighbour samples of what the monitor shows, opaque.
  auto screen = world().monitor_picture(300, world().picture_time());
  ASSERT_TRUE(screen);
  for (uint32_t y = 0; y < png.height; y += 7) {
    for (uint32_t x = 0; x < png.width; x += 5) {
      const uint32_t sx = x * 1366 / 320, sy = y * 768 / 179;
      const uint8_t* s = screen->bgra.data() + (size_t(sy) * 1366 + sx) * 4;
      const uint8_t* p = png.rgba.data() + (size_t(y) * png.width + x) * 4;
      ASSERT_EQ(p[0], s[2]) << x << "," << y;
      ASSERT_EQ(p[1], s[1]);
      ASSERT_EQ(p[2], s[0]);
      ASSERT_EQ(p[3], 255);
    }
  }
}

TEST_F(Thumbnails, SmallWindowsKeepTheirSizeAndPixels) {
  auto url = thumbnail_task("hwnd:+10");
  ASSERT_TRUE(url) << url.error();
  const Decoded png = decode_data_url(*url);
  ASSERT_EQ(png.width, 200u);
  ASSERT_EQ(png.height, 100u);
  auto picture = world().window_picture(10, world().picture_time());
  ASSERT_TRUE(picture);
  for (size_t i = 0; i < png.rgba.size(); i += 4) {
    ASSERT_EQ(png.rgba[i], picture->bgra[i + 2]);
    ASSERT_EQ(png.rgba[i + 2], picture->bgra[i]);
    ASSERT_EQ(png.rgba[i + 3], 255);
  }

  // A tall window keeps its aspect; the moving picture is taken at the world's time.
  clock_.advance(1500ms);
  auto tall = grab_target_pixels("hwnd:11");
  ASSERT_TRUE(tall) << tall.error();
  EXPECT_EQ(tall->width, 45u);
  EXPECT_EQ(tall->height, 180u);
  auto same_time = grab_target_pixels("hwnd:11");
  clock_.advance(1000ms);
  auto later = grab_target_pixels("hwnd:11");
  ASSERT_TRUE(same_time && later);
  EXPECT_EQ(tall->rgba, same_time->rgba);
  EXPECT_NE(tall->rgba, later->rgba) << "a moving picture is taken as it is now";

  auto parked = grab_target_pixels("hwnd:13");
  ASSERT_TRUE(parked) << parked.error();
  EXPECT_EQ(parked->width, 160u) << "a minimised window is its caption stub";
  EXPECT_EQ(parked->height, 28u);
}

TEST_F(Thumbnails, ErrorsNameWhatFailed) {
  struct Case {
    std::string id;
    std::string error;
  };
  const Case cases[] = {
      {"hwnd:", std::string(kEmptyNumber)},
      {"hwnd:-10", std::string(kInvalidDigit)},
      {"hwnd:+", std::string(kInvalidDigit)},
      {"hwnd: 10", std::string(kInvalidDigit)},
      {"hwnd:18446744073709551616", std::string(kNumberTooLarge)},
      {"monitor:", std::string(kEmptyNumber)},
      {"monitor:3x", std::string(kInvalidDigit)},
      {"HWND:10", "Unknown target kind"},
      {"window:10", "Unknown target kind"},
      {"mon", "Unknown target kind"},
      {"", "Unknown target kind"},
      {"hwnd:999", "Invalid window handle. (0x80070578)"},
      {"hwnd:12", "Zero-size window"},
      {"monitor:999", "GetMonitorInfoW failed"},
      {"monitor:302", "Zero-size monitor"},
  };
  for (const auto& c : cases) {
    auto r = thumbnail_task(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.error) << c.id;
  }
}

TEST_F(Thumbnails, GdiFailuresReleaseWhatWasMade) {
  using vedur::os::sim::Fault;
  using vedur::os::sim::FaultPlan;
  struct Case {
    Fault fault;
    std::string id;
    std::string error;
  };
  const Case cases[] = {
      {{.call = "GetDC", .times = 1}, "hwnd:10", "GetDC failed"},
      {{.call = "CreateCompatibleDC", .times = 1}, "monitor:301", "CreateCompatibleDC failed"},
      {{.call = "CreateCompatibleBitmap", .times = 1}, "hwnd:10", "CreateCompatibleBitmap failed (GDI resource limit or OOM)"},
      {{.call = "BitBlt", .code = 5, .times = 1}, "monitor:301", "BitBlt failed: Access is denied. (0x80070005)"},
      {{.call = "GetDIBits", .times = 1}, "monitor:301", "GetDIBits returned 0"},
      {{.call = "GetDIBits", .times = 1}, "hwnd:10", "GetDIBits returned 0"},
      {{.call = "GetWindowRect", .code = 6, .times = 1}, "hwnd:10", "The handle is invalid. (0x80070006)"},
      // A window that could not be copied is a failure, not a black thumbnail.
      {{.call = "PrintWindow", .code = 5, .times = 1}, "hwnd:10", "PrintWindow failed: Access is denied. (0x80070005)"},
  };
  for (const auto& c : cases) {
    FaultPlan::global().add(c.fault);
    auto r = grab_target_pixels(c.id);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    FaultPlan::global().clear();
  }
  // A window larger than GDI can hold fails at the bitmap.
  vedur::os::win::set_gdi_limits(10000, 1 << 20);
  auto big = grab_target_pixels("hwnd:11");
  vedur::os::win::set_gdi_limits(10000, 256ull << 20);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "CreateCompatibleBitmap failed (GDI resource limit or OOM)");
  // The fixture checks that nothing was left alive.
}

TEST_F(Thumbnails, WindowsSpanningTheWhole32BitRangeAreDrawnWithoutOverflow) {
  // A window whose frame covers every coordinate: the monitor shows it, and its own snapshot
  // is refused by GDI as too large rather than wrapping to a negative size.
  vedur::os::sim::Window w;
  w.handle = 20;
  w.pid = 1;
  w.rect = {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX};
  w.picture = {vedur::os::sim::Picture::Kind::Static, 0xFF0000, 2};
  const uint64_t handle = world().add_window(w);
  auto monitor = grab_target_pixels("monitor:301");
  ASSERT_TRUE(monitor) << monitor.error();
  ASSERT_EQ(monitor->width, 200u);
  // The body of the red window (lightened), nowhere the desktop background.
  const auto expected = world().monitor_picture(301, world().picture_time());
  ASSERT_TRUE(expected);
  EXPECT_EQ(monitor->rgba[(50 * 200 + 100) * 4 + 0], expected->bgra[(50 * 200 + 100) * 4 + 2]);
  EXPECT_GT(monitor->rgba[(50 * 200 + 100) * 4 + 0], 200);
  auto own = grab_target_pixels(window_target_id(handle));
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error(), "CreateCompatibleBitmap failed (GDI resource limit or OOM)");
}

TEST_F(Thumbnails, ASnapshotHoldsItsShareOfTheBudgetWhileItIsTaken) {
  using vedur::os::sim::FaultKind;
  using vedur::os::sim::FaultPlan;
  // The copy is held back until the plan is cleared.
  FaultPlan::global().add({.call = "PrintWindow", .kind = FaultKind::Hang, .times = 1});
  SnapshotBudget& budget = thumbnail_snapshot_budget();
  std::optional<vedur::Result<SnapshotPixels>> result;
  std::thread grab([&] { result = grab_target_pixels("hwnd:10"); });
  const bool held = vedur::test::eventually([&] { return budget.in_use() == SnapshotBudget::cost(200, 100); });
  FaultPlan::global().clear();
  grab.join();
  EXPECT_TRUE(held) << "the window's bitmap and read buffer are counted while it is copied";
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(SnapshotBudget, ConcurrentLargeSnapshotsShareABoundedBudget) {
  // Eight 8192 x 8192 snapshots at once would hold 4 GiB; the budget lets two run together.
  SnapshotBudget budget(kSnapshotBudgetBytes);
  EXPECT_EQ(SnapshotBudget::cost(8192, 8192), 512ull << 20);
  EXPECT_EQ(SnapshotBudget::cost(int64_t{1} << 40, 1), uint64_t{INT32_MAX} * 8) << "no overflow";
  std::vector<std::thread> threads;
  std::atomic<int> running{0}, most{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto hold = budget.take(8192, 8192);
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(5ms);
      --running;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 2);
  EXPECT_LE(budget.peak(), kSnapshotBudgetBytes);
  EXPECT_EQ(budget.in_use(), 0u);
  // One snapshot larger than the whole budget still runs, alone.
  { auto alone = budget.take(32768, 32768); EXPECT_EQ(budget.in_use(), SnapshotBudget::cost(32768, 32768)); }
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(TargetIds, ParsedInOnePlace) {
  struct Case {
    std::string id;
    std::optional<TargetRef::Kind> kind;
    uint64_t handle;
    std::string error;
  };
  const Case cases[] = {
      {"hwnd:42", TargetRef::Kind::Window, 42, ""},
      {"hwnd:+7", TargetRef::Kind::Window, 7, ""},
      {"monitor:18446744073709551615", TargetRef::Kind::Monitor, UINT64_MAX, ""},
      {"hwnd:", TargetRef::Kind::Window, 0, std::string(kEmptyNumber)},
      {"monitor:-1", TargetRef::Kind::Monitor, 0, std::string(kInvalidDigit)},
      {"hwnd:18446744073709551616", TargetRef::Kind::Window, 0, std::string(kNumberTooLarge)},
      {"Monitor:1", std::nullopt, 0, "Unknown target kind"},
      {"hwn", std::nullopt, 0, "Unknown target kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(target_kind(c.id), c.kind);
    auto r = parse_target_id(c.id);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->kind, *c.kind);
      EXPECT_EQ(r->handle, c.handle);
      EXPECT_EQ(read_window_id(c.id), c.kind == TargetRef::Kind::Window ? std::optional(c.handle) : std::nullopt);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(read_window_id(c.id), std::nullopt);
    }
  }
}

TEST(ThumbnailMaths, FittingIntoTheBox) {
  struct Case {
    uint32_t w, h, fw, fh;
  };
  const Case cases[] = {
      {1920, 1080, 320, 180}, {1366, 768, 320, 179}, {640, 480, 240, 180}, {321, 180, 320, 179},
      {5000, 10, 320, 1},     {200, 100, 200, 100},  {320, 180, 320, 180}, {10, 5000, 1, 180},
      {0, 1000, 1, 180},      {4294967295u, 4294967295u, 180, 180},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_thumbnail_size(c.w, c.h), (std::pair<uint32_t, uint32_t>{c.fw, c.fh})) << c.w << "x" << c.h;
  }
}

TEST(ThumbnailMaths, ScalingPicksNearestSourcePixels) {
  // A 4 x 2 picture whose blue byte is its index.
  std::vector<uint8_t> bgra(4 * 2 * 4);
  for (uint8_t i = 0; i < 8; ++i) {
    bgra[i * 4] = i;
    bgra[i * 4 + 1] = 100;
    bgra[i * 4 + 2] = 200;
    bgra[i * 4 + 3] = 7;
  }
  const auto same = scale_bgra_to_rgba(bgra, 4, 2, 4, 2);
  for (uint8_t i = 0; i < 8; ++i) {
    EXPECT_EQ(same[i * 4], 200);
    EXPECT_EQ(same[i * 4 + 2], i);
    EXPECT_EQ(same[i * 4 + 3], 255);
  }
  const auto half = scale_bgra_to_rgba(bgra, 4, 2, 3, 1);
  EXPECT_EQ(half[2], 0);
  EXPECT_EQ(half[4 + 2], 1);
  EXPECT_EQ(half[8 + 2], 2);

  auto bad = encode_png_base64(std::vector<uint8_t>(3), 1, 1);
  ASSERT_FALSE(bad);
  auto empty = encode_png_base64({}, 0, 0);
  EXPECT_FALSE(empty) << "a picture without pixels is no PNG";
}
