// The video processor's colour maths against the BT.709 / BT.601 definitions: uniform patches
// of known colours converted through every colour-space combination the platform offers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "support/gpu.h"

using namespace gpu_test;

namespace {

// Colour-space words: bit 1 RGB studio range, bit 2 BT.709 matrix, bits 4-5 nominal range.
constexpr uint32_t kRgbFull = 0x24;         // full-range RGB (the capture input)
constexpr uint32_t kRgbStudio = 0x02;       // RGB in 16-235
constexpr uint32_t kYuv709Studio = 0x14;    // BT.709, 16-235
constexpr uint32_t kYuv709Full = 0x24;      // BT.709, 0-255
constexpr uint32_t kYuv601Studio = 0x10;    // BT.601, 16-235

struct Expected {
  double y, u, v;
};

// Y'CbCr codes of an 8-bit RGB colour, straight from the standard's definition.
Expected reference(double r, double g, double b, bool rgb_studio, bool bt709, bool full, int depth) {
  auto norm = [&](double c) { return rgb_studio ? (c - 16) / 219 : c / 255; };
  const double R = norm(r), G = norm(g), B = norm(b);
  const double kr = bt709 ? 0.2126 : 0.299, kb = bt709 ? 0.0722 : 0.114, kg = 1 - kr - kb;
  const double y = kr * R + kg * G + kb * B;
  const double cb = (B - y) / (2 * (1 - kb)), cr = (R - y) / (2 * (1 - kr));
  const double max = std::pow(2.0, depth) - 1, s = std::pow(2.0, depth - 8);
  auto clip = [&](double v) { return std::clamp(v, 0.0, max); };
  if (full) return {clip(max * y), clip(std::pow(2.0, depth - 1) + max * cb), clip(std::pow(2.0, depth - 1) + max * cr)};
  return {clip(s * (16 + 219 * y)), clip(s * (128 + 224 * cb)), clip(s * (128 + 224 * cr))};
}

struct Rgb {
  uint8_t r, g, b;
};

const Rgb kColours[] = {
    {0, 0, 0},     {255, 255, 255}, {255, 0, 0},   {0, 255, 0},    {0, 0, 255},
    {0, 255, 255}, {255, 0, 255},   {255, 255, 0}, {16, 16, 16},   {235, 235, 235},
    {34, 34, 34},  {68, 68, 68},    {102, 102, 102}, {136, 136, 136}, {170, 170, 170},
    {204, 204, 204}, {238, 238, 238}, {200, 120, 40}, {12, 200, 180}, {90, 30, 220},
};

struct ColourCase {
  const char* name;
  uint32_t input_cs, output_cs;
  gpu::Format out;
  bool rgb_studio, bt709, full;
};

class ColourTable : public ::testing::TestWithParam<ColourCase> {};

TEST_P(ColourTable, UniformPatchesMatchTheStandardWithinOneCode) {
  const ColourCase& c = GetParam();
  const int depth = c.out == gpu::Format::P010 ? 10 : 8;
  Converter conv(8, 8, 8, 8, c.out, c.input_cs, c.output_cs);
  for (const Rgb& col : kColours) {
    Planes p = conv.run(gpu::Format::B8G8R8A8Unorm, 8, 8, solid_bgra(8, 8, col.r, col.g, col.b));
    const Expected e = reference(col.r, col.g, col.b, c.rgb_studio, c.bt709, c.full, depth);
    SCOPED_TRACE(::testing::Message() << "rgb " << int(col.r) << "," << int(col.g) << "," << int(col.b));
    for (uint32_t i = 0; i < 64; ++i) EXPECT_NEAR(p.y[i], e.y, 1.0);
    for (uint32_t i = 0; i < 16; ++i) {
      EXPECT_NEAR(p.uv[2 * i], e.u, 1.0);
      EXPECT_NEAR(p.uv[2 * i + 1], e.v, 1.0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    ColourSpaces, ColourTable,
    ::testing::Values(
        ColourCase{"Rgb709StudioNv12", kRgbFull, kYuv709Studio, gpu::Format::NV12, false, true, false},
        ColourCase{"Rgb709StudioP010", kRgbFull, kYuv709Studio, gpu::Format::P010, false, true, false},
        ColourCase{"Rgb709FullNv12", kRgbFull, kYuv709Full, gpu::Format::NV12, false, true, true},
        ColourCase{"Rgb709FullP010", kRgbFull, kYuv709Full, gpu::Format::P010, false, true, true},
        ColourCase{"StudioRgbNv12", kRgbStudio, kYuv709Studio, gpu::Format::NV12, true, true, false},
        ColourCase{"Rgb601Nv12", kRgbFull, kYuv601Studio, gpu::Format::NV12, false, false, false},
        ColourCase{"UnsetSpacesMean601", 0, 0, gpu::Format::NV12, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Codes every BT.709 studio-range encoder must produce, pinned as numbers.
TEST(Colour, Bt709StudioAnchors) {
  struct Anchor {
    Rgb in;
    uint16_t y, u, v;
  } anchors[] = {
      {{0, 0, 0}, 16, 128, 128},     {{255, 255, 255}, 235, 128, 128},
      {{255, 0, 0}, 63, 102, 240},   {{0, 255, 0}, 173, 42, 26},
      {{0, 0, 255}, 32, 240, 118},   {{128, 128, 128}, 126, 128, 128},
  };
  Converter nv12(4, 4, 4, 4, gpu::Format::NV12, kRgbFull, kYuv709Studio);
  Converter p010(4, 4, 4, 4, gpu::Format::P010, kRgbFull, kYuv709Studio);
  for (const auto& a : anchors) {
    auto px = solid_bgra(4, 4, a.in.r, a.in.g, a.in.b);
    Planes p = nv12.run(gpu::Format::B8G8R8A8Unorm, 4, 4, px);
    EXPECT_EQ(p.Y(1, 1), a.y);
    EXPECT_EQ(p.U(1, 1), a.u);
    EXPECT_EQ(p.V(1, 1), a.v);
    Planes q = p010.run(gpu::Format::B8G8R8A8Unorm, 4, 4, px);
    EXPECT_NEAR(q.Y(1, 1), 4 * a.y, 3);
    EXPECT_NEAR(q.U(1, 1), 4 * a.u, 3);
  }
  auto black = p010.run(gpu::Format::B8G8R8A8Unorm, 4, 4, solid_bgra(4, 4, 0, 0, 0));
  auto white = p010.run(gpu::Format::B8G8R8A8Unorm, 4, 4, solid_bgra(4, 4, 255, 255, 255));
  EXPECT_EQ(black.Y(0, 0), 64);
  EXPECT_EQ(white.Y(0, 0), 940);
  EXPECT_EQ(white.U(0, 0), 512);
}

// The P010 words hold the ten bits at the top and zeros below.
TEST(Colour, P010WordsCarryTenBitsAtTheTop) {
  Converter conv(4, 4, 4, 4, gpu::Format::P010, kRgbFull, kYuv709Studio);
  conv.run(gpu::Format::B8G8R8A8Unorm, 4, 4, solid_bgra(4, 4, 255, 255, 255));
  auto packed = gpu::download_packed(*conv.output);
  const auto* words = reinterpret_cast<const uint16_t*>(packed.data());
  EXPECT_EQ(words[0], 940 << 6);
  for (size_t i = 0; i < packed.size() / 2; ++i) ASSERT_EQ(words[i] & 0x3F, 0) << i;
}

// Chroma of a 2x2 block is the mean of its four pixels; RGBA input reads its channels in its
// own order.
TEST(Colour, ChromaAveragesEachBlockAndChannelOrderIsHonoured) {
  Converter conv(2, 2, 2, 2, gpu::Format::NV12, kRgbFull, kYuv709Studio);
  // Two red and two blue pixels in one block.
  std::vector<uint8_t> px = {0, 0, 255, 255, 255, 0, 0, 255, 255, 0, 0, 255, 0, 0, 255, 255};
  Planes p = conv.run(gpu::Format::B8G8R8A8Unorm, 2, 2, px);
  const Expected red = reference(255, 0, 0, false, true, false, 8);
  const Expected blue = reference(0, 0, 255, false, true, false, 8);
  EXPECT_NEAR(p.Y(0, 0), red.y, 1);
  EXPECT_NEAR(p.Y(1, 0), blue.y, 1);
  EXPECT_NEAR(p.U(0, 0), (red.u + blue.u) / 2, 1);
  EXPECT_NEAR(p.V(0, 0), (red.v + blue.v) / 2, 1);

  std::vector<uint8_t> rgba(16);
  for (int i = 0; i < 4; ++i) {
    rgba[4 * i] = 255;  // R first in RGBA
    rgba[4 * i + 3] = 255;
  }
  Planes q = conv.run(gpu::Format::R8G8B8A8Unorm, 2, 2, rgba);
  EXPECT_NEAR(q.Y(0, 0), red.y, 1);
  EXPECT_NEAR(q.V(0, 0), red.v, 1);
}

// Two-plane input: a change of range, of matrix and of depth, each against the definitions.
TEST(Colour, YuvInputIsReencodedIntoTheOutputSpace) {
  auto nv12_solid = [](uint32_t w, uint32_t h, uint8_t y, uint8_t u, uint8_t v) {
    std::vector<uint8_t> px(size_t(w) * h + size_t(w) * h / 2);
    std::fill(px.begin(), px.begin() + w * h, y);
    for (size_t i = w * h; i < px.size(); i += 2) {
      px[i] = u;
      px[i + 1] = v;
    }
    return px;
  };
  {
    // Studio to full range, same matrix.
    Converter conv(4, 4, 4, 4, gpu::Format::NV12, kYuv709Studio, kYuv709Full);
    Planes lo = conv.run(gpu::Format::NV12, 4, 4, nv12_solid(4, 4, 16, 16, 240));
    EXPECT_EQ(lo.Y(0, 0), 0);
    EXPECT_NEAR(lo.U(0, 0), 0.5, 0.5);  // 128 - 127.5
    EXPECT_EQ(lo.V(0, 0), 255);
    Planes hi = conv.run(gpu::Format::NV12, 4, 4, nv12_solid(4, 4, 235, 128, 128));
    EXPECT_EQ(hi.Y(0, 0), 255);
    EXPECT_EQ(hi.U(0, 0), 128);
  }
  {
    // BT.601 red re-encoded as BT.709: through R'G'B', compared with the definitions.
    Converter conv(4, 4, 4, 4, gpu::Format::NV12, kYuv601Studio, kYuv709Studio);
    Planes p = conv.run(gpu::Format::NV12, 4, 4, nv12_solid(4, 4, 81, 90, 240));
    const double y = (81 - 16) / 219.0, cb = (90 - 128) / 224.0, cr = (240 - 128) / 224.0;
    const double r = y + 1.402 * cr, g = y - 0.344136 * cb - 0.714136 * cr, b = y + 1.772 * cb;
    const Expected e = reference(r * 255, g * 255, b * 255, false, true, false, 8);
    EXPECT_NEAR(p.Y(1, 1), e.y, 1);
    EXPECT_NEAR(p.U(1, 1), e.u, 1);
    EXPECT_NEAR(p.V(1, 1), e.v, 1);
  }
  {
    // Ten bits to eight, same space.
    Converter conv(4, 4, 4, 4, gpu::Format::NV12, kYuv709Studio, kYuv709Studio);
    std::vector<uint8_t> px(4 * 4 * 2 + 4 * 2 * 2);
    auto* w = reinterpret_cast<uint16_t*>(px.data());
    for (int i = 0; i < 16; ++i) w[i] = uint16_t(940 << 6);
    for (int i = 16; i < 24; i += 2) {
      w[i] = uint16_t(64 << 6);
      w[i + 1] = uint16_t(960 << 6);
    }
    Planes p = conv.run(gpu::Format::P010, 4, 4, px);
    EXPECT_EQ(p.Y(3, 3), 235);
    EXPECT_EQ(p.U(0, 0), 16);
    EXPECT_EQ(p.V(0, 0), 240);
  }
}

}  // namespace
