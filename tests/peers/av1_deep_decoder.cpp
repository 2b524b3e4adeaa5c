#include "av1_deep_decoder.h"

#include <cstring>

#include "decode_loops.h"

namespace vedur_peers {

namespace {

void copy_plane(std::vector<uint16_t>& out, const void* src, ptrdiff_t stride, int w, int h,
                bool wide) {
  out.resize(size_t(w) * size_t(h));
  for (int r = 0; r < h; ++r) {
    const auto* row = static_cast<const uint8_t*>(src) + r * stride;
    for (int c = 0; c < w; ++c) {
      uint16_t v = 0;
      if (wide) {
        std::memcpy(&v, row + 2 * c, 2);
      } else {
        v = row[c];
      }
      out[size_t(r) * size_t(w) + size_t(c)] = v;
    }
  }
}

}  // namespace

DeepDecodeResult decode_av1_deep(const std::vector<std::vector<uint8_t>>& temporal_units) {
  DeepDecodeResult result;
  result.error = detail::run_dav1d(temporal_units, [&](const Dav1dPicture& pic) -> std::string {
    if (pic.p.layout != DAV1D_PIXEL_LAYOUT_I420) return "dav1d: picture is not 4:2:0";
    DeepPicture out;
    out.width = pic.p.w;
    out.height = pic.p.h;
    out.bit_depth = pic.p.bpc;
    out.base_q_idx = pic.frame_hdr ? pic.frame_hdr->quant.yac : -1;
    const bool wide = pic.p.bpc > 8;
    const int cw = (pic.p.w + 1) / 2, ch = (pic.p.h + 1) / 2;
    copy_plane(out.y, pic.data[0], pic.stride[0], pic.p.w, pic.p.h, wide);
    copy_plane(out.u, pic.data[1], pic.stride[1], cw, ch, wide);
    copy_plane(out.v, pic.data[2], pic.stride[1], cw, ch, wide);
    result.pictures.push_back(std::move(out));
    return {};
  });
  return result;
}

}  // namespace vedur_peers
