#include "capture/encode/sim_rungs.h"

#include <algorithm>
#include <utility>

#include "capture/encode/encoder_stats.h"
#include "core/log.h"
#include "core/math.h"

namespace vedur::capture::encode {

namespace {

constexpr const char* kSimRungsLog = "app_lib::capture::encode::sim_rungs";

}  // namespace

RungSize rung_size(uint32_t target_lines, uint32_t source_width, uint32_t source_height) {
  RungSize size;
  size.height = std::min(target_lines, source_height) & ~1u;
  // 64-bit intermediate: height × width passes 32 bits for wide sources. The quotient is at
  // most the source width, since the height is at most the source height.
  if (source_height != 0) {
    size.width = static_cast<uint32_t>(uint64_t{size.height} * source_width / source_height) & ~1u;
  }
  if (size.width == 0) size.width = 2;
  return size;
}

uint32_t rung_frame_rate(uint32_t share_fps) { return share_fps >= 60 ? share_fps >> 1 : share_fps; }

std::optional<SimRung> create_rung_encoder(std::optional<uint32_t> ssrc, std::string label, uint8_t layer,
                                           uint32_t target_lines, uint32_t bitrate_kbps, bool frame_phase,
                                           BackendKind main_backend, const platform::D3dDevice& device,
                                           uint32_t input_width, uint32_t input_height, uint32_t fps,
                                           bool is_h264, bool h264_baseline, core::Clock& clock) {
  if (!ssrc) return std::nullopt;
  const RungSize size = rung_size(target_lines, input_width, input_height);
  const uint32_t rung_fps = rung_frame_rate(fps);

  auto converter = platform::GpuConverter::create(device, input_width, input_height, size.width,
                                                  size.height, rung_fps, false);
  if (!converter) {
    LOG_WARN(kSimRungsLog, "[NativeCapture] Simulcast {} rung converter failed — rung disabled: {}", label,
             converter.error().text());
    return std::nullopt;
  }

  const uint32_t bitrate = core::sat_cast<uint32_t>(uint64_t{bitrate_kbps} * 1000);
  // The rung's encoder is fed the converter's 8-bit output, never the captured picture, so it
  // is created as for a converted source (no BGRA input slots, even when the rung has the
  // input's size): the source size given here is one no encode size can equal.
  auto encoder = create_video_encoder(is_h264, size.width, size.height, rung_fps, bitrate, device, false,
                                      main_backend, false, h264_baseline, 0, 0, false, clock);
  if (!encoder) {
    LOG_WARN(kSimRungsLog, "[NativeCapture] Simulcast {} rung encoder failed — rung disabled: {}", label,
             encoder.error());
    return std::nullopt;
  }
  const BackendKind rung_backend = encoder->kind();
  if (rung_backend != main_backend) {
    encoder = Err("");  // drops the encoder before the warning, as a rung that never was
    LOG_WARN(kSimRungsLog, "[NativeCapture] Simulcast {} rung fell back to {} under a {} primary; rung disabled", label,
             backend_kind_name(rung_backend), backend_kind_name(main_backend));
    return std::nullopt;
  }

  LOG_INFO(kSimRungsLog, "[NativeCapture] Simulcast {} rung: {}x{}@{} {} kbps, ssrc {}, backend {}", label, size.width,
           size.height, rung_fps, bitrate_kbps, *ssrc, backend_kind_name(rung_backend));
  return SimRung{
      .encoder = std::move(*encoder),
      .converter = std::move(*converter),
      .keyframe_budget = keyframe_budget_new(clock),
      .in_flight_captures = {},
      .label = std::move(label),
      .ssrc = *ssrc,
      .width = size.width,
      .height = size.height,
      .bitrate = bitrate,
      .frame_phase = frame_phase,
      .half_rate = fps >= 60,
      .encode_this_frame = false,
      .layer = layer,
  };
}

std::vector<SimRung> build_sim_rungs(std::optional<uint32_t> low_ssrc, std::optional<uint32_t> mid_ssrc,
                                     BackendKind main_backend, const platform::D3dDevice& device,
                                     uint32_t input_width, uint32_t input_height, uint32_t fps,
                                     bool is_h264, bool h264_baseline, core::Clock& clock) {
  std::vector<SimRung> rungs;
  if (auto low = create_rung_encoder(low_ssrc, "low", 1, 540, 800, false, main_backend, device, input_width,
                                     input_height, fps, is_h264, h264_baseline, clock)) {
    rungs.push_back(std::move(*low));
  }
  if (auto mid = create_rung_encoder(mid_ssrc, "mid", 2, 720, 2500, true, main_backend, device, input_width,
                                     input_height, fps, is_h264, h264_baseline, clock)) {
    rungs.push_back(std::move(*mid));
  }
  encoder_stats().sim_rung.store(rungs.empty() ? kStatsBackendNone : backend_stats_code(rungs.front().encoder.kind()),
                                 std::memory_order_relaxed);
  return rungs;
}

}  // namespace vedur::capture::encode
