#include "capture/encode/encoder_stats.h"

namespace vedur::capture::encode {

const char* stats_backend_name(uint32_t code) {
  switch (code) {
    case kStatsBackendNvenc: return "NVENC";
    case kStatsBackendMf: return "MF";
    case kStatsBackendAmf: return "AMF";
    default: return "none";
  }
}

EncoderStats& encoder_stats() {
  static EncoderStats stats;
  return stats;
}

void reset_encoder_stats() {
  auto& s = encoder_stats();
  s.backend.store(kStatsBackendNone, std::memory_order_relaxed);
  s.rc_mode.store(0, std::memory_order_relaxed);
  s.rc_peak_bps.store(0, std::memory_order_relaxed);
  s.rc_vbv_bits.store(0, std::memory_order_relaxed);
  s.rc_min_qp.store(0, std::memory_order_relaxed);
  s.rc_gop_frames.store(0, std::memory_order_relaxed);
  s.sim_rung.store(kStatsBackendNone, std::memory_order_relaxed);
  s.encoder_name.set(std::nullopt);
}

}  // namespace vedur::capture::encode
