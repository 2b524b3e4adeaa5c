#pragma once
// The Media Foundation backend: a hardware encoder transform from the system's list, fed with
// the capture device's NV12 textures through a DXGI device manager, synchronous or
// asynchronous. Creation tries every listed transform in turn; the encoder then encodes the
// texture it is given, hands back what the transform produced, takes keyframe requests and
// bitrate updates, and shuts the transform down when it is dropped.
//
// Everything runs on the thread that owns the encoder. Every wait is bounded and measured on
// the clock given at creation: a transform that never asks for input fails the creation or
// the frame instead of holding the thread.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/encode/rate_control_kind.h"
#include "capture/platform/device.h"
#include "capture/wire/encoded_packet.h"
#include "core/clock.h"
#include "core/result.h"
#include "os/media_foundation/mf.h"

namespace vedur::capture::encode {

// The bounds of this backend's waits and loops.
inline constexpr core::Duration kMfFirstInputWait = core::seconds(2);
inline constexpr core::Duration kMfNeedInputWait = core::milliseconds(500);
inline constexpr uint32_t kMfSyncOutputPasses = 64;
inline constexpr uint32_t kMfShutdownEventPolls = 100;
inline constexpr uint32_t kMfMinOutputBuffer = 1u << 20;

// What creation asks of the transform, from its inputs.
struct MfRatePlan {
  uint32_t peak_bps = 0;        // target + min(target / 2, 2 000 000), saturating
  uint32_t buffer_bytes = 0;    // target / 80
  uint32_t vbv_bits = 0;        // buffer_bytes * 8, saturating
  uint32_t min_qp = 0;          // 17 for H.264, 0 for AV1
  uint32_t gop = 0;             // fps * 600, saturating
  uint32_t refused_gop = 0;     // fps * 8, saturating: the GOP and net period after a refusal
  uint32_t profile = 0;         // 66 Baseline or 100 High (H.264)
};
MfRatePlan mf_rate_plan(bool is_h264, uint32_t fps, uint32_t target_bps, bool baseline);

// The rate-control kind of a codec-API rate-control mode.
RateControlKind mf_rate_control_kind(uint32_t mode);

// A sample's time and duration in 100-ns units for the n-th submitted picture.
struct MfSampleTime {
  int64_t time = 0;
  int64_t duration = 0;
};
MfSampleTime mf_sample_time(uint64_t frame_counter, uint32_t fps);

// The codec-API values read back at creation, for the statistics.
struct MfReadback {
  uint32_t peak_bps = 0;
  uint32_t vbv_bits = 0;
  uint32_t min_qp = 0;
  uint32_t gop = 0;
  RateControlKind kind = RateControlKind::Unread;
  bool operator==(const MfReadback&) const = default;
};

class MfEncoder {
 public:
  MfEncoder(MfEncoder&& other) noexcept;
  MfEncoder& operator=(MfEncoder&& other) noexcept;
  MfEncoder(const MfEncoder&) = delete;
  MfEncoder& operator=(const MfEncoder&) = delete;
  // Shuts the transform down (shutdown_mf_encoder).
  ~MfEncoder();

  os::com::Ptr<os::mf::Transform> transform;
  // Present for an asynchronous transform.
  os::com::Ptr<os::mf::MediaEventGenerator> event_generator;
  os::com::Ptr<os::mf::Activate> activation;
  os::com::Ptr<os::mf::DxgiDeviceManager> device_manager;
  // The friendly name and " (async)" or " (sync)"; none when the transform has no name.
  std::optional<std::string> name;
  bool output_alloc = true;
  uint32_t output_buffer_size = kMfMinOutputBuffer;
  os::com::Ptr<os::mf::Sample> cached_output_sample;
  // When set, the share forces a keyframe every that many pictures (fps * 8).
  std::optional<uint32_t> keyframe_net_period;
  uint64_t frame_counter = 0;
  uint32_t fps = 1;
  MfReadback readback;
  bool keyframe_pending = false;
  bool force_keyframe_warned = false;
  // The mean bitrate in effect: the creation's target, then each accepted update.
  uint32_t target_bps = 0;
  // Packets taken out of the transform by a call that then failed; the next successful
  // encode or drain hands them on first.
  std::vector<wire::EncodedPacket> pending_packets;
  core::Clock* clock = nullptr;

