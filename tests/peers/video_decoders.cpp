#include "video_decoders.h"

#include <cstring>

#include "decode_loops.h"

namespace vedur_peers {

namespace {

void copy_plane(std::vector<uint8_t>& out, const uint8_t* src, ptrdiff_t stride, int w, int h) {
  out.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
  for (int r = 0; r < h; ++r) {
    std::memcpy(out.data() + static_cast<size_t>(r) * static_cast<size_t>(w), src + r * stride,
                static_cast<size_t>(w));
  }
}

}  // namespace

DecodeResult decode_av1(const std::vector<std::vector<uint8_t>>& temporal_units) {
  DecodeResult result;
  result.error = detail::run_dav1d(temporal_units, [&](const Dav1dPicture& pic) -> std::string {
    if (pic.p.bpc != 8 || pic.p.layout != DAV1D_PIXEL_LAYOUT_I420) {
      return "dav1d: unexpected picture format";
    }
    DecodedPicture out;
    out.width = pic.p.w;
    out.height = pic.p.h;
    int cw = (pic.p.w + 1) / 2, ch = (pic.p.h + 1) / 2;
    copy_plane(out.y, static_cast<const uint8_t*>(pic.data[0]), pic.stride[0], pic.p.w, pic.p.h);
    copy_plane(out.u, static_cast<const uint8_t*>(pic.data[1]), pic.stride[1], cw, ch);
    copy_plane(out.v, static_cast<const uint8_t*>(pic.data[2]), pic.stride[1], cw, ch);
    result.pictures.push_back(std::move(out));
    return {};
  });
  return result;
}

DecodeResult decode_h264(const std::vector<std::vector<uint8_t>>& access_units) {
  DecodeResult result;
  auto configure = [](AVCodecContext& ctx) {
    ctx.err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK | AV_EF_BITSTREAM;
  };
  result.error = detail::run_h264(access_units, configure, [&](const AVFrame& frame) -> std::string {
    if (frame.format != AV_PIX_FMT_YUV420P && frame.format != AV_PIX_FMT_YUVJ420P) {
      return "libavcodec: unexpected picture format";
    }
    DecodedPicture out;
    out.width = frame.width;
    out.height = frame.height;
    int cw = (frame.width + 1) / 2, ch = (frame.height + 1) / 2;
    copy_plane(out.y, frame.data[0], frame.linesize[0], frame.width, frame.height);
    copy_plane(out.u, frame.data[1], frame.linesize[1], cw, ch);
    copy_plane(out.v, frame.data[2], frame.linesize[2], cw, ch);
    result.pictures.push_back(std::move(out));
    return {};
  });
  return result;
}

}  // namespace vedur_peers
