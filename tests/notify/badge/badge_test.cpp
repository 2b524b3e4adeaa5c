// The unread badge: the disc and its placement on the tray picture, the digits against
// FreeType's own rasteriser, the overlay icon read back through GDI, and every failure row
// leaving no GDI object behind.

#include "notify/badge.h"

#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <png.h>

#include <fstream>
#include <iterator>
#include <set>

#include "core/png.h"
#include "os/com/com.h"
#include "os/shell/headless/memory_tray.h"
#include "os/sim/fault_plan.h"
#include "os/win/gdi.h"
#include "os/win/taskbar.h"
#include "support/windowless_backend.h"

using namespace vedur;
namespace win = vedur::os::win;

namespace {

constexpr const char* kBadgeFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

std::shared_ptr<const notify::BadgeFont> badge_test_font() {
  std::ifstream in(kBadgeFontPath, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return nullptr;
  auto f = notify::BadgeFont::parse(std::move(bytes));
  return f ? *f : nullptr;
}

std::array<uint8_t, 4> badge_px(const std::vector<uint8_t>& rgba, uint32_t n, uint32_t x, uint32_t y) {
  const uint8_t* p = &rgba[(size_t{y} * n + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// A main window that only has a label.
struct BadgeWindow final : os::shell::Window {
  std::string name = "main";
  const std::string& label() const override { return name; }
  os::shell::WindowState state() const override { return {}; }
  Status show() override { return Ok(); }
  Status hide() override { return Ok(); }
  Status minimize() override { return Ok(); }
  Status unminimize() override { return Ok(); }
  Status set_focus() override { return Ok(); }
  Status maximize() override { return Ok(); }
  Status unmaximize() override { return Ok(); }
  Status set_fullscreen(bool) override { return Ok(); }
  Status set_size(double, double) override { return Ok(); }
  Status set_position(double, double) override { return Ok(); }
  Status start_dragging() override { return Ok(); }
  Status set_rounded_corners(bool) override { return Ok(); }
  Status set_decorations(bool) override { return Ok(); }
  Status set_title(std::string) override { return Ok(); }
  Status set_icon(const os::shell::Icon&) override { return Ok(); }
  Status close() override { return Ok(); }
  Status with_web_view(const std::function<void(os::shell::WebView&)>&) override { return Ok(); }
};

struct BadgeBackend final : test::WindowlessBackend {
  std::shared_ptr<BadgeWindow> main = std::make_shared<BadgeWindow>();
  bool post(std::function<void()> fn) override {
    fn();
    return true;
  }
  bool is_loop_thread() const override { return true; }
  Status emit(std::string_view, const std::string&) override { return Ok(); }
  std::shared_ptr<os::shell::Window> window(std::string_view label) override {
    return main && label == main->label() ? main : nullptr;
  }
};

notify::BaseTrayIcon badge_base(uint32_t w, uint32_t h) {
  notify::BaseTrayIcon b{std::vector<uint8_t>(size_t{w} * h * 4), w, h};
  for (size_t i = 0; i < size_t{w} * h; ++i) {
    b.rgba[i * 4 + 0] = 10;
    b.rgba[i * 4 + 1] = 20;
    b.rgba[i * 4 + 2] = 200;
    b.rgba[i * 4 + 3] = 255;
  }
  return b;
}

class Badge : public ::testing::Test {
 protected:
  void SetUp() override {
    os::sim::FaultPlan::global().reset();
    notify::reset_badge_resources_for_tests();
    notify::reset_taskbar_list_for_tests();
    ASSERT_TRUE(os::com::ok(os::com::co_initialize_ex(nullptr, os::com::Concurrency::ApartmentThreaded)));
    core_->self = core_;
    auto b = std::make_unique<BadgeBackend>();
    backend_ = b.get();
    core_->backend = std::move(b);
    app_ = os::shell::AppHandle(core_);
    os::shell::TraySpec spec;
    spec.id = "zivez-azur";
    spec.title = "Vedur";
    auto tray = os::shell::headless::MemoryTrayHost::global().create(spec, {});
    ASSERT_TRUE(tray) << tray.error();
    tray_ = std::shared_ptr<os::shell::Tray>(std::move(*tray));
    host_.tray = [this] { return tray_; };
    host_.native_handle = [](os::shell::Window& w) -> Result<win::Hwnd> {
      return win::own_window_handle(w.label());
    };
    gdi_before_ = win::gdi_stats();
  }
  void TearDown() override {
    os::sim::FaultPlan::global().reset();
    const auto now = win::gdi_stats();
    EXPECT_EQ(now.live(), gdi_before_.live()) << "a GDI object was left behind";
    EXPECT_EQ(now.misuse, gdi_before_.misuse);
    notify::reset_taskbar_list_for_tests();
    tray_.reset();
    os::com::co_uninitialize();
    notify::reset_badge_resources_for_tests();
  }
  std::optional<os::shell::TrayImage> tray_picture() const {
    auto p = os::shell::headless::MemoryTrayHost::global().find("zivez-azur");
    return p ? p->icon : std::nullopt;
  }
  win::Hwnd hwnd() const { return win::own_window_handle("main"); }

  std::shared_ptr<os::shell::AppCore> core_ = std::make_shared<os::shell::AppCore>();
  BadgeBackend* backend_ = nullptr;
  os::shell::AppHandle app_;
  std::shared_ptr<os::shell::Tray> tray_;
  notify::BadgeHost host_;
  win::GdiStats gdi_before_;
};

}  // namespace

TEST(BadgeRender, DiscPixelsWithoutFont) {
  const auto b = notify::render_badge_icon(3, 16, nullptr);
  ASSERT_EQ(b.size(), 1024u);
  using Px = std::array<uint8_t, 4>;
  EXPECT_EQ(badge_px(b, 16, 8, 8), (Px{237, 66, 69, 255}));
  for (auto [x, y] : {std::pair{1u, 8u}, {14u, 8u}, {8u, 1u}}) {
    EXPECT_EQ(badge_px(b, 16, x, y), (Px{237, 66, 69, 250})) << x << "," << y;
  }
  for (auto [x, y] : {std::pair{0u, 8u}, {15u, 8u}, {0u, 0u}}) {
    EXPECT_EQ(badge_px(b, 16, x, y), (Px{0, 0, 0, 0})) << x << "," << y;
  }
  // Without a font every count draws the same plain disc.
  EXPECT_EQ(notify::render_badge_icon(10, 16, nullptr), b);
  EXPECT_TRUE(notify::render_badge_icon(1, 0, nullptr).empty());
}

TEST(BadgeRender, TextByCount) {
  struct Row {
    uint32_t count;
    const char* text;
  };
  for (auto r : {Row{1, "1"}, {9, "9"}, {10, "9+"}, {99, "9+"}, {4294967295u, "9+"}}) {
    EXPECT_EQ(notify::badge_text(r.count), r.text) << r.count;
  }
  auto font = badge_test_font();
  if (!font) GTEST_SKIP() << "no DejaVu Sans Bold (fonts-dejavu-core)";
  const auto one = notify::render_badge_icon(1, 16, font.get());
  const auto nine = notify::render_badge_icon(9, 16, font.get());
  const auto ten = notify::render_badge_icon(10, 16, font.get());
  EXPECT_NE(one, nine);
  EXPECT_NE(nine, ten);
  EXPECT_EQ(ten, notify::render_badge_icon(4294967295u, 16, font.get()));
  // White text on the disc: some pixel is brighter than the disc's green.
  size_t white = 0;
  for (size_t i = 0; i < 256; ++i) white += one[i * 4 + 1] > 200;
  EXPECT_GT(white, 3u);
}

// Our coverage of each digit against FreeType's own anti-aliased rendering of the same outline,
// scale and sub-pixel position: cells inside or outside (two cells from any edge) agree exactly, edge cells within a
// small tolerance.
TEST(BadgeRender, DigitsMatchFreeTypeRendering) {
  auto font = badge_test_font();
  if (!font) GTEST_SKIP() << "no DejaVu Sans Bold (fonts-dejavu-core)";
  FT_Library lib;
  ASSERT_EQ(FT_Init_FreeType(&lib), 0);
  FT_Face face;
  ASSERT_EQ(FT_New_Memory_Face(lib, font->bytes().data(), static_cast<FT_Long>(font->bytes().size()), 0, &face), 0);
  const float scale = 40.0f / static_cast<float>(font->units_per_em());
  ASSERT_EQ(FT_Set_Char_Size(face, 0, 40 * 64, 72, 72), 0);
  const float px = 7.3f, py = 41.6f;  // the glyph origin, badge pixels (y down)
  const float tx = std::trunc(px), ty = std::trunc(py);
  FT_Vector delta{static_cast<FT_Pos>(std::lround((px - tx) * 64)), static_cast<FT_Pos>(std::lround(-(py - ty) * 64))};
  FT_Set_Transform(face, nullptr, &delta);
  for (char c : std::string("0123456789+")) {
    SCOPED_TRACE(std::string("glyph ") + c);
    const uint32_t glyph = font->glyph_index(static_cast<unsigned char>(c));
    // Ours: the outline into a 64 x 64 grid whose origin is the badge's.
    notify::GlyphOutlineCollector outline;
    notify::GlyphBox box;
    ASSERT_TRUE(font->outline(glyph, outline, &box));
    notify::CoverageGrid grid(64, 64);
    auto gx = [&](float x) { return x * scale + px; };
    auto gy = [&](float y) { return py - y * scale; };
    for (const auto& s : outline.segments) {
      const auto& p = s.points;
      if (s.kind == 0) grid.line(gx(p[0][0]), gy(p[0][1]), gx(p[1][0]), gy(p[1][1]));
      if (s.kind == 1) grid.quad(gx(p[0][0]), gy(p[0][1]), gx(p[1][0]), gy(p[1][1]), gx(p[2][0]), gy(p[2][1]));
      if (s.kind == 2)
        grid.cubic(gx(p[0][0]), gy(p[0][1]), gx(p[1][0]), gy(p[1][1]), gx(p[2][0]), gy(p[2][1]), gx(p[3][0]), gy(p[3][1]));
    }
    const auto ours = grid.coverage();
    // FreeType's.
    ASSERT_EQ(FT_Load_Glyph(face, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP), 0);
    ASSERT_EQ(FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL), 0);
    const FT_Bitmap& bm = face->glyph->bitmap;
    std::vector<uint8_t> theirs(64 * 64, 0);
    for (unsigned r = 0; r < bm.rows; ++r) {
      for (unsigned col = 0; col < bm.width; ++col) {
        const int x = static_cast<int>(tx) + face->glyph->bitmap_left + static_cast<int>(col);
        const int y = static_cast<int>(ty) - face->glyph->bitmap_top + static_cast<int>(r);
        ASSERT_TRUE(x >= 0 && x < 64 && y >= 0 && y < 64);
        theirs[size_t(y) * 64 + size_t(x)] = bm.buffer[r * static_cast<unsigned>(bm.pitch) + col];
      }
    }
    size_t inside = 0, edges = 0;
    // "Inside" and "outside": two cells or more from any cell FreeType shades partly.
    for (int y = 2; y < 62; ++y) {
      for (int x = 2; x < 62; ++x) {
        bool all_full = true, all_empty = true;
        for (int dy = -2; dy <= 2; ++dy)
          for (int dx = -2; dx <= 2; ++dx) {
            const uint8_t v = theirs[size_t(y + dy) * 64 + size_t(x + dx)];
            all_full &= v == 255;
            all_empty &= v == 0;
          }
        const int a = ours[size_t(y) * 64 + size_t(x)], b = theirs[size_t(y) * 64 + size_t(x)];
        if (all_full || all_empty) {
          ++inside;
          ASSERT_EQ(a, b) << "cell " << x << "," << y;
        } else {
          ++edges;
          ASSERT_LE(std::abs(a - b), 24) << "edge cell " << x << "," << y;
        }
      }
    }
    EXPECT_GT(edges, 20u);
  }
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
}

TEST(BadgeRender, OverlappingContoursAreFullyCovered) {
  // Two squares over each other wound the same way: coverage 2 inside is drawn as 1.
  notify::CoverageGrid grid(8, 8);
  for (int k = 0; k < 2; ++k) {
    grid.line(1, 1, 7, 1);
    grid.line(7, 1, 7, 7);
    grid.line(7, 7, 1, 7);
    grid.line(1, 7, 1, 1);
  }
  const auto c = grid.coverage();
  EXPECT_EQ(c[4 * 8 + 4], 255);
  EXPECT_EQ(c[0], 0);
  EXPECT_EQ(c[4 * 8 + 7], 0);
}

TEST_F(Badge, TrayPlacementOn32x32AndClearing) {
  ASSERT_TRUE(notify::store_base_tray_icon(badge_base(32, 32)));
  ASSERT_TRUE(notify::set_unread_badge(app_, 1, host_));
  auto pic = tray_picture();
  ASSERT_TRUE(pic);
  ASSERT_EQ(pic->width, 32u);
  ASSERT_EQ(pic->height, 32u);
  const auto badge = notify::render_badge_icon(1, 18, nullptr);
  const auto base = badge_base(32, 32);
  std::set<std::pair<uint32_t, uint32_t>> changed;
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 32; ++x)
      if (badge_px(pic->rgba, 32, x, y) != badge_px(base.rgba, 32, x, y)) changed.insert({x, y});
  ASSERT_FALSE(changed.empty());
  for (auto [x, y] : changed) {
    EXPECT_GE(x, 14u);
    EXPECT_GE(y, 14u);
  }
  // The disc's centre, and its rims: badge columns and rows 1 to 16 are drawn.
  using Px = std::array<uint8_t, 4>;
  EXPECT_EQ(badge_px(pic->rgba, 32, 23, 23), (Px{237, 66, 69, 255}));
  for (auto xy : {std::pair{15u, 23u}, {30u, 23u}, {23u, 15u}, {23u, 30u}}) EXPECT_TRUE(changed.contains(xy));
  for (auto xy : {std::pair{14u, 23u}, {31u, 23u}, {23u, 14u}, {23u, 31u}}) EXPECT_FALSE(changed.contains(xy));
  // Badge pixel (1, 9) has alpha 250 over the base (10, 20, 200, 255).
  ASSERT_EQ(badge_px(badge, 18, 1, 9)[3], 250);
  EXPECT_EQ(badge_px(pic->rgba, 32, 15, 23), (Px{232, 65, 71, 255}));
  // The overlay is on the window's button.
  auto overlay = win::taskbar_overlay(hwnd());
  ASSERT_TRUE(overlay);
  EXPECT_EQ(overlay->description, u"Unread");
  // 0: the plain base picture and no overlay.
  ASSERT_TRUE(notify::set_unread_badge(app_, 0, host_));
  EXPECT_EQ(tray_picture()->rgba, base.rgba);
  EXPECT_FALSE(win::taskbar_overlay(hwnd()));
}

TEST_F(Badge, OverlayReadsBackThroughGetIconInfo) {
  auto font = badge_test_font();
  notify::store_badge_font(font);
  ASSERT_TRUE(notify::store_base_tray_icon(badge_base(16, 16)));
  const uint64_t created = win::taskbar_objects_created();
  ASSERT_TRUE(notify::set_unread_badge(app_, 7, host_));
  ASSERT_TRUE(notify::set_unread_badge(app_, 12, host_));
  EXPECT_EQ(win::taskbar_objects_created(), created + 1) << "the taskbar object is made once";
  auto icon = win::taskbar_overlay_icon(hwnd());
  ASSERT_TRUE(icon);
  win::IconInfo info;
  ASSERT_TRUE(win::GetIconInfo(*icon, &info));
  EXPECT_TRUE(info.is_icon);
  win::Hdc dc = win::CreateCompatibleDC(win::Hdc{});
  win::BitmapInfo bi;
  bi.header.biSize = sizeof(win::BitmapInfoHeader);
  bi.header.biWidth = 16;
  bi.header.biHeight = -16;
  bi.header.biPlanes = 1;
  bi.header.biBitCount = 32;
  std::vector<uint8_t> colour(1024), mask(1024);
  EXPECT_EQ(win::GetDIBits(dc, info.color, 0, 16, colour.data(), &bi, win::kDibRgbColors), 16);
  EXPECT_EQ(win::GetDIBits(dc, info.mask, 0, 16, mask.data(), &bi, win::kDibRgbColors), 16);
  win::DeleteDC(dc);
  win::DeleteObject(win::to_gdiobj(info.color));
  win::DeleteObject(win::to_gdiobj(info.mask));
  // BGRA of the badge for "9+", alpha kept, nothing premultiplied; an all-zero mask.
  const auto want = notify::render_badge_icon(12, 16, font.get());
  for (size_t i = 0; i < 256; ++i) {
    ASSERT_EQ(colour[i * 4 + 0], want[i * 4 + 2]) << i;
    ASSERT_EQ(colour[i * 4 + 1], want[i * 4 + 1]) << i;
    ASSERT_EQ(colour[i * 4 + 2], want[i * 4 + 0]) << i;
    ASSERT_EQ(colour[i * 4 + 3], want[i * 4 + 3]) << i;
    ASSERT_EQ(mask[i * 4], 0) << i;
  }
}

TEST_F(Badge, TrayPictureSurvivesPngRoundTrip) {
  ASSERT_TRUE(notify::store_base_tray_icon(badge_base(32, 32)));
  ASSERT_TRUE(notify::set_unread_badge(app_, 4, host_));
  auto pic = tray_picture();
  ASSERT_TRUE(pic);
  auto png_bytes = core::encode_png(pic->rgba, pic->width, pic->height);
  ASSERT_TRUE(png_bytes);
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&img, png_bytes->data(), png_bytes->size()));
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> back(PNG_IMAGE_SIZE(img));
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, back.data(), 0, nullptr));
  EXPECT_EQ(img.width, 32u);
  EXPECT_EQ(back, pic->rgba);
}

