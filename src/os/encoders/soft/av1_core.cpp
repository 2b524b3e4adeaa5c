#include "os/encoders/soft/av1_core.h"

#include <algorithm>
#include <array>
#include <vector>

#include <aom/aom_encoder.h>
#include <aom/aomcx.h>

#include "os/encoders/soft/planar.h"
#include "os/encoders/soft/references.h"

namespace vedur::os::encoders {

namespace {

constexpr uint32_t kTicksPerSecond = 90000;
constexpr uint32_t kMaxFps = 480;
// Reference slots: the base layer's short-term slot, the middle layer's slot and a long-term
// base-layer slot refreshed every kLongTermPeriod base-layer pictures.
constexpr uint32_t kSlotBase = 0, kSlotMiddle = 1, kSlotLongTerm = 2;
constexpr uint32_t kLongTermPeriod = 8;
constexpr uint32_t kHistory = 256;
// Temporal ids of the L1T3 cycle.
constexpr std::array<uint8_t, 4> kLayerCycle = {0, 2, 1, 2};
// Cumulative share of the target each layer set gets, in percent (layers 0, 0-1, 0-2).
constexpr std::array<uint32_t, 3> kLayerShare = {50, 67, 100};
// Reference names (LAST, GOLDEN) and the names left unused for slots only written.
constexpr int kLast = 0, kGolden = 3;
constexpr std::array<int, 5> kSpareNames = {1, 2, 4, 5, 6};

std::string aom_error(const char* call, aom_codec_ctx_t* ctx) {
  const char* detail = aom_codec_error_detail(ctx);
  return fmt::format("{}: {}{}{}", call, aom_codec_error(ctx), detail ? " - " : "",
                     detail ? detail : "");
}

Status check_rates(uint32_t bitrate_bps, uint32_t fps) {
  if (bitrate_bps < 1000) return Errf("AV1 core: bitrate {} bit/s below 1000", bitrate_bps);
  if (fps == 0 || fps > kMaxFps) return Errf("AV1 core: frame rate {} outside 1 to {}", fps, kMaxFps);
  return Ok();
}

}  // namespace

struct Av1Core::Impl {
  aom_codec_ctx_t ctx{};
  bool open = false;
  aom_codec_enc_cfg_t cfg{};
  aom_svc_params_t svc{};
  uint32_t layers = 1;
  uint64_t next_tick = 0;
  uint32_t duration = 0;
  uint64_t since_key = 0;       // pictures since the last key frame
  uint64_t base_since_key = 0;  // base-layer pictures since the last key frame
  PlanarConverter converter;
  PlanarPicture picture;
  ReferenceTracker refs{3, kHistory};

  ~Impl() {
    if (open) aom_codec_destroy(&ctx);
  }