 private:
  friend Result<MfEncoder> create_mf_encoder(bool, uint32_t, uint32_t, uint32_t, uint32_t,
                                             const platform::D3dDevice&, bool, core::Clock&);
  friend void swap(MfEncoder& a, MfEncoder& b) noexcept;
  MfEncoder() = default;
};

// Creates the encoder on the first listed hardware transform that takes every required
// setting, or answers the last transform's error ("No hardware MFT encoders found" when the
// system lists none). fps is at least 1.
Result<MfEncoder> create_mf_encoder(bool is_h264, uint32_t width, uint32_t height, uint32_t fps,
                                    uint32_t target_bps, const platform::D3dDevice& device,
                                    bool baseline, core::Clock& clock = core::system_clock());

// Encodes `texture` (NV12, width x height, on the capture device) and answers the packets
// pending from an earlier failed call and those the transform produced now. The packets carry
// timestamp 0, QP 0, layer 0 and the keyframe flag read from their bytes. An error ends the
// frame; packets already taken out of the transform are kept as pending, never dropped.
Result<std::vector<wire::EncodedPacket>> encode_mf_frame(MfEncoder& encoder,
                                                        const os::gpu::Ref<os::gpu::Texture2D>& texture,
                                                        uint32_t width, uint32_t height, bool is_h264);

// Asks for a keyframe: the next sample carries the IDR picture type and the transform is told
// through its codec API; a refusal is logged once per encoder.
void force_mf_keyframe(MfEncoder& encoder);

// Takes what an asynchronous transform has finished, without waiting; appends to `outputs`
// (a synchronous transform has nothing here). On an error, what was taken stays in `outputs`.
Status pull_mf_output(MfEncoder& encoder, std::vector<std::vector<uint8_t>>& outputs);

// The drain of this backend: the pending packets, then for an asynchronous transform what it
// yields when asked every 1 ms until it yields output or the deadline passes (a synchronous
// one adds nothing). An error keeps what was taken as pending.
Result<std::vector<wire::EncodedPacket>> drain_mf_encoder(MfEncoder& encoder, core::Instant deadline, bool is_h264);

// Sets the transform's mean bitrate; false (and nothing recorded) when it has no codec API or
// refuses.
bool update_mf_bitrate(MfEncoder& encoder, uint32_t rate_bps);

// Copies the captured texture into the staging texture the encoder reads.
Status stage_mf_frame(const os::gpu::Ref<os::gpu::DeviceContext>& context,
                      const os::gpu::Ref<os::gpu::Texture2D>& captured,
                      const os::gpu::Ref<os::gpu::Texture2D>& staging);

// This backend has no input slots: always the error saying so.
Status stage_mf_input_slot(MfEncoder& encoder);

// Converts the source into the converter's own output texture, which is what this backend
// encodes.
Result<os::gpu::Ref<os::gpu::Texture2D>> convert_mf_input(
    platform::GpuConverter& converter, const os::gpu::Ref<os::gpu::Texture2D>& source);

// Packets of output bytes, as this backend hands them on.
std::vector<wire::EncodedPacket> mf_packets(std::vector<std::vector<uint8_t>> outputs, bool is_h264);

// Drains, flushes and shuts the transform down, then pairs the creation's start-up. Never
// fails; a second call does nothing.
void shutdown_mf_encoder(MfEncoder& encoder);

// Output samples whose bytes could not be read, counted over the process.
uint64_t mf_extraction_failures();

}  // namespace vedur::capture::encode
