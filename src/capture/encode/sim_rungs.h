#pragma once
// The simulcast rungs of an H.264 share: up to two lower-resolution copies of the picture (a
// low rung of 540 lines at 800 kbit/s and a mid rung of 720 lines at 2500 kbit/s), each with its
// own GPU converter from the main encoder's converted input to its size, its own encoder on the main
// encoder's backend and its own keyframe budget. Built once at set-up and again when the main
// encoder or the size changes; no failure of a rung fails the share (it is logged and left
// out), and a rung never adds to the passed-over list.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "capture/encode/encoder.h"
#include "capture/encode/keyframe_budget.h"
#include "capture/encode/pending_inputs.h"
#include "capture/platform/device.h"
#include "core/clock.h"

namespace vedur::capture::encode {

struct SimRung {
  EncoderBackend encoder;
  platform::GpuConverter converter;  // encode size to the rung size, 8-bit output
  KeyframeBudget keyframe_budget;
  // Capture instants of pictures submitted to this rung and not yet matched to an output.
  PendingInputTimes<core::Instant> in_flight_captures;
  std::string label;  // "low" or "mid"
  uint32_t ssrc = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bitrate = 0;  // bits per second
  // With half rate the two rungs encode on alternate frames; the phase flips every frame.
  bool frame_phase = false;
  bool half_rate = false;  // the share runs at 60 fps or more
  bool encode_this_frame = false;
  uint8_t layer = 0;  // 1 low, 2 mid
};

struct RungSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const RungSize&) const = default;
};

// The encode size of a rung of `target_lines` for a source picture: the height capped at the
// source height, the width keeping the source's aspect, both rounded down to even (a width of
// 0 becomes 2). Exact for every 32-bit source size.
RungSize rung_size(uint32_t target_lines, uint32_t source_width, uint32_t source_height);

// Half the share's frame rate at 60 fps or more, else the share's rate.
uint32_t rung_frame_rate(uint32_t share_fps);

// One rung, or nothing (no SSRC, or a failure that was logged). The rung converts the main
// encoder's converted input, so `input_width` x `input_height` is the share's encode size (not
// the captured size); the rung's size follows it. `clock` runs the encoder's waits and dates the
// rung's keyframe budget.
std::optional<SimRung> create_rung_encoder(std::optional<uint32_t> ssrc, std::string label, uint8_t layer,
                                           uint32_t target_lines, uint32_t bitrate_kbps, bool frame_phase,
                                           BackendKind main_backend, const platform::D3dDevice& device,
                                           uint32_t input_width, uint32_t input_height, uint32_t fps,
                                           bool is_h264, bool h264_baseline,
                                           core::Clock& clock = core::system_clock());

// The rungs that could be built, low before mid, each tried on its own, for an encode size of
// `input_width` x `input_height` (see create_rung_encoder). Sets the statistics
// field `sim_rung` to the first rung's backend code, or none.
std::vector<SimRung> build_sim_rungs(std::optional<uint32_t> low_ssrc, std::optional<uint32_t> mid_ssrc,
                                     BackendKind main_backend, const platform::D3dDevice& device,
                                     uint32_t input_width, uint32_t input_height, uint32_t fps,
                                     bool is_h264, bool h264_baseline,
                                     core::Clock& clock = core::system_clock());

}  // namespace vedur::capture::encode
