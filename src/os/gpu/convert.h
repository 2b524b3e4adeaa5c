#pragma once
// The pixel work of the video processor: colour conversion between RGB and YCbCr (BT.601 or
// BT.709 matrices, studio or full ranges, 8 or 10 bits) and scaling, on CPU buffers laid out as
// the textures hold them. Integer fixed-point maths; rows are processed in order.

#include <cstdint>
#include <vector>

#include "os/gpu/types.h"

namespace vedur::os::gpu::pixels {

// One image as a texture holds it: `pitch` bytes per row; for NV12 and P010 the interleaved
// chroma rows follow the luma rows at the same pitch.
struct Image {
  Format format = Format::Unknown;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t* data = nullptr;
  uint32_t pitch = 0;
};

// A map from input codes (R, G, B or Y, Cb, Cr) to output codes, in floating point.
struct Affine {
  double m[3][3] = {};
  double off[3] = {};
};

// The conversion from `src` samples read in colour space `src_cs` to `dst` samples written in
// `dst_cs`. `dst` must be NV12 or P010.
Affine conversion(Format src, ColorSpace src_cs, Format dst, ColorSpace dst_cs);

// Buffers and filter tables kept between conversions so the steady state allocates nothing.
struct Scratch {
  std::vector<uint16_t> luma;    // rings of intermediate source rows
  std::vector<uint16_t> chroma;
  std::vector<uint16_t> tmp;     // rows read while making one
  std::vector<uint32_t> row;     // one vertically filtered row
  std::vector<int64_t> held;     // which source row each ring slot holds
  struct Taps {
    uint32_t in = 0, out = 0, n = 0;
    std::vector<uint32_t> start;
    std::vector<int32_t> weight;  // n per output, summing to 1 << 14
  };
  Taps luma_h, luma_v, chroma_h, chroma_v;
};

// Converts the whole of `src` into the whole of `dst`, scaling when the sizes differ (a tent
// filter whose width follows the scale factor: bilinear when enlarging, area-weighted when
// reducing). Chroma samples sit at the centre of their 2x2 luma block.
void convert(const Image& src, ColorSpace src_cs, const Image& dst, ColorSpace dst_cs,
             Scratch& scratch);

// Fills `dst` (NV12 or P010) with black in `dst_cs`.
void fill_black(const Image& dst, ColorSpace dst_cs);

}  // namespace vedur::os::gpu::pixels