  void set_rates(uint32_t bitrate_bps, uint32_t fps) {
    const uint32_t kbps = std::max<uint32_t>(1, bitrate_bps / 1000);
    cfg.rc_target_bitrate = kbps;
    duration = std::max<uint32_t>(1, kTicksPerSecond / fps);
    for (uint32_t l = 0; l < layers; ++l) {
      const uint32_t share = layers == 1 ? 100 : kLayerShare[l];
      svc.layer_target_bitrate[l] = int(std::max<uint64_t>(1, uint64_t(kbps) * share / 100));
    }
  }
};

Av1Core::Av1Core(std::unique_ptr<Impl> impl, const Av1Config& config)
    : impl_(std::move(impl)), config_(config) {}
Av1Core::~Av1Core() = default;

Result<std::unique_ptr<Av1Core>> Av1Core::create(const Av1Config& config) {
  if (auto ok = check_size("AV1 core", config.width, config.height, kLimits); !ok) {
    return tl::unexpected(ok.error());
  }
  if (auto ok = check_rates(config.bitrate_bps, config.fps); !ok) return tl::unexpected(ok.error());
  auto impl = std::make_unique<Impl>();
  aom_codec_iface_t* iface = aom_codec_av1_cx();
  if (aom_codec_enc_config_default(iface, &impl->cfg, AOM_USAGE_REALTIME) != AOM_CODEC_OK) {
    return Err("aom_codec_enc_config_default failed");
  }
  auto& cfg = impl->cfg;
  cfg.g_w = config.width;
  cfg.g_h = config.height;
  cfg.g_timebase = {1, int(kTicksPerSecond)};
  cfg.g_threads = std::clamp<uint32_t>(config.threads, 1, 64);
  cfg.g_lag_in_frames = 0;
  cfg.g_error_resilient = 0;
  cfg.g_profile = 0;  // main: 8 or 10 bits, 4:2:0
  cfg.g_bit_depth = config.ten_bit ? AOM_BITS_10 : AOM_BITS_8;
  cfg.g_input_bit_depth = config.ten_bit ? 10 : 8;
  cfg.rc_end_usage = AOM_CBR;
  cfg.rc_dropframe_thresh = 0;
  cfg.rc_resize_mode = 0;
  cfg.rc_superres_mode = AOM_SUPERRES_NONE;
  cfg.rc_min_quantizer = 0;
  cfg.rc_max_quantizer = 63;
  cfg.rc_undershoot_pct = 50;
  cfg.rc_overshoot_pct = 50;
  cfg.rc_buf_sz = 1000;
  cfg.rc_buf_initial_sz = 600;
  cfg.rc_buf_optimal_sz = 600;
  cfg.kf_mode = AOM_KF_DISABLED;
  cfg.kf_min_dist = 0;
  cfg.kf_max_dist = 0x7FFFFFFF;

  impl->layers = config.temporal_layers ? 3 : 1;
  auto& svc = impl->svc;
  svc.number_spatial_layers = 1;
  svc.number_temporal_layers = int(impl->layers);
  svc.scaling_factor_num[0] = 1;
  svc.scaling_factor_den[0] = 1;
  for (uint32_t l = 0; l < impl->layers; ++l) {
    svc.max_quantizers[l] = int(cfg.rc_max_quantizer);
    svc.min_quantizers[l] = int(cfg.rc_min_quantizer);
    svc.framerate_factor[l] = int(1u << (impl->layers - 1 - l));
  }
  impl->set_rates(config.bitrate_bps, config.fps);

  const aom_codec_flags_t flags = config.ten_bit ? AOM_CODEC_USE_HIGHBITDEPTH : 0;
  if (aom_codec_enc_init(&impl->ctx, iface, &cfg, flags) != AOM_CODEC_OK) {
    std::string err = aom_error("aom_codec_enc_init", &impl->ctx);
    return Err(std::move(err));
  }
  impl->open = true;
  auto* ctx = &impl->ctx;
  struct Control {
    int id;
    int value;
    const char* name;
  };
  const Control controls[] = {
      {AOME_SET_CPUUSED, 10, "AOME_SET_CPUUSED"},
      {AV1E_SET_AQ_MODE, 0, "AV1E_SET_AQ_MODE"},
      {AV1E_SET_DELTAQ_MODE, 0, "AV1E_SET_DELTAQ_MODE"},
      {AV1E_SET_ENABLE_TPL_MODEL, 0, "AV1E_SET_ENABLE_TPL_MODEL"},
      {AV1E_SET_ENABLE_REF_FRAME_MVS, 0, "AV1E_SET_ENABLE_REF_FRAME_MVS"},
      {AV1E_SET_ENABLE_GLOBAL_MOTION, 0, "AV1E_SET_ENABLE_GLOBAL_MOTION"},
      {AV1E_SET_ENABLE_WARPED_MOTION, 0, "AV1E_SET_ENABLE_WARPED_MOTION"},
      {AV1E_SET_ENABLE_OBMC, 0, "AV1E_SET_ENABLE_OBMC"},
  };
  for (const auto& c : controls) {
    if (aom_codec_control(ctx, c.id, c.value) != AOM_CODEC_OK) return Err(aom_error(c.name, ctx));
  }
  if (aom_codec_control(ctx, AV1E_SET_SVC_PARAMS, &svc) != AOM_CODEC_OK) {
    return Err(aom_error("AV1E_SET_SVC_PARAMS", ctx));
  }
  return std::unique_ptr<Av1Core>(new Av1Core(std::move(impl), config));
}

Status Av1Core::reconfigure(uint32_t bitrate_bps, uint32_t fps) {
  if (auto ok = check_rates(bitrate_bps, fps); !ok) return ok;
  auto& m = *impl_;
  m.set_rates(bitrate_bps, fps);
  if (aom_codec_enc_config_set(&m.ctx, &m.cfg) != AOM_CODEC_OK) {
    return Err(aom_error("aom_codec_enc_config_set", &m.ctx));
  }
  if (aom_codec_control(&m.ctx, AV1E_SET_SVC_PARAMS, &m.svc) != AOM_CODEC_OK) {
    return Err(aom_error("AV1E_SET_SVC_PARAMS", &m.ctx));
  }
  config_.bitrate_bps = bitrate_bps;
  config_.fps = fps;
  return Ok();
}

uint32_t Av1Core::invalidate(std::span<const uint64_t> pts) { return impl_->refs.invalidate(pts); }

Result<EncodedUnit> Av1Core::encode(const FrameView& frame, uint64_t pts, bool force_key) {
  auto& m = *impl_;
  if (frame.width != config_.width || frame.height != config_.height) {
    return Errf("AV1 core: input {}x{} differs from the session's {}x{}", frame.width,
                frame.height, config_.width, config_.height);
  }
  if (auto ok = m.converter.convert(frame, config_.ten_bit, m.picture); !ok) {
    return Errf("AV1 core: {}", ok.error());
  }

  // This picture's layer and references.
  bool key = force_key || !m.refs.started();
  uint8_t layer = 0;
  std::vector<uint32_t> reads;
  uint32_t writes = 0;
  if (!key) {
    layer = m.layers == 3 ? kLayerCycle[m.since_key % 4] : 0;
    std::array<uint32_t, 3> wanted = {kSlotBase, kSlotLongTerm, kSlotLongTerm};
    if (layer == 2 && m.since_key % 4 == 3) wanted = {kSlotMiddle, kSlotBase, kSlotLongTerm};
    for (uint32_t s : wanted) {
      if (m.refs.usable(s, layer) && std::find(reads.begin(), reads.end(), s) == reads.end()) {
        reads.push_back(s);
      }
    }
    if (layer == 0) {
      writes = 1u << kSlotBase;
      if (m.base_since_key % kLongTermPeriod == 0) writes |= 1u << kSlotLongTerm;
    } else if (layer == 1) {
      writes = 1u << kSlotMiddle;
    }
    if (reads.empty()) key = true;  // nothing valid left to predict from
  }
  if (key) {
    layer = 0;
    reads.clear();
  }

  aom_svc_layer_id_t layer_id{};
  layer_id.temporal_layer_id = layer;
  if (aom_codec_control(&m.ctx, AV1E_SET_SVC_LAYER_ID, &layer_id) != AOM_CODEC_OK) {
    return Err(aom_error("AV1E_SET_SVC_LAYER_ID", &m.ctx));
  }
  aom_svc_ref_frame_config_t refs{};
  if (key) {
    for (int& r : refs.refresh) r = 1;
  } else {
    // Only slots the receiver holds intact are read. libaom refreshes a slot only when some
    // reference name maps to it, so each slot written but not read gets an unused name.
    for (int& idx : refs.ref_idx) idx = int(reads[0]);
    refs.reference[kLast] = 1;
    if (reads.size() > 1) {
      refs.ref_idx[kGolden] = int(reads[1]);
      refs.reference[kGolden] = 1;
    }
    size_t spare = 0;
    for (uint32_t s = 0; s < 8; ++s) {
      if (!((writes >> s) & 1)) continue;
      refs.refresh[s] = 1;
      if (std::find(reads.begin(), reads.end(), s) == reads.end() && spare < kSpareNames.size()) {
        refs.ref_idx[kSpareNames[spare++]] = int(s);
      }
    }
  }
  if (aom_codec_control(&m.ctx, AV1E_SET_SVC_REF_FRAME_CONFIG, &refs) != AOM_CODEC_OK) {
    return Err(aom_error("AV1E_SET_SVC_REF_FRAME_CONFIG", &m.ctx));
  }

  aom_image_t img;
  const aom_img_fmt_t fmt = config_.ten_bit ? AOM_IMG_FMT_I42016 : AOM_IMG_FMT_I420;
  if (!aom_img_wrap(&img, fmt, m.picture.width, m.picture.height, 1, m.picture.planes[0].data())) {
    return Err("aom_img_wrap failed");
  }
  for (int p = 0; p < 3; ++p) {
    img.planes[p] = m.picture.planes[size_t(p)].data();
    img.stride[p] = int(m.picture.strides[size_t(p)]);
  }
  img.bit_depth = config_.ten_bit ? 10 : 8;
  img.range = AOM_CR_STUDIO_RANGE;
  img.mc = AOM_CICP_MC_BT_709;
  img.cp = AOM_CICP_CP_BT_709;
  img.tc = AOM_CICP_TC_BT_709;

  // While a slot holds a lost picture, pictures carry every slot's order hint (error-resilient
  // mode), so a receiver without that picture still parses them the way they were written.
  aom_enc_frame_flags_t flags = 0;
  if (key) {
    flags = AOM_EFLAG_FORCE_KF;
  } else if (!m.refs.all_intact()) {
    flags = AOM_EFLAG_ERROR_RESILIENT;
  }
  if (aom_codec_encode(&m.ctx, &img, aom_codec_pts_t(m.next_tick), m.duration, flags) !=
      AOM_CODEC_OK) {
    return Err(aom_error("aom_codec_encode", &m.ctx));
  }
  m.next_tick += m.duration;

  EncodedUnit unit;
  unit.pts = pts;
  unit.temporal_id = layer;
  bool libaom_key = false;
  aom_codec_iter_t iter = nullptr;
  while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(&m.ctx, &iter)) {
    if (pkt->kind != AOM_CODEC_CX_FRAME_PKT) continue;
    const auto* bytes = static_cast<const uint8_t*>(pkt->data.frame.buf);
    unit.data.insert(unit.data.end(), bytes, bytes + pkt->data.frame.sz);
    libaom_key = libaom_key || (pkt->data.frame.flags & AOM_FRAME_IS_KEY);
  }
  if (unit.data.empty()) return Err("aom_codec_encode produced no temporal unit");
  unit.keyframe = libaom_key;
  int q = 0;
  if (aom_codec_control(&m.ctx, AOME_GET_LAST_QUANTIZER, &q) == AOM_CODEC_OK && q >= 0) {
    unit.qp = uint32_t(q);
  }

  if (unit.keyframe) {
    m.refs.key(pts);
    m.since_key = 1;
    m.base_since_key = 1;
  } else {
    m.refs.inter(pts, layer, reads, writes);
    ++m.since_key;
    if (layer == 0) ++m.base_since_key;
  }
  return unit;
}

}  // namespace vedur::os::encoders
