#pragma once
// The hardware probes behind the codec choice: which codec shares go out in ("av1" or "h264"),
// and whether the encoder runs AV1 with three temporal layers (L1T3). Each probe runs at most
// once per process, on the first command that needs it, on a D3D11 device of its own with a
// throw-away NVENC session; its result is kept for the life of the process (a new driver or GPU
// is seen after a restart). The probes never touch a share's device or encoder.
//
// The two command bodies (`pick_video_codec_task`, `probe_codec_flag_task`) block: they run on
// the async runtime's blocking pool.

#include <cstdint>
#include <string_view>

#include "capture/platform/device.h"

namespace vedur::capture::encode {

inline constexpr std::string_view kCodecAv1 = "av1";
inline constexpr std::string_view kCodecH264 = "h264";

// What the temporal-SVC probe found; unknown when no D3D11 device could be created.
enum class TemporalSvcProbe : uint8_t { Unknown, Yes, No };

// The NVENC probe sessions: AV1, 256 x 144 at 30 fps and 500,000 bit/s, 8-bit, NV12 input.
inline constexpr uint32_t kProbeWidth = 256, kProbeHeight = 144, kProbeFps = 30, kProbeBps = 500'000;

// Probes now: "av1" when an NVENC AV1 session opens on a new device, else "h264" (also when no
// device could be created, which is not logged). Logs the answer.
std::string_view detect_best_hw_codec();
// The best hardware codec: detect_best_hw_codec's answer from the first call on.
std::string_view best_hw_codec();
// Whether an NVENC AV1 session opens on `device`; the session is closed at once.
bool probe_nvenc_av1(const platform::D3dDevice& device);

// Probes now: yes or no from probe_nvenc_temporal_svc on a new device, unknown without one.
TemporalSvcProbe probe_temporal_svc();
// The temporal-SVC result: probe_temporal_svc's answer from the first call on.
TemporalSvcProbe temporal_svc_probe_result();
// Whether NVENC AV1 runs L1T3 on `device`: an L1T3 session opens and reports temporal SVC
// support with at least three layers.
bool probe_nvenc_temporal_svc(const platform::D3dDevice& device);

// The codec to answer for a share flag: the best hardware codec, or "av1" in place of "h264"
// for a share when the AMF AV1 pick probe (run here if it has not run) proves L1T3.
std::string_view pick_video_codec_task(bool share);
// Whether shares can carry L1T3: the temporal-SVC result, or for "no" whether the AMF AV1 pick
// has already proved L1T3 (this never starts the pick).
bool probe_codec_flag_task();

// For tests, which change the simulated machine: forgets both cached results, so that the next
// calls probe again. The program never calls it.
void reset_hw_probes_for_tests();

}  // namespace vedur::capture::encode
