// Draws the default window icon and writes it as a C++ source: a 32 by 32 square with rounded
// corners (radius 6) in light purple (200, 128, 200), with the first letter of the product name
// in bold white at its centre, 16 pixels high; both shapes anti-aliased, straight alpha, and
// every pixel outside the square fully transparent with colour 0.
//
//   icon_gen <font file> <product name> <output .cpp> <qualified function name>
//
// The output defines `std::span<const uint8_t> <function>()` over the 4,096 pixel bytes.

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "cpp_source.h"

using namespace vedur::tools;

namespace {

constexpr int kSize = 32;
constexpr double kRadius = 6.0;
constexpr double kLetterHeight = 16.0;
constexpr uint8_t kPurple[3] = {200, 128, 200};
constexpr int kSamples = 16;  // per pixel and axis, for the corners' coverage

// The share of a pixel inside the rounded square.
double square_coverage(int x, int y) {
  int inside = 0;
  for (int sy = 0; sy < kSamples; ++sy) {
    for (int sx = 0; sx < kSamples; ++sx) {
      double px = x + (sx + 0.5) / kSamples, py = y + (sy + 0.5) / kSamples;
      double dx = std::max({kRadius - px, 0.0, px - (kSize - kRadius)});
      double dy = std::max({kRadius - py, 0.0, py - (kSize - kRadius)});
      if (dx * dx + dy * dy <= kRadius * kRadius) ++inside;
    }
  }
  return double(inside) / (kSamples * kSamples);
}

int fail(const std::string& text) {
  std::fprintf(stderr, "icon_gen: %s\n", text.c_str());
  return 1;
}

// The letter's coverage per pixel (0..255), rows top to bottom: the outline scaled to the
// letter height and centred on its bounding box.
bool draw_letter(const char* font_path, unsigned long code_point, std::vector<uint8_t>& coverage) {
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib)) return false;
  FT_Face face = nullptr;
  bool ok = !FT_New_Face(lib, font_path, 0, &face);
  // Measure at a large size, then scale the outline so its box is exactly the letter height.
  ok = ok && !FT_Set_Pixel_Sizes(face, 0, 256) &&
       !FT_Load_Char(face, code_point, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) &&
       face->glyph->format == FT_GLYPH_FORMAT_OUTLINE;
  if (ok) {
    FT_Outline* outline = &face->glyph->outline;
    FT_BBox box;
    FT_Outline_Get_CBox(outline, &box);
    ok = box.yMax > box.yMin;
    if (ok) {
      const double scale = kLetterHeight * 64.0 / double(box.yMax - box.yMin);
      FT_Matrix m{FT_Fixed(std::lround(scale * 65536.0)), 0, 0, FT_Fixed(std::lround(scale * 65536.0))};
      FT_Outline_Transform(outline, &m);
      FT_Outline_Get_CBox(outline, &box);
      // Centre the box on the square (26.6 units; y points up from the bitmap's bottom row).
      const FT_Pos centre = kSize * 64 / 2;
      FT_Outline_Translate(outline, centre - (box.xMin + box.xMax) / 2, centre - (box.yMin + box.yMax) / 2);
      coverage.assign(kSize * kSize, 0);
      FT_Bitmap bitmap{};
      bitmap.rows = kSize;
      bitmap.width = kSize;
      bitmap.pitch = kSize;  // positive: the first row is the top one
      bitmap.buffer = coverage.data();
      bitmap.num_grays = 256;
      bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
      ok = !FT_Outline_Get_Bitmap(lib, outline, &bitmap);
    }
  }
  if (face) FT_Done_Face(face);
  FT_Done_FreeType(lib);
  return ok;
}

// The first code point of a UTF-8 text (0 when there is none).
unsigned long first_code_point(const std::string& s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) & 0x3Fu : 0u; };
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return c;
  if ((c & 0xE0) == 0xC0) return ((c & 0x1Fu) << 6) | b(1);
  if ((c & 0xF0) == 0xE0) return ((c & 0x0Fu) << 12) | (b(1) << 6) | b(2);
  return ((c & 0x07u) << 18) | (b(1) << 12) | (b(2) << 6) | b(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage: icon_gen <font file> <product name> <output .cpp> <function>");
  const unsigned long letter = first_code_point(argv[2]);
  if (letter == 0) return fail("empty product name");
  std::vector<uint8_t> glyph;
  if (!draw_letter(argv[1], letter, glyph)) return fail(std::string("cannot draw the letter with ") + argv[1]);

  std::vector<uint8_t> rgba(kSize * kSize * 4, 0);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const auto alpha = static_cast<uint8_t>(std::lround(square_coverage(x, y) * 255.0));
      if (alpha == 0) continue;  // fully transparent: all four channels 0
      const int g = glyph[size_t(y) * kSize + size_t(x)];
      uint8_t* p = &rgba[(size_t(y) * kSize + size_t(x)) * 4];
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>((kPurple[c] * (255 - g) + 255 * g + 127) / 255);
      p[3] = alpha;
    }
  }

  const auto [ns, function] = split_qualified(argv[4]);
  std::string src;
  src += "// Generated by tools/icon_gen when the program was built; do not edit.\n";
  src += "#include <cstdint>\n#include <span>\n\n";
  src += "namespace " + (ns.empty() ? std::string("vedur::context") : ns) + " {\n\n";
  src += "namespace {\nconst unsigned char kPixels[] =\n  " + cpp_string_literal(rgba) + ";\n}  // namespace\n\n";
  src += "std::span<const uint8_t> " + function + "() { return {kPixels, sizeof kPixels - 1}; }\n\n";
  src += "}  // namespace\n";
  if (!write_file(argv[3], src)) return fail(std::string("cannot write ") + argv[3]);
  return 0;
}
