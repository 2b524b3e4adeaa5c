#include "h264_qp_probe.h"

#include "decode_loops.h"

extern "C" {
#include <libavutil/video_enc_params.h>
}

namespace vedur_peers {

QpProbeResult probe_h264_qp(const std::vector<std::vector<uint8_t>>& access_units) {
  QpProbeResult result;
  auto configure = [](AVCodecContext& ctx) {
    ctx.err_recognition = AV_EF_EXPLODE;
    ctx.export_side_data |= AV_CODEC_EXPORT_DATA_VIDEO_ENC_PARAMS;
  };
  result.error = detail::run_h264(access_units, configure, [&](const AVFrame& frame) -> std::string {
    const AVFrameSideData* sd = av_frame_get_side_data(&frame, AV_FRAME_DATA_VIDEO_ENC_PARAMS);
    if (!sd) return "libavcodec exported no quantisers";
    auto* par = reinterpret_cast<AVVideoEncParams*>(sd->data);
    PictureQp qp;
    if (par->nb_blocks > 0) qp.first_block_qp = par->qp + av_video_enc_params_block(par, 0)->delta_qp;
    double sum = 0;
    for (unsigned i = 0; i < par->nb_blocks; ++i) {
      sum += par->qp + av_video_enc_params_block(par, i)->delta_qp;
    }
    qp.mean_block_qp = par->nb_blocks ? sum / par->nb_blocks : par->qp;
    result.pictures.push_back(qp);
    return {};
  });
  return result;
}

}  // namespace vedur_peers
