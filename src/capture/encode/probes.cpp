#include "capture/encode/probes.h"

#include "capture/encode/amf/av1.h"
#include "capture/encode/nvenc/nvenc.h"
#include "core/log.h"
#include "core/once_value.h"
#include "os/com/com.h"

namespace vedur::capture::encode {

namespace {

constexpr const char* kProbesLog = "app_lib::capture::commands";

core::OnceValue<std::string_view>& best_codec_cache() {
  static auto* cache = new core::OnceValue<std::string_view>();
  return *cache;
}

core::OnceValue<TemporalSvcProbe>& temporal_svc_cache() {
  static auto* cache = new core::OnceValue<TemporalSvcProbe>();
  return *cache;
}

Result<NvencSession> open_probe_session(const platform::D3dDevice& device, bool temporal_svc) {
  return open_nvenc_session(/*is_h264=*/false, kProbeWidth, kProbeHeight, kProbeFps, kProbeBps, device,
                            /*ten_bit=*/false, temporal_svc, /*h264_baseline=*/false, /*bgra_input=*/false);
}

}  // namespace

std::string_view detect_best_hw_codec() {
  // The probe's thread may already be in an apartment; either way the probe goes on.
  (void)os::com::co_initialize_ex(nullptr, os::com::Concurrency::Multithreaded);
  std::string_view codec = kCodecH264;
  {
    auto device = platform::create_d3d_device();
    if (!device) return kCodecH264;
    codec = probe_nvenc_av1(*device) ? kCodecAv1 : kCodecH264;
  }  // the device is released here
  LOG_INFO(kProbesLog, "[NativeCapture] Detected best hardware codec: {} (cached)", codec);
  return codec;
}

std::string_view best_hw_codec() { return best_codec_cache().get_or_init(detect_best_hw_codec); }

bool probe_nvenc_av1(const platform::D3dDevice& device) {
  auto session = open_probe_session(device, /*temporal_svc=*/false);
  if (!session) {
    LOG_INFO(kProbesLog, "[NativeCapture] AV1 pick: NVENC AV1 unavailable ({}) \u2014 sharing H264", session.error());
    return false;
  }
  close_nvenc_session(*session);
  return true;
}

TemporalSvcProbe probe_temporal_svc() {
  auto device = platform::create_d3d_device();
  if (!device) {
    LOG_INFO(kProbesLog, "[NativeCapture] Temporal-SVC probe: no D3D11 device ({})", device.error().text());
    return TemporalSvcProbe::Unknown;
  }
  return probe_nvenc_temporal_svc(*device) ? TemporalSvcProbe::Yes : TemporalSvcProbe::No;
}

TemporalSvcProbe temporal_svc_probe_result() { return temporal_svc_cache().get_or_init(probe_temporal_svc); }

bool probe_nvenc_temporal_svc(const platform::D3dDevice& device) {
  auto session = open_probe_session(device, /*temporal_svc=*/true);
  if (!session) {
    LOG_INFO(kProbesLog, "[NativeCapture] Temporal-SVC probe: NVENC AV1 unavailable ({})", session.error());
    return false;
  }
  // A query that fails counts as 0.
  const auto [support_ok, support] = query_nvenc_caps(*session, VNV_CAPS_SUPPORT_TEMPORAL_SVC);
  const auto [layers_ok, layers] = query_nvenc_caps(*session, VNV_CAPS_NUM_MAX_TEMPORAL_LAYERS);
  const int32_t support_value = support_ok ? support : 0;
  const int32_t max_layers = layers_ok ? layers : 0;
  const bool l1t3 = support_value == 1 && max_layers >= 3;
  LOG_INFO(kProbesLog, "[NativeCapture] Temporal-SVC probe: NVENC AV1 support={} max_layers={} \u2192 {}", support_value,
           max_layers, l1t3 ? "L1T3 active" : "single-layer");
  close_nvenc_session(*session);
  return l1t3;
}

std::string_view pick_video_codec_task(bool share) {
  const std::string_view best = best_hw_codec();
  if (share && best == kCodecH264 && pick_av1_encoder().kind == AmfPickOutcome::Kind::Proved) return kCodecAv1;
  return best;
}

bool probe_codec_flag_task() {
  switch (temporal_svc_probe_result()) {
    case TemporalSvcProbe::Yes: return true;
    case TemporalSvcProbe::Unknown: return false;
    case TemporalSvcProbe::No: {
      const auto pick = amf_pick_outcome();
      return pick && pick->kind == AmfPickOutcome::Kind::Proved;
    }
  }
  return false;
}

void reset_hw_probes_for_tests() {
  best_codec_cache().reset_for_tests();
  temporal_svc_cache().reset_for_tests();
}

}  // namespace vedur::capture::encode
