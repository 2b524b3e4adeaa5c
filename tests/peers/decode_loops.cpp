#include "decode_loops.h"

#include <cstring>

namespace vedur_peers::detail {

namespace {

// Takes one picture out of dav1d if it has one; `res` keeps dav1d's answer.
bool take_picture(Dav1dContext* c, const OnDav1dPicture& on_picture, std::string& error, int& res) {
  Dav1dPicture pic{};
  res = dav1d_get_picture(c, &pic);
  if (res < 0) return false;
  std::string e = on_picture(pic);
  if (!e.empty() && error.empty()) error = std::move(e);
  dav1d_picture_unref(&pic);
  return true;
}

}  // namespace

std::string run_dav1d(const Units& temporal_units, const OnDav1dPicture& on_picture) {
  Dav1dSettings settings;
  dav1d_default_settings(&settings);
  settings.n_threads = 1;
  settings.max_frame_delay = 1;
  settings.strict_std_compliance = 1;
  Dav1dContext* c = nullptr;
  if (dav1d_open(&c, &settings) < 0) return "dav1d_open failed";
  std::string error;
  int res = 0;
  for (size_t i = 0; i < temporal_units.size() && error.empty(); ++i) {
    const auto& unit = temporal_units[i];
    Dav1dData data{};
    uint8_t* buf = dav1d_data_create(&data, unit.size());
    if (!buf) {
      error = "dav1d_data_create failed";
      break;
    }
    std::memcpy(buf, unit.data(), unit.size());
    do {
      res = dav1d_send_data(c, &data);
      if (res < 0 && res != DAV1D_ERR(EAGAIN)) {
        error = "dav1d rejected temporal unit " + std::to_string(i) + " (" +
                std::to_string(res) + ")";
        break;
      }
      take_picture(c, on_picture, error, res);
      if (res < 0 && res != DAV1D_ERR(EAGAIN)) {
        error = "dav1d failed to decode temporal unit " + std::to_string(i);
        break;
      }
    } while (data.sz > 0);
    if (data.sz > 0) dav1d_data_unref(&data);
  }
  while (error.empty() && take_picture(c, on_picture, error, res)) {
  }
  if (error.empty() && res < 0 && res != DAV1D_ERR(EAGAIN)) error = "dav1d failed while draining";
  dav1d_close(&c);
  return error;
}

std::string run_h264(const Units& access_units, const ConfigureH264& configure,
                     const OnAvFrame& on_frame) {
  std::string error;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&]() {
    for (;;) {
      int r = avcodec_receive_frame(ctx, frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return false;
      std::string e = on_frame(*frame);
      av_frame_unref(frame);
      if (!e.empty()) {
        if (error.empty()) error = std::move(e);
        return false;
      }
    }
  };
  if (!ctx || !pkt || !frame) {
    error = "libavcodec: no H.264 decoder";
  } else {
    ctx->thread_count = 1;
    configure(*ctx);
    if (avcodec_open2(ctx, codec, nullptr) < 0) error = "avcodec_open2 failed";
  }
  for (size_t i = 0; i < access_units.size() && error.empty(); ++i) {
    const auto& unit = access_units[i];
    if (av_new_packet(pkt, static_cast<int>(unit.size())) < 0) {
      error = "av_new_packet failed";
      break;
    }
    std::memcpy(pkt->data, unit.data(), unit.size());
    int r = avcodec_send_packet(ctx, pkt);
    av_packet_unref(pkt);
    if ((r < 0 || !drain()) && error.empty()) {
      error = "libavcodec failed on access unit " + std::to_string(i);
    }
  }
  if (error.empty() && (avcodec_send_packet(ctx, nullptr) < 0 || !drain()) && error.empty()) {
    error = "libavcodec failed while draining";
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return error;
}

}  // namespace vedur_peers::detail
