#include "h264_qp_probe.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/video_enc_params.h>
}

namespace vedur_peers {

QpProbeResult probe_h264_qp(const std::vector<std::vector<uint8_t>>& access_units) {
  QpProbeResult result;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&]() {
    for (;;) {
      int r = avcodec_receive_frame(ctx, frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return false;
      const AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_VIDEO_ENC_PARAMS);
      if (!sd) {
        result.error = "libavcodec exported no quantisers";
        av_frame_unref(frame);
        return false;
      }
      const auto* par = reinterpret_cast<const AVVideoEncParams*>(sd->data);
      PictureQp qp;
      if (par->nb_blocks > 0) {
        qp.first_block_qp =
            par->qp + av_video_enc_params_block(const_cast<AVVideoEncParams*>(par), 0)->delta_qp;
      }
      double sum = 0;
      for (unsigned i = 0; i < par->nb_blocks; ++i) {
        sum += par->qp + av_video_enc_params_block(const_cast<AVVideoEncParams*>(par), i)->delta_qp;
      }
      qp.mean_block_qp = par->nb_blocks ? sum / par->nb_blocks : par->qp;
      result.pictures.push_back(qp);
      av_frame_unref(frame);
    }
  };
  if (!ctx || !pkt || !frame) {
    result.error = "libavcodec: no H.264 decoder";
  } else {
    ctx->thread_count = 1;
    ctx->err_recognition = AV_EF_EXPLODE;
    ctx->export_side_data |= AV_CODEC_EXPORT_DATA_VIDEO_ENC_PARAMS;
    if (avcodec_open2(ctx, codec, nullptr) < 0) result.error = "avcodec_open2 failed";
  }
  for (size_t i = 0; i < access_units.size() && result.error.empty(); ++i) {
    if (av_new_packet(pkt, static_cast<int>(access_units[i].size())) < 0) {
      result.error = "av_new_packet failed";
      break;
    }
    std::memcpy(pkt->data, access_units[i].data(), access_units[i].size());
    int r = avcodec_send_packet(ctx, pkt);
    av_packet_unref(pkt);
    if ((r < 0 || !drain()) && result.error.empty()) {
      result.error = "libavcodec failed on access unit " + std::to_string(i);
    }
  }
  if (result.error.empty() && (avcodec_send_packet(ctx, nullptr) < 0 || !drain()) &&
      result.error.empty()) {
    result.error = "libavcodec failed while draining";
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return result;
}

}  // namespace vedur_peers
