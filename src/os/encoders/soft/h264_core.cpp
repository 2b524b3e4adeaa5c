#include "os/encoders/soft/h264_core.h"

#include <algorithm>
#include <array>

#include <wels/codec_api.h>

#include "os/encoders/soft/h264_slice_qp.h"
#include "os/encoders/soft/planar.h"
#include "os/encoders/soft/references.h"

namespace vedur::os::encoders {

namespace {

constexpr uint32_t kH264MaxFps = 480;
constexpr uint32_t kH264History = 256;
constexpr uint32_t kSlot = 0;

Status check_h264_rates(uint32_t bitrate_bps, uint32_t fps) {
  if (bitrate_bps < 1000) return Errf("H.264 core: bitrate {} bit/s below 1000", bitrate_bps);
  if (fps == 0 || fps > kH264MaxFps) {
    return Errf("H.264 core: frame rate {} outside 1 to {}", fps, kH264MaxFps);
  }
  return Ok();
}

int clamp_bitrate(uint32_t bps) { return int(std::min<uint32_t>(bps, 0x7FFFFFFF)); }

}  // namespace

struct H264Core::Impl {
  ISVCEncoder* encoder = nullptr;
  PlanarConverter converter;
  PlanarPicture picture;
  ReferenceTracker refs{1, kH264History};
  H264SliceQpReader qp_reader;
  double ms = 0;
  double frame_ms = 0;

