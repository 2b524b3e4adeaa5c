// The default window icon drawn at build time: its size and layout, the transparent corners,
// the purple background, the white letter at the centre, and its PNG as libpng reads it back.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>

#include "context/app_context.h"
#include "context/icon.h"
#include "support/files.h"

using namespace vedur;
using namespace vedur::context;

namespace {

using Px = std::array<uint8_t, 4>;

Px at(const Image& img, uint32_t x, uint32_t y) {
  const uint8_t* p = img.pixels().data() + (size_t(y) * img.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

constexpr Px kPurple{200, 128, 200, 255};
constexpr Px kWhite{255, 255, 255, 255};

// libpng's reading of a PNG file's bytes as 8-bit RGBA.
bool read_png(const std::string& bytes, std::vector<uint8_t>& rgba, uint32_t& w, uint32_t& h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
  image.format = PNG_FORMAT_RGBA;
  rgba.resize(PNG_IMAGE_SIZE(image));
  w = image.width;
  h = image.height;
  bool ok = png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

}  // namespace

TEST(DefaultWindowIcon, ThirtyTwoSquareRowsTopDownInReadOnlyData) {
  const Image icon = default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  EXPECT_EQ(icon.pixels().size(), 4096u);
  EXPECT_TRUE(icon.owned.empty());
  EXPECT_EQ(icon.rgba.data(), default_window_icon_rgba().data());

  // The context carries it, borrowed; the tray icon and raw icon bytes are absent.
  const AppContext ctx = generated_context(AssetTable{});
  ASSERT_TRUE(ctx.default_window_icon);
  EXPECT_EQ(ctx.default_window_icon->rgba.data(), icon.rgba.data());
  EXPECT_EQ(ctx.default_window_icon->width, 32u);
  EXPECT_FALSE(ctx.tray_icon);
  EXPECT_FALSE(ctx.raw_icon);
}

TEST(DefaultWindowIcon, TransparentCornersPurpleGroundWhiteLetter) {
  const Image icon = default_window_icon();
  for (auto [x, y] : {std::pair{0u, 0u}, {31u, 0u}, {0u, 31u}, {31u, 31u}, {1u, 0u}, {0u, 1u}}) {
    EXPECT_EQ(at(icon, x, y), (Px{0, 0, 0, 0})) << x << "," << y;
  }
  // The ground: along the edges' middles and inside the corners' curve.
  for (auto [x, y] : {std::pair{16u, 0u}, {0u, 16u}, {31u, 16u}, {16u, 31u}, {3u, 3u}, {28u, 28u}, {4u, 16u}}) {
    EXPECT_EQ(at(icon, x, y), kPurple) << x << "," << y;
  }

  int transparent = 0, edge = 0, white_in_centre = 0;
  for (uint32_t y = 0; y < 32; ++y) {
    for (uint32_t x = 0; x < 32; ++x) {
      const Px p = at(icon, x, y);
      if (p[3] == 0) {
        ++transparent;
        EXPECT_EQ(p, (Px{0, 0, 0, 0})) << "a transparent pixel keeps no colour: " << x << "," << y;
        continue;
      }
      // The rounded outline is symmetric, its anti-aliased rim a few pixels per corner.
      EXPECT_EQ(p[3], at(icon, 31 - x, y)[3]) << x << "," << y;
      EXPECT_EQ(p[3], at(icon, x, 31 - y)[3]) << x << "," << y;
      if (p[3] < 255) ++edge;
      // Every pixel is a mix of the purple and the white: red = blue, green follows red.
      EXPECT_EQ(p[0], p[2]) << x << "," << y;
      EXPECT_GE(p[0], 200);
      EXPECT_NEAR(double(p[1] - 128) / 127.0, double(p[0] - 200) / 55.0, 0.03) << x << "," << y;
      if (x >= 10 && x < 22 && y >= 10 && y < 22 && p == kWhite) ++white_in_centre;
    }
  }
  EXPECT_GE(transparent, 4 * 3);
  EXPECT_LT(transparent, 4 * 12);
  EXPECT_GE(edge, 4 * 4);
  EXPECT_GE(white_in_centre, 20);
  // Nothing of the letter outside its 16-pixel band and the central columns.
  for (uint32_t y = 0; y < 32; ++y) {
    for (uint32_t x = 0; x < 32; ++x) {
      if (y >= 7 && y < 25 && x >= 5 && x < 27) continue;
      const Px p = at(icon, x, y);
      if (p[3] == 255) {
        EXPECT_EQ(p, kPurple) << x << "," << y;
      }
    }
  }
}

TEST(DefaultWindowIcon, ThePngHoldsTheSamePixels) {
  const Image icon = default_window_icon();
  const auto png = encode_png(icon);
  ASSERT_TRUE(png) << png.error();
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("vedur-icon-" + std::to_string(::getpid()) + ".png");
  ASSERT_TRUE(write_png(icon, file));
  const std::string written = test::slurp(file);
  std::filesystem::remove(file);
  EXPECT_EQ(written, std::string(png->begin(), png->end()));

  std::vector<uint8_t> rgba;
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(read_png(written, rgba, w, h));
  EXPECT_EQ(w, 32u);
  EXPECT_EQ(h, 32u);
  EXPECT_TRUE(std::equal(rgba.begin(), rgba.end(), icon.pixels().begin(), icon.pixels().end()));

  // An owned image of the wrong size is refused; an unwritable path is an error.
  Image bad;
  bad.owned.assign(10, 0);
  bad.width = 2;
  bad.height = 2;
  EXPECT_FALSE(encode_png(bad));
  EXPECT_FALSE(write_png(icon, "/nonexistent-folder/icon.png"));
}
