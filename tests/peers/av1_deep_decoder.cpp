#include "av1_deep_decoder.h"

#include <cstring>

#include <dav1d/dav1d.h>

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

bool take(Dav1dContext* c, DeepDecodeResult& result, int& res) {
  Dav1dPicture pic{};
  res = dav1d_get_picture(c, &pic);
  if (res < 0) return false;
  if (pic.p.layout != DAV1D_PIXEL_LAYOUT_I420) {
    result.error = "dav1d: picture is not 4:2:0";
  } else {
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
  }
  dav1d_picture_unref(&pic);
  return true;
}

}  // namespace

DeepDecodeResult decode_av1_deep(const std::vector<std::vector<uint8_t>>& temporal_units) {
  DeepDecodeResult result;
  Dav1dSettings settings;
  dav1d_default_settings(&settings);
  settings.n_threads = 1;
  settings.max_frame_delay = 1;
  settings.strict_std_compliance = 1;
  Dav1dContext* c = nullptr;
  if (dav1d_open(&c, &settings) < 0) {
    result.error = "dav1d_open failed";
    return result;
  }
  int res = 0;
  for (size_t i = 0; i < temporal_units.size() && result.error.empty(); ++i) {
    Dav1dData data{};
    uint8_t* buf = dav1d_data_create(&data, temporal_units[i].size());
    if (!buf) {
      result.error = "dav1d_data_create failed";
      break;
    }
    std::memcpy(buf, temporal_units[i].data(), temporal_units[i].size());
    do {
      res = dav1d_send_data(c, &data);
      if (res < 0 && res != DAV1D_ERR(EAGAIN)) {
        result.error = "dav1d rejected temporal unit " + std::to_string(i);
        break;
      }
      take(c, result, res);
      if (res < 0 && res != DAV1D_ERR(EAGAIN)) {
        result.error = "dav1d failed to decode temporal unit " + std::to_string(i);
        break;
      }
    } while (data.sz > 0);
    if (data.sz > 0) dav1d_data_unref(&data);
  }
  while (result.error.empty() && take(c, result, res)) {
  }
  if (result.error.empty() && res < 0 && res != DAV1D_ERR(EAGAIN)) {
    result.error = "dav1d failed while draining";
  }
  dav1d_close(&c);
  return result;
}

}  // namespace vedur_peers