  ~Impl() {
    if (encoder) {
      encoder->Uninitialize();
      WelsDestroySVCEncoder(encoder);
    }
  }
};

H264Core::H264Core(std::unique_ptr<Impl> impl, const H264Config& config)
    : impl_(std::move(impl)), config_(config) {}
H264Core::~H264Core() = default;

Result<std::unique_ptr<H264Core>> H264Core::create(const H264Config& config) {
  if (auto ok = check_size("H.264 core", config.width, config.height, kLimits); !ok) {
    return tl::unexpected(ok.error());
  }
  if (auto ok = check_h264_rates(config.bitrate_bps, config.fps); !ok) return tl::unexpected(ok.error());
  auto impl = std::make_unique<Impl>();
  if (WelsCreateSVCEncoder(&impl->encoder) != 0 || !impl->encoder) {
    impl->encoder = nullptr;
    return Err("WelsCreateSVCEncoder failed");
  }
  int quiet = WELS_LOG_QUIET;
  impl->encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt p;
  impl->encoder->GetDefaultParams(&p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = int(config.width);
  p.iPicHeight = int(config.height);
  p.iTargetBitrate = clamp_bitrate(config.bitrate_bps);
  p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = float(config.fps);
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  p.uiIntraPeriod = 0;  // IDR pictures only on request
  p.iNumRefFrame = 1;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bPrefixNalAddingCtrl = false;
  p.bEnableSSEI = false;
  p.bEnableFrameSkip = false;
  p.bEnableLongTermReference = false;
  p.bEnableDenoise = false;
  p.bEnableSceneChangeDetect = false;
  p.bEnableBackgroundDetection = false;
  p.bEnableAdaptiveQuant = false;
  p.iMultipleThreadIdc = int(std::clamp<uint32_t>(config.threads, 1, 16));
  p.iEntropyCodingModeFlag = config.baseline ? 0 : 1;
  p.iComplexityMode = LOW_COMPLEXITY;
  auto& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = p.iPicWidth;
  layer.iVideoHeight = p.iPicHeight;
  layer.fFrameRate = p.fMaxFrameRate;
  layer.iSpatialBitrate = p.iTargetBitrate;
  layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  layer.uiProfileIdc = config.baseline ? PRO_BASELINE : PRO_MAIN;
  layer.uiLevelIdc = LEVEL_UNKNOWN;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  if (int rv = impl->encoder->InitializeExt(&p); rv != cmResultSuccess) {
    return Errf("ISVCEncoder::InitializeExt failed ({})", rv);
  }
  int format = videoFormatI420;
  if (int rv = impl->encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rv != cmResultSuccess) {
    return Errf("ISVCEncoder::SetOption(DATAFORMAT) failed ({})", rv);
  }
  impl->frame_ms = 1000.0 / config.fps;
  return std::unique_ptr<H264Core>(new H264Core(std::move(impl), config));
}

Status H264Core::reconfigure(uint32_t bitrate_bps, uint32_t fps) {
  if (auto ok = check_h264_rates(bitrate_bps, fps); !ok) return ok;
  auto* enc = impl_->encoder;
  SBitrateInfo rate{SPATIAL_LAYER_ALL, clamp_bitrate(bitrate_bps)};
  if (int rv = enc->SetOption(ENCODER_OPTION_BITRATE, &rate); rv != cmResultSuccess) {
    return Errf("ISVCEncoder::SetOption(BITRATE) failed ({})", rv);
  }
  float rate_fps = float(fps);
  if (int rv = enc->SetOption(ENCODER_OPTION_FRAME_RATE, &rate_fps); rv != cmResultSuccess) {
    return Errf("ISVCEncoder::SetOption(FRAME_RATE) failed ({})", rv);
  }
  impl_->frame_ms = 1000.0 / fps;
  config_.bitrate_bps = bitrate_bps;
  config_.fps = fps;
  return Ok();
}

uint32_t H264Core::invalidate(std::span<const uint64_t> pts) { return impl_->refs.invalidate(pts); }

Result<EncodedUnit> H264Core::encode(const FrameView& frame, uint64_t pts, bool force_idr) {
  auto& m = *impl_;
  if (frame.width != config_.width || frame.height != config_.height) {
    return Errf("H.264 core: input {}x{} differs from the session's {}x{}", frame.width,
                frame.height, config_.width, config_.height);
  }
  if (auto ok = m.converter.convert(frame, false, m.picture); !ok) {
    return Errf("H.264 core: {}", ok.error());
  }
  const bool idr = force_idr || !m.refs.usable(kSlot, 0);
  if (idr && m.encoder->ForceIntraFrame(true) != cmResultSuccess) {
    return Err("ISVCEncoder::ForceIntraFrame failed");
  }
  SSourcePicture src{};
  src.iColorFormat = videoFormatI420;
  src.iPicWidth = int(m.picture.width);
  src.iPicHeight = int(m.picture.height);
  for (int i = 0; i < 3; ++i) {
    src.iStride[i] = int(m.picture.strides[size_t(i)]);
    src.pData[i] = m.picture.planes[size_t(i)].data();
  }
  src.uiTimeStamp = static_cast<long long>(m.ms);
  m.ms += m.frame_ms;

  SFrameBSInfo info{};
  if (int rv = m.encoder->EncodeFrame(&src, &info); rv != cmResultSuccess) {
    return Errf("ISVCEncoder::EncodeFrame failed ({})", rv);
  }
  if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) {
    return Err("ISVCEncoder::EncodeFrame produced no access unit");
  }
  EncodedUnit unit;
  unit.pts = pts;
  unit.keyframe = info.eFrameType == videoFrameTypeIDR;
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    size_t size = 0;
    for (int n = 0; n < layer.iNalCount; ++n) size += size_t(layer.pNalLengthInByte[n]);
    unit.data.insert(unit.data.end(), layer.pBsBuf, layer.pBsBuf + size);
  }
  if (unit.data.empty()) return Err("ISVCEncoder::EncodeFrame produced no access unit");
  // openh264 reports no per-picture QP; the slice headers carry the QP each slice starts from
  // (its rate control may move it macroblock by macroblock; those moves are not averaged).
  if (auto qp = m.qp_reader.read(unit.data)) unit.qp = *qp;
  if (unit.keyframe) {
    m.refs.key(pts);
  } else {
    const std::array<uint32_t, 1> reads{kSlot};
    m.refs.inter(pts, 0, reads, 1u << kSlot);
  }
  return unit;
}

}  // namespace vedur::os::encoders
