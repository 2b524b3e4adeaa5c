#pragma once
// The process-wide figures the encoders write for the capture statistics: which backend the
// share's main encoder runs on, its name, its rate-control figures and the backend of the
// first simulcast rung. Writers store plain values; the statistics snapshot reads them from
// any thread.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/slot.h"

namespace vedur::capture::encode {

// Backend codes of `backend` and `sim_rung`.
inline constexpr uint32_t kStatsBackendNone = 0;
inline constexpr uint32_t kStatsBackendNvenc = 1;
inline constexpr uint32_t kStatsBackendMf = 2;
inline constexpr uint32_t kStatsBackendAmf = 3;

// "none", "NVENC", "MF", "AMF"; "none" for any other code.
const char* stats_backend_name(uint32_t code);

struct EncoderStats {
  std::atomic<uint32_t> backend{kStatsBackendNone};
  std::atomic<uint32_t> rc_mode{0};  // RateControlKind index
  std::atomic<uint32_t> rc_peak_bps{0};
  std::atomic<uint32_t> rc_vbv_bits{0};
  std::atomic<uint32_t> rc_min_qp{0};
  std::atomic<uint32_t> rc_gop_frames{0};
  std::atomic<uint32_t> sim_rung{kStatsBackendNone};
  // The encoder's own name, when it has one; its own mutex, held only to swap the text.
  core::Slot<std::optional<std::string>> encoder_name;
};

// The one record of the process.
EncoderStats& encoder_stats();

// Every figure back to its start value (no backend, no name, zeros).
void reset_encoder_stats();

}  // namespace vedur::capture::encode
