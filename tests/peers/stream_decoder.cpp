#include "stream_decoder.h"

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

DecodedPicture from_dav1d(const Dav1dPicture& pic) {
  DecodedPicture out;
  out.width = pic.p.w;
  out.height = pic.p.h;
  const int cw = (pic.p.w + 1) / 2, ch = (pic.p.h + 1) / 2;
  copy_plane(out.y, static_cast<const uint8_t*>(pic.data[0]), pic.stride[0], pic.p.w, pic.p.h);
  copy_plane(out.u, static_cast<const uint8_t*>(pic.data[1]), pic.stride[1], cw, ch);
  copy_plane(out.v, static_cast<const uint8_t*>(pic.data[2]), pic.stride[1], cw, ch);
  return out;
}

DecodedPicture from_av(const AVFrame& frame) {
  DecodedPicture out;
  out.width = frame.width;
  out.height = frame.height;
  const int cw = (frame.width + 1) / 2, ch = (frame.height + 1) / 2;
  copy_plane(out.y, frame.data[0], frame.linesize[0], frame.width, frame.height);
  copy_plane(out.u, frame.data[1], frame.linesize[1], cw, ch);
  copy_plane(out.v, frame.data[2], frame.linesize[2], cw, ch);
  return out;
}

}  // namespace

uint64_t picture_hash(const DecodedPicture& picture) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](uint8_t b) {
    h ^= b;
    h *= 0x100000001b3ull;
  };
  for (int v : {picture.width, picture.height}) {
    for (int i = 0; i < 4; ++i) mix(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
  }
  for (const auto* plane : {&picture.y, &picture.u, &picture.v}) {
    for (uint8_t b : *plane) mix(b);
  }
  return h;
}

struct StreamDecoder::State {
  Dav1dContext* dav1d = nullptr;
  AVCodecContext* av = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  std::string open_error;

  explicit State(Codec codec) {
    if (codec == Codec::Av1) {
      Dav1dSettings settings;
      dav1d_default_settings(&settings);
      settings.n_threads = 1;
      settings.max_frame_delay = 1;
      settings.strict_std_compliance = 1;
      if (dav1d_open(&dav1d, &settings) < 0) open_error = "dav1d_open failed";
      return;
    }
    const AVCodec* c = avcodec_find_decoder(AV_CODEC_ID_H264);
    av = c ? avcodec_alloc_context3(c) : nullptr;
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    if (!av || !packet || !frame) {
      open_error = "libavcodec: no H.264 decoder";
      return;
    }
    av->thread_count = 1;
    av->flags |= AV_CODEC_FLAG_LOW_DELAY;
    av->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK | AV_EF_BITSTREAM;
    if (avcodec_open2(av, c, nullptr) < 0) open_error = "avcodec_open2 failed";
  }
  ~State() {
    if (dav1d) dav1d_close(&dav1d);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&av);
  }
};

StreamDecoder::StreamDecoder(Codec codec) : codec_(codec), state_(std::make_unique<State>(codec)) {}
StreamDecoder::~StreamDecoder() = default;

void StreamDecoder::reset() { state_ = std::make_unique<State>(codec_); }

StreamDecoder::Output StreamDecoder::decode(const std::vector<uint8_t>& unit) {
  Output out;
  State& s = *state_;
  if (!s.open_error.empty()) {
    out.error = s.open_error;
    return out;
  }
  if (s.dav1d) {
    Dav1dData data{};
    uint8_t* buf = dav1d_data_create(&data, unit.size());
    if (!buf) {
      out.error = "dav1d_data_create failed";
      return out;
    }
    std::memcpy(buf, unit.data(), unit.size());
    auto take = [&]() -> int {
      Dav1dPicture pic{};
      const int got = dav1d_get_picture(s.dav1d, &pic);
      if (got == 0) {
        out.pictures.push_back(from_dav1d(pic));
        dav1d_picture_unref(&pic);
      } else if (got != DAV1D_ERR(EAGAIN)) {
        out.error = "dav1d could not decode the unit (" + std::to_string(got) + ")";
      }
      return got;
    };
    // dav1d answers EAGAIN to data while a picture waits to be taken out.
    for (int round = 0; data.sz > 0 && out.error.empty() && round < 64; ++round) {
      const int sent = dav1d_send_data(s.dav1d, &data);
      if (sent < 0 && sent != DAV1D_ERR(EAGAIN)) {
        out.error = "dav1d rejected the unit (" + std::to_string(sent) + ")";
      } else if (sent == DAV1D_ERR(EAGAIN)) {
        take();
      }
    }
    while (out.error.empty() && take() == 0) {
    }
    if (data.sz > 0) dav1d_data_unref(&data);
    return out;
  }
  if (av_new_packet(s.packet, static_cast<int>(unit.size())) < 0) {
    out.error = "av_new_packet failed";
    return out;
  }
  std::memcpy(s.packet->data, unit.data(), unit.size());
  const int sent = avcodec_send_packet(s.av, s.packet);
  av_packet_unref(s.packet);
  if (sent < 0) {
    out.error = "libavcodec rejected the access unit (" + std::to_string(sent) + ")";
    return out;
  }
  for (;;) {
    const int got = avcodec_receive_frame(s.av, s.frame);
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) break;
    if (got < 0) {
      out.error = "libavcodec could not decode the access unit (" + std::to_string(got) + ")";
      break;
    }
    if (s.frame->format != AV_PIX_FMT_YUV420P && s.frame->format != AV_PIX_FMT_YUVJ420P) {
      out.error = "libavcodec: unexpected picture format";
    } else {
      out.pictures.push_back(from_av(*s.frame));
    }
    av_frame_unref(s.frame);
  }
  return out;
}

}  // namespace vedur_peers
