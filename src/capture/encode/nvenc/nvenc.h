#pragma once
// The NVENC encoder backend: the process-wide loader of the driver's encode API
// ("nvEncodeAPI64.dll"), one encode session over a ring of 8 asynchronous input slots (D3D11
// textures registered with the encoder, each with its bitstream buffer and completion event),
// and the helpers around it: capability queries, status texts and the AV1 temporal-layer reader.
//
// A session is used only by the thread that owns it. The caller stages a picture into the slot
// `next_nvenc_input_slot` answers (a copy or a conversion into its texture), sets `input_staged`,
// and calls `encode_nvenc_frame`; finished outputs come back from that call and from
// `drain_nvenc_outputs`. Packets leave here with the keyframe flag unset; the owner sets it from
// the bitstream.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "capture/platform/device.h"
#include "capture/wire/encoded_packet.h"
#include "core/clock.h"
#include "core/result.h"
#include "os/encoders/nvenc_api.h"
#include "os/gpu/texture.h"
#include "os/kernel/handle.h"

namespace vedur::capture::encode {

namespace gpu = os::gpu;

inline constexpr size_t kNvencSlots = 8;
// How long a slot request or a re-stage waits for an encoding picture.
inline constexpr uint32_t kNvencSlotWaitMs = 500;
// The minimum QP of each codec.
inline constexpr uint32_t kNvencMinQpH264 = 17;
inline constexpr uint32_t kNvencMinQpAv1 = 56;
// The driver's API version must be at least this ((major << 4) | minor).
inline constexpr uint32_t kNvencRequiredVersion = (13u << 4) | 0u;

// Loads the runtime once per process: the function list, or the text of the load failure (every
// later call answers a copy of the same text). The list stays valid for the process.
Result<const VnvFunctionList*> load_nvenc_runtime();
// Unloads the runtime and forgets the stored outcome, so that the next call loads afresh. For
// tests, which change the simulated machine between loads; the program never unloads it.
void unload_nvenc_runtime();

// The text of a failed API call: "{op} failed: NVENCSTATUS {status} ({name}) {last error}".
// Success for status 0.
Status nvenc_status_error(const VnvFunctionList* functions, void* encoder, VnvStatus status,
                          std::string_view operation);
// "NO_ENCODE_DEVICE" .. "ENCODER_BUSY" for 1 to 18, "UNKNOWN" otherwise.
std::string_view nvenc_status_name(VnvStatus status);

struct NvencSlot {
  gpu::Ref<gpu::Texture2D> texture;
  void* registered = nullptr;
  void* buffer = nullptr;
  void* mapped = nullptr;  // non-null exactly while its picture is in flight
  os::kernel::Handle event = nullptr;
};

// The API's parameter records, allocated once per session and zero-filled before each use.
struct NvencParamBlocks {
  VnvPresetConfig preset{};  // its configuration is the live encoder configuration
  VnvPicParams picture{};
  VnvLockBitstream lock{};
  VnvMapInputResource map{};
};

class NvencSession {
 public:
  NvencSession() = default;
  NvencSession(NvencSession&& other) noexcept;
  NvencSession& operator=(NvencSession&& other) noexcept;
  NvencSession(const NvencSession&) = delete;
  NvencSession& operator=(const NvencSession&) = delete;
  ~NvencSession();

  std::optional<size_t> last_encoded_slot;
  std::optional<double> average_qp;
  std::vector<NvencSlot> slots;
  std::vector<wire::EncodedPacket> pending_packets;
  const VnvFunctionList* functions = nullptr;
  gpu::Ref<gpu::DeviceContext> context;
  std::unique_ptr<NvencParamBlocks> blocks;
  void* encoder = nullptr;
  os::kernel::Handle eos_event = nullptr;
  uint64_t submitted = 0;
  uint64_t completed = 0;
  VnvInitializeParams init{};
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t target_bps = 0;
  uint32_t highest_target_bps = 0;
  bool input_staged = false;
  bool h264 = false;
  bool ten_bit = false;
  bool bgra_input = false;
  bool keyframe_pending = true;
  bool temporal_svc = false;
  // What the bounds of its waits for pictures are measured on (null: the machine's clock, which
  // the completion events' waits run on); a share's encoder is given the share's clock.
  core::Clock* clock = nullptr;

  // The live encoder configuration (inside the preset block).
  VnvEncodeConfig& config() { return blocks->preset.preset_cfg; }
  const VnvEncodeConfig& config() const { return blocks->preset.preset_cfg; }
  uint64_t in_flight() const { return submitted - completed; }
};

// Opens a session on `device`: the encoder, its configuration and its ring of 8 slots. Any
// failure leaves nothing behind. ten_bit and temporal_svc apply to AV1 only.
Result<NvencSession> open_nvenc_session(bool is_h264, uint32_t width, uint32_t height, uint32_t fps,
                                        uint32_t target_bps, const platform::D3dDevice& device,
                                        bool ten_bit, bool temporal_svc, bool h264_baseline,
                                        bool bgra_input);

// The texture of the slot that takes the next picture; waits for the oldest picture when all
// slots are in flight.
Result<gpu::Ref<gpu::Texture2D>> next_nvenc_input_slot(NvencSession& session);
// Makes sure the next slot holds a picture (a copy of the last encoded one when nothing was
// staged since the last submit) and answers its texture.
Result<gpu::Ref<gpu::Texture2D>> restage_nvenc_input(NvencSession& session);
// Copies `texture` into the next slot and marks it staged.
Status stage_nvenc_texture(NvencSession& session, const gpu::Ref<gpu::Texture2D>& texture);
// Submits the staged picture (or the last one again) and answers the outputs finished so far.
Result<std::vector<wire::EncodedPacket>> encode_nvenc_frame(NvencSession& session);
// The pending packets and every finished output, in submission order. With a deadline, waits
// until it for the first output when there is none yet.
Result<std::vector<wire::EncodedPacket>> drain_nvenc_outputs(NvencSession& session,
                                                       std::optional<core::Instant> deadline = {});
// The same, appended to `out`, whose storage the caller keeps from frame to frame. On an error
// everything taken out, `out`'s earlier packets included, stays pending and `out` is left empty.
Status drain_nvenc_into(NvencSession& session, std::optional<core::Instant> deadline,
                        std::vector<wire::EncodedPacket>& out);
// Takes the output of the oldest in-flight slot into `out`; the slot is freed either way.
Status lock_nvenc_bitstream(NvencSession& session, std::vector<wire::EncodedPacket>& out);
// The next picture is an IDR with parameter sets.
void request_nvenc_keyframe(NvencSession& session);
// Applies a new target under `ceiling`; false when the encoder rejected it (the session then
// keeps the configuration it had).
bool reconfigure_nvenc_bitrate(NvencSession& session, uint32_t target_bps, uint32_t ceiling_bps);
// Invalidates the pictures with these timestamps; answers how many the encoder accepted.
uint32_t invalidate_nvenc_references(NvencSession& session, std::span<const uint64_t> timestamps);
// One capability of the session's codec: (answered, value).
std::pair<bool, int32_t> query_nvenc_caps(const NvencSession& session, uint32_t capability);
// Flushes and releases everything; the session's drop.
void close_nvenc_session(NvencSession& session);

// The figures the statistics show: the configured rate-control mode's name, the configured
// maximum bitrate, the VBV basis (the highest target applied / 20), the minimum QP.
std::string_view nvenc_rate_control_name(const NvencSession& session);
uint32_t nvenc_vbv_bits(const NvencSession& session);
uint32_t nvenc_min_qp(const NvencSession& session);

}  // namespace vedur::capture::encode
