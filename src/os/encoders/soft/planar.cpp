#include "os/encoders/soft/planar.h"

#include <cstring>

namespace vedur::os::encoders {

namespace {

void shape(PlanarPicture& out, uint32_t w, uint32_t h, bool ten_bit) {
  const uint32_t bytes = ten_bit ? 2 : 1;
  const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  out.width = w;
  out.height = h;
  out.ten_bit = ten_bit;
  out.strides = {w * bytes, cw * bytes, cw * bytes};
  out.planes[0].resize(size_t(out.strides[0]) * h);
  out.planes[1].resize(size_t(out.strides[1]) * ch);
  out.planes[2].resize(size_t(out.strides[2]) * ch);
}

void split_nv12(const uint8_t* luma, size_t luma_stride, const uint8_t* chroma,
                size_t chroma_stride, PlanarPicture& out) {
  for (uint32_t r = 0; r < out.height; ++r) {
    std::memcpy(out.planes[0].data() + size_t(r) * out.strides[0], luma + r * luma_stride,
                out.width);
  }
  const uint32_t cw = (out.width + 1) / 2, ch = (out.height + 1) / 2;
  for (uint32_t r = 0; r < ch; ++r) {
    const uint8_t* src = chroma + r * chroma_stride;
    uint8_t* u = out.planes[1].data() + size_t(r) * out.strides[1];
    uint8_t* v = out.planes[2].data() + size_t(r) * out.strides[2];
    for (uint32_t c = 0; c < cw; ++c) {
      u[c] = src[2 * c];
      v[c] = src[2 * c + 1];
    }
  }
}

uint16_t p010_sample(const uint8_t* p) { return uint16_t((p[0] | (p[1] << 8)) >> 6); }

void split_p010(const FrameView& f, PlanarPicture& out) {
  for (uint32_t r = 0; r < out.height; ++r) {
    const uint8_t* src = f.luma.data() + size_t(r) * f.luma_stride;
    auto* dst = reinterpret_cast<uint16_t*>(out.planes[0].data() + size_t(r) * out.strides[0]);
    for (uint32_t c = 0; c < out.width; ++c) dst[c] = p010_sample(src + 2 * c);
  }
  const uint32_t cw = (out.width + 1) / 2, ch = (out.height + 1) / 2;
  for (uint32_t r = 0; r < ch; ++r) {
    const uint8_t* src = f.chroma.data() + size_t(r) * f.chroma_stride;
    auto* u = reinterpret_cast<uint16_t*>(out.planes[1].data() + size_t(r) * out.strides[1]);
    auto* v = reinterpret_cast<uint16_t*>(out.planes[2].data() + size_t(r) * out.strides[2]);
    for (uint32_t c = 0; c < cw; ++c) {
      u[c] = p010_sample(src + 4 * c);
      v[c] = p010_sample(src + 4 * c + 2);
    }
  }
}

}  // namespace

Status PlanarConverter::convert(const FrameView& f, bool ten_bit, PlanarPicture& out) {
  if (auto ok = check_frame_view(f); !ok) return ok;
  const gpu::Format want = ten_bit ? gpu::Format::P010 : gpu::Format::NV12;
  const bool bgra = f.format == gpu::Format::B8G8R8A8Unorm;
  if (f.format != want && !(bgra && !ten_bit)) {
    return Errf("input format {} does not match the session's {}", gpu::format_name(f.format),
                gpu::format_name(want));
  }
  shape(out, f.width, f.height, ten_bit);
  if (ten_bit) {
    split_p010(f, out);
  } else if (!bgra) {
    split_nv12(f.luma.data(), f.luma_stride, f.chroma.data(), f.chroma_stride, out);
  } else {
    // Full-range RGB in, BT.709 studio-range YCbCr out.
    const uint32_t pitch = (f.width + 1) / 2 * 2;
    const uint32_t rows = f.height + (f.height + 1) / 2;
    nv12_.resize(size_t(pitch) * rows);
    gpu::pixels::Image src{gpu::Format::B8G8R8A8Unorm, f.width, f.height,
                           const_cast<uint8_t*>(f.luma.data()), f.luma_stride};
    gpu::pixels::Image dst{gpu::Format::NV12, f.width, f.height, nv12_.data(), pitch};
    gpu::pixels::convert(src, gpu::ColorSpace{0x4}, dst, gpu::ColorSpace{0x4 | 0x10}, scratch_);
    split_nv12(nv12_.data(), pitch, nv12_.data() + size_t(pitch) * f.height, pitch, out);
  }
  return Ok();
}

}  // namespace vedur::os::encoders
