#pragma once
// The encoder value: every video encoder of the program is one `EncoderBackend` holding exactly
// one hardware backend (an NVENC session, an AMF session or a Media Foundation encoder). Here
// are its creation with the backend order and fallback, the process-wide list of backends that
// were passed over, and the thin operations through which the share, the simulcast rungs and
// the instant-replay thread stage, convert, encode, ask for keyframes, drain and publish the
// rate-control figures without knowing which backend is active.
//
// A value is used only by the thread that created it. Creation may run on several threads at
// once; they meet only in the passed-over list, the statistics record, the drain-failure
// counter and the AV1 latch.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "capture/encode/amf/session.h"
#include "capture/encode/mf/mf_encoder.h"
#include "capture/encode/nvenc/nvenc.h"
#include "capture/platform/device.h"
#include "capture/wire/encoded_packet.h"
#include "core/clock.h"
#include "core/result.h"

namespace vedur::capture::encode {

// The start point of a creation, the unit of run-time demotion and the kind of a passed-over
// entry.
enum class BackendKind : uint8_t { Nvenc = 0, Amf = 1, Mf = 2 };

// "NVENC", "AMF", "MF".
std::string_view backend_kind_name(BackendKind kind);

struct EncoderBackend {
  std::variant<NvencSession, AmfSession, MfEncoder> backend;
  // True only for an NVENC AV1 session opened with 10-bit output.
  bool ten_bit = false;

  BackendKind kind() const { return static_cast<BackendKind>(backend.index()); }
};
static_assert(std::is_same_v<std::variant_alternative_t<size_t(BackendKind::Nvenc), decltype(EncoderBackend::backend)>,
                             NvencSession> &&
              std::is_same_v<std::variant_alternative_t<size_t(BackendKind::Amf), decltype(EncoderBackend::backend)>,
                             AmfSession> &&
              std::is_same_v<std::variant_alternative_t<size_t(BackendKind::Mf), decltype(EncoderBackend::backend)>,
                             MfEncoder>);

// Creates an encoder, trying NVENC, AMF and Media Foundation from `start_backend` onwards.
// Fails only when Media Foundation fails (its error text) or when AMF AV1 is refused on an AMD
// adapter ("AMF AV1: {}"). With `report_passed_over`, every backend passed over is recorded
// and an AMF AV1 refusal on AMD sets the AV1 latch. The bounds of the encoder's waits are
// measured on `clock`.
Result<EncoderBackend> create_video_encoder(bool is_h264, uint32_t width, uint32_t height, uint32_t fps,
                                            uint32_t target_bps, const platform::D3dDevice& device,
                                            bool ten_bit, BackendKind start_backend, bool temporal_svc,
                                            bool h264_baseline, uint32_t source_width,
                                            uint32_t source_height, bool report_passed_over,
                                            core::Clock& clock = core::system_clock());

// Closes an NVENC or AMF session in place, so that its place among the driver's sessions (a
// driver may allow only a few at once) is free before a replacement opens. The value keeps its
// kind and encodes nothing until it is replaced. Media Foundation's encoder is left open. Answers
// whether a session was closed.
bool close_hardware_session(EncoderBackend& encoder);
// False once close_hardware_session closed the encoder's session.
bool encoder_session_open(const EncoderBackend& encoder);

// --- the passed-over list ----------------------------------------------------------------------

inline constexpr size_t kPassedOverLimit = 8;
inline constexpr size_t kPassedOverReasonChars = 160;

// Appends "{name}: {reason}" (the reason cut to its first 160 Unicode scalar values, never
// inside a UTF-8 sequence) unless the list holds 8 entries or the same text already.
void record_passed_over_backend(BackendKind kind, std::string_view reason);
// A copy of the list, oldest first.
std::vector<std::string> backends_passed_over();
// Empties the list (done when a share starts).
void clear_backends_passed_over();

// `text` cut after its first `max_chars` Unicode scalar values; a sequence is never split.
std::string_view first_chars(std::string_view text, size_t max_chars);

// --- dispatch ---------------------------------------------------------------------------------

// Stages a captured texture: into the next input slot for an NVENC session with BGRA input,
// else a copy into the staging texture.
Status stage_frame(EncoderBackend& encoder, const gpu::Ref<gpu::DeviceContext>& context,
                   const gpu::Ref<gpu::Texture2D>& captured, const gpu::Ref<gpu::Texture2D>& staging);

// Copies `texture` into the next input slot (NVENC, AMF) and marks it staged; an error on
// Media Foundation, which has no input slots.
Status stage_into_input_slot(EncoderBackend& encoder, const gpu::Ref<gpu::Texture2D>& texture);

// Converts `source` into what the encoder encodes next: the next input slot (NVENC, AMF; the
// output views of the slots are cached in the converter, at most 12), the converter's own
// output texture (Media Foundation), or the re-staged slot of an NVENC session with BGRA input.
Result<gpu::Ref<gpu::Texture2D>> convert_into_input_slot(EncoderBackend& encoder,
                                                         platform::GpuConverter& converter,
                                                         const gpu::Ref<gpu::Texture2D>& source);

// Encodes the staged slot (NVENC, AMF; `texture` is ignored) or `texture` (Media Foundation);
// the packets finished so far, keyframe flags set from the bitstream.
Result<std::vector<wire::EncodedPacket>> encode_with_backend(EncoderBackend& encoder,
                                                       const gpu::Ref<gpu::Texture2D>& texture,
                                                       uint32_t width, uint32_t height, bool is_h264);

// Encodes the given texture on any backend (NVENC and AMF copy it into their next slot first).
Result<std::vector<wire::EncodedPacket>> encode_mf_frame(EncoderBackend& encoder,
                                                   const gpu::Ref<gpu::Texture2D>& texture,
                                                   uint32_t width, uint32_t height, bool is_h264);

// The next encoded picture is a keyframe.
void force_mf_keyframe(EncoderBackend& encoder);

// Finished packets, waiting until `deadline` for the first one (a synchronous Media Foundation
// encoder answers at once with none). Never an error: a failure is counted, logged on #1 and
// every 300th, and answers an empty list; packets already taken out stay pending.
std::vector<wire::EncodedPacket> drain_encoder(EncoderBackend& encoder, core::Instant deadline, bool is_h264);
// The same into `out` (emptied first), whose storage the caller keeps from frame to frame so that
// a steady share does not allocate a list per frame.
void drain_encoder_into(EncoderBackend& encoder, core::Instant deadline, bool is_h264,
                        std::vector<wire::EncodedPacket>& out);

// Drain failures counted over the process (never reset).
uint64_t encoder_drain_failures();
// Sets the count. For tests only (a fresh count, or one just short of a logged number); the
// program never resets it.
void set_encoder_drain_failures_for_tests(uint64_t count);

// Sets each packet's keyframe flag from its bytes.
std::vector<wire::EncodedPacket>& mark_keyframes(std::vector<wire::EncodedPacket>& packets, bool is_h264);

// Writes the encoder's name, backend code and rate-control figures into the capture
// statistics (encoder_stats.h).
void publish_encoder_stats(const EncoderBackend& encoder);

// The statistics code of a backend: 1 NVENC, 3 AMF, 2 Media Foundation.
uint32_t backend_stats_code(BackendKind kind);

}  // namespace vedur::capture::encode
