#include "video_decoders.h"

#include <cstring>

#include <dav1d/dav1d.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace vedur_peers {

namespace {

void copy_plane(std::vector<uint8_t>& out, const uint8_t* src, ptrdiff_t stride, int w, int h) {
  out.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
  for (int r = 0; r < h; ++r) {
    std::memcpy(out.data() + static_cast<size_t>(r) * static_cast<size_t>(w), src + r * stride,
                static_cast<size_t>(w));
  }
}

bool take_dav1d_picture(Dav1dContext* c, DecodeResult& result, int& res) {
  Dav1dPicture pic{};
  res = dav1d_get_picture(c, &pic);
  if (res < 0) return false;
  DecodedPicture out;
  out.width = pic.p.w;
  out.height = pic.p.h;
  if (pic.p.bpc != 8 || pic.p.layout != DAV1D_PIXEL_LAYOUT_I420) {
    result.error = "dav1d: unexpected picture format";
  } else {
    int cw = (pic.p.w + 1) / 2, ch = (pic.p.h + 1) / 2;
    copy_plane(out.y, static_cast<const uint8_t*>(pic.data[0]), pic.stride[0], pic.p.w, pic.p.h);
    copy_plane(out.u, static_cast<const uint8_t*>(pic.data[1]), pic.stride[1], cw, ch);
    copy_plane(out.v, static_cast<const uint8_t*>(pic.data[2]), pic.stride[1], cw, ch);
    result.pictures.push_back(std::move(out));
  }
  dav1d_picture_unref(&pic);
  return true;
}

}  // namespace

DecodeResult decode_av1(const std::vector<std::vector<uint8_t>>& temporal_units) {
  DecodeResult result;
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
    const auto& unit = temporal_units[i];
    Dav1dData data{};
    uint8_t* buf = dav1d_data_create(&data, unit.size());
    if (!buf) {
      result.error = "dav1d_data_create failed";
      break;
    }
    std::memcpy(buf, unit.data(), unit.size());
    do {
      res = dav1d_send_data(c, &data);
      if (res < 0 && res != DAV1D_ERR(EAGAIN)) {
        result.error = "dav1d rejected temporal unit " + std::to_string(i) + " (" +
                       std::to_string(res) + ")";
        break;
      }
      take_dav1d_picture(c, result, res);
      if (res < 0 && res != DAV1D_ERR(EAGAIN)) {
        result.error = "dav1d failed to decode temporal unit " + std::to_string(i);
        break;
      }
    } while (data.sz > 0);
    if (data.sz > 0) dav1d_data_unref(&data);
  }
  while (result.error.empty() && take_dav1d_picture(c, result, res)) {
  }
  if (result.error.empty() && res < 0 && res != DAV1D_ERR(EAGAIN)) {
    result.error = "dav1d failed while draining";
  }
  dav1d_close(&c);
  return result;
}

DecodeResult decode_h264(const std::vector<std::vector<uint8_t>>& access_units) {
  DecodeResult result;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&]() {
    for (;;) {
      int r = avcodec_receive_frame(ctx, frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return false;
      if (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P) {
        result.error = "libavcodec: unexpected picture format";
        av_frame_unref(frame);
        return false;
      }
      DecodedPicture out;
      out.width = frame->width;
      out.height = frame->height;
      int cw = (frame->width + 1) / 2, ch = (frame->height + 1) / 2;
      copy_plane(out.y, frame->data[0], frame->linesize[0], frame->width, frame->height);
      copy_plane(out.u, frame->data[1], frame->linesize[1], cw, ch);
      copy_plane(out.v, frame->data[2], frame->linesize[2], cw, ch);
      result.pictures.push_back(std::move(out));
      av_frame_unref(frame);
    }
  };
  if (!ctx || !pkt || !frame) {
    result.error = "libavcodec: no H.264 decoder";
  } else {
    ctx->thread_count = 1;
    ctx->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK | AV_EF_BITSTREAM;
    if (avcodec_open2(ctx, codec, nullptr) < 0) result.error = "avcodec_open2 failed";
  }
  for (size_t i = 0; i < access_units.size() && result.error.empty(); ++i) {
    const auto& unit = access_units[i];
    if (av_new_packet(pkt, static_cast<int>(unit.size())) < 0) {
      result.error = "av_new_packet failed";
      break;
    }
    std::memcpy(pkt->data, unit.data(), unit.size());
    int r = avcodec_send_packet(ctx, pkt);
    av_packet_unref(pkt);
    if (r < 0 || !drain()) {
      if (result.error.empty()) result.error = "libavcodec failed on access unit " + std::to_string(i);
    }
  }
  if (result.error.empty()) {
    if (avcodec_send_packet(ctx, nullptr) < 0 || !drain()) {
      if (result.error.empty()) result.error = "libavcodec failed while draining";
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return result;
}

}  // namespace vedur_peers
