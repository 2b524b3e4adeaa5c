#include "os/encoders/soft/frame.h"

namespace vedur::os::encoders {

Status check_frame_view(const FrameView& f) {
  const bool yuv = gpu::format_is_yuv(f.format);
  if (!yuv && f.format != gpu::Format::B8G8R8A8Unorm) {
    return Errf("input format {} is not NV12, P010 or BGRA", gpu::format_name(f.format));
  }
  if (f.width == 0 || f.height == 0) return Err("input picture is empty");
  const uint64_t bpp = gpu::format_bytes_per_pixel(f.format);
  const uint64_t row = uint64_t(f.width) * bpp;
  auto plane_ok = [](std::span<const uint8_t> plane, uint64_t stride, uint64_t row_bytes,
                     uint64_t rows) {
    return stride >= row_bytes && plane.size() >= stride * (rows - 1) + row_bytes;
  };
  if (!plane_ok(f.luma, f.luma_stride, row, f.height)) {
    return Errf("input luma plane too small for {}x{} at stride {}", f.width, f.height,
                f.luma_stride);
  }
  if (yuv) {
    // Interleaved Cb/Cr: one sample pair per 2x2 block, so a chroma row is as wide in bytes
    // as a luma row of even width.
    const uint64_t crow = uint64_t((f.width + 1) / 2) * 2 * bpp;
    if (!plane_ok(f.chroma, f.chroma_stride, crow, (f.height + 1) / 2)) {
      return Errf("input chroma plane too small for {}x{} at stride {}", f.width, f.height,
                  f.chroma_stride);
    }
  } else if (!f.chroma.empty()) {
    return Err("BGRA input has a chroma plane");
  }
  return Ok();
}

Status check_size(const char* what, uint32_t width, uint32_t height, const SizeLimits& l) {
  if (width % 2 != 0 || height % 2 != 0) {
    return Errf("{}: size {}x{} is not even", what, width, height);
  }
  if (width < l.min_width || height < l.min_height || width > l.max_width ||
      height > l.max_height) {
    return Errf("{}: size {}x{} outside {}x{} to {}x{}", what, width, height, l.min_width,
                l.min_height, l.max_width, l.max_height);
  }
  return Ok();
}

}  // namespace vedur::os::encoders