TEST_F(Badge, BaseLessTallThanTheBadge) {
  // 32 wide gives an 18-pixel badge; the picture has only 4 rows.
  ASSERT_TRUE(notify::store_base_tray_icon(badge_base(32, 4)));
  ASSERT_TRUE(notify::set_unread_badge(app_, 2, host_));
  auto pic = tray_picture();
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->rgba.size(), 32u * 4 * 4);
  // The badge's top rows, flush right: its row 0 lands on picture row 0.
  const auto badge = notify::render_badge_icon(2, 18, nullptr);
  EXPECT_EQ(badge_px(pic->rgba, 32, 14 + 9, 3)[0], badge_px(badge, 18, 9, 3)[0]);
}

TEST_F(Badge, FailureRows) {
  struct Row {
    const char* name;
    bool tray = true, base = true, window = true;
    std::vector<os::sim::Fault> faults;
    uint32_t count = 3;
    const char* error;
    bool tray_updated;
  };
  const Row rows[] = {
      {"no tray", false, true, true, {}, 3, "tray icon not found", false},
      {"no base", true, false, true, {}, 3, "base tray icon not cached", false},
      {"no main window", true, true, false, {}, 3, "main window not found", true},
      {"taskbar object", true, true, true, {{.call = "CoCreateInstance", .code = 0x80040154}}, 3,
       "CoCreateInstance(TaskbarList): ", true},
      {"taskbar object empty", true, true, true, {{.call = "CoCreateInstance", .kind = os::sim::FaultKind::Empty}}, 3,
       "CoCreateInstance(TaskbarList): ", true},
      {"clear", true, true, true, {{.call = "ITaskbarList3::SetOverlayIcon"}}, 0, "SetOverlayIcon(clear): ", true},
      {"DIB section", true, true, true, {{.call = "CreateDIBSection", .code = 8}}, 3, "CreateDIBSection: ", true},
      {"DIB null bits", true, true, true, {{.call = "CreateDIBSection", .kind = os::sim::FaultKind::Empty}}, 3,
       "CreateDIBSection returned null bits", true},
      {"mask", true, true, true, {{.call = "CreateBitmap"}}, 3, "CreateBitmap(mask) failed", true},
      {"icon", true, true, true, {{.call = "CreateIconIndirect", .code = 8}}, 3, "CreateIconIndirect: ", true},
      {"overlay", true, true, true, {{.call = "ITaskbarList3::SetOverlayIcon"}}, 3, "SetOverlayIcon: ", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    notify::reset_badge_resources_for_tests();
    notify::reset_taskbar_list_for_tests();
    os::sim::FaultPlan::global().reset();
    if (row.base) notify::store_base_tray_icon(badge_base(32, 32));
    ASSERT_TRUE(tray_->set_icon(std::nullopt));
    notify::BadgeHost host = host_;
    if (!row.tray) host.tray = [] { return std::shared_ptr<os::shell::Tray>(); };
    backend_->main = row.window ? std::make_shared<BadgeWindow>() : nullptr;
    for (const auto& f : row.faults) os::sim::FaultPlan::global().add(f);
    const auto live = win::gdi_stats().live();
    const uint64_t alive = win::taskbar_objects_alive();
    auto r = notify::set_unread_badge(app_, row.count, host);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(row.error, 0), 0u) << r.error();
    EXPECT_EQ(win::gdi_stats().live(), live) << "no GDI object left";
    EXPECT_EQ(tray_picture().has_value(), row.tray_updated);
    if (std::string(row.name).starts_with("taskbar object")) {
      EXPECT_EQ(win::taskbar_objects_alive(), alive) << "the slot stays empty";
    }
  }
  backend_->main = std::make_shared<BadgeWindow>();
}
