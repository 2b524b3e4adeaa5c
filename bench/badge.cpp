// The unread badge's speed goal: rendering a 16 x 16 badge with its text ("9+") costs a small
// multiple of FreeType rendering the same two glyphs at the same size. BM_RenderBadge reports
// that multiple as the counter "ratio_to_ft" (against the FreeType time measured in the same
// run); BM_FreeTypeRenderGlyphs is the reference on its own.

#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <chrono>
#include <fstream>
#include <iterator>

#include "notify/badge.h"

using namespace vedur;

namespace {

const char* kBenchFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

std::shared_ptr<const notify::BadgeFont> bench_font() {
  static std::shared_ptr<const notify::BadgeFont> font = [] {
    std::ifstream in(kBenchFont, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto f = notify::BadgeFont::parse(std::move(bytes));
    return f ? *f : nullptr;
  }();
  return font;
}

// FreeType loading and rendering "9" and "+" at the badge's text size (12 px for 16 x 16).
struct FtReference {
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  FT_UInt glyphs[2] = {};
  bool ok = false;
  FtReference() {
    auto font = bench_font();
    if (!font || FT_Init_FreeType(&lib) != 0) return;
    if (FT_New_Memory_Face(lib, font->bytes().data(), static_cast<FT_Long>(font->bytes().size()), 0, &face) != 0)
      return;
    const double scale = 12.0 / (font->ascender() - font->descender());
    FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(scale * font->units_per_em() * 64), 72, 72);
    glyphs[0] = FT_Get_Char_Index(face, '9');
    glyphs[1] = FT_Get_Char_Index(face, '+');
    ok = true;
  }
  ~FtReference() {
    if (face) FT_Done_Face(face);
    if (lib) FT_Done_FreeType(lib);
  }
  void render() {
    for (FT_UInt g : glyphs) {
      FT_Load_Glyph(face, g, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP);
      FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL);
      benchmark::DoNotOptimize(face->glyph->bitmap.buffer);
    }
  }
};

FtReference& ft_reference() {
  static FtReference r;
  return r;
}

// Nanoseconds FreeType takes for the two glyphs, measured once per run.
double ft_reference_ns() {
  static double ns = [] {
    auto& r = ft_reference();
    if (!r.ok) return 0.0;
    for (int i = 0; i < 200; ++i) r.render();
    const int n = 5000;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) r.render();
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
  }();
  return ns;
}

void BM_FreeTypeRenderGlyphs(benchmark::State& state) {
  auto& r = ft_reference();
  if (!r.ok) {
    state.SkipWithError("no DejaVu Sans Bold");
    return;
  }
  for (auto _ : state) r.render();
}
BENCHMARK(BM_FreeTypeRenderGlyphs);

void BM_RenderBadge(benchmark::State& state) {
  auto font = bench_font();
  if (!font) {
    state.SkipWithError("no DejaVu Sans Bold");
    return;
  }
  const auto n = static_cast<uint32_t>(state.range(0));
  const double reference = ft_reference_ns();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto rgba = notify::render_badge_icon(12, n, font.get());
    benchmark::DoNotOptimize(rgba.data());
  }
  const auto t1 = std::chrono::steady_clock::now();
  const double per = std::chrono::duration<double, std::nano>(t1 - t0).count() /
                     static_cast<double>(state.iterations());
  if (reference > 0) state.counters["ratio_to_ft"] = per / reference;
}
BENCHMARK(BM_RenderBadge)->Arg(16)->Arg(18);

}  // namespace

BENCHMARK_MAIN();
