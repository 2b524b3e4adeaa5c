#pragma once
// The AMD side of the encoder value: the AMF runtime ("amfrt64.dll", loaded once per process),
// a context on the share's D3D11 device (AMD adapters only), the H.264 and AV1 encoder
// components and their property tables, and `AmfSession`, the payload the encoder value holds:
// the component, a ring of eight NV12 input textures, counters and pending outputs. The
// operations here stage, submit, poll, drain, request keyframes and push rate updates; backend
// choice and keyframe marking of the outputs belong to the encoder value.
//
// Everything but the runtime load runs on the thread that owns the session.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/wire/encoded_packet.h"
#include "core/clock.h"
#include "core/result.h"
#include "os/encoders/amf_api.h"
#include "os/gpu/device.h"

namespace vedur::capture::encode {

namespace gpu = os::gpu;

// --- the runtime -------------------------------------------------------------------------------

// The process-wide runtime: the factory with the runtime version (major in bits 48-63, minor
// 32-47, release 16-31, build 0-15), or the failure text.
struct AmfRuntime {
  VamfFactory* factory = nullptr;
  uint64_t version = 0;
  std::string error;
  bool ok() const { return factory != nullptr; }
};

// Loads the runtime once per process; every later caller gets the same answer (a failure too).
AmfRuntime load_amf_runtime();
// Forgets the loaded runtime and unloads it, so the next load runs again. Only tests call this;
// the program keeps the runtime for its whole life.
void forget_amf_runtime();

// "{major}.{minor}.{release}".
std::string format_amf_version(uint64_t version);

// The name of an AMF result code ("UNKNOWN" for codes without one).
std::string_view amf_result_name(int32_t result);
// 0: success; else "{operation} failed: AMF_RESULT {code} ({name})".
Status amf_result_error(int32_t result, std::string_view operation);
// A null out-pointer after a successful call: "{operation} returned no object".
Status require_amf_object(const void* object, std::string_view operation);

// Owning references to the runtime's objects: the last owner terminates and releases.
class AmfComponentRef {
 public:
  AmfComponentRef() = default;
  explicit AmfComponentRef(VamfComponent* p) : p_(p) {}
  AmfComponentRef(AmfComponentRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  AmfComponentRef& operator=(AmfComponentRef&& o) noexcept;
  ~AmfComponentRef() { reset(); }
  void reset();
  VamfComponent* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  VamfComponent* p_ = nullptr;
};

class AmfContextRef {
 public:
  AmfContextRef() = default;
  explicit AmfContextRef(VamfContext* p) : p_(p) {}
  AmfContextRef(AmfContextRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  AmfContextRef& operator=(AmfContextRef&& o) noexcept;
  ~AmfContextRef() { reset(); }
  void reset();
  VamfContext* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  VamfContext* p_ = nullptr;
};

// True when the device's DXGI adapter reports PCI vendor 0x1002; false on any failure.
bool is_amd_adapter(const gpu::Ref<gpu::Device>& device);

struct AmfContextParts {
  AmfRuntime runtime;
  AmfContextRef context;
  gpu::Ref<gpu::DeviceContext> device_context;
};
// An AMF context initialised on `device` (AMD adapters only; checked before the runtime loads).
Result<AmfContextParts> create_amf_context(const gpu::Ref<gpu::Device>& device);

// --- properties ------------------------------------------------------------------------------

struct AmfProperty {
  std::u16string name;
  VamfVariant value;
};
VamfVariant amf_bool(bool v);
VamfVariant amf_int(int64_t v);
VamfVariant amf_size(int32_t width, int32_t height);
VamfVariant amf_rate(uint32_t num, uint32_t den);
VamfVariant amf_ratio(uint32_t num, uint32_t den);

// "TL{layer}.QL0.{name}".
std::u16string amf_layer_property_name(uint32_t layer, std::u16string_view name);

// Sets one property; nothing, or the refusal "{name} ({result name})".
std::optional<std::string> set_amf_property(VamfComponent* component, const AmfProperty& entry);
// Sets every entry in order; the refusals (a refusal never stops the pass).
std::vector<std::string> apply_amf_properties(VamfComponent* component,
                                              const std::vector<AmfProperty>& list);

// An integer property (a bool reads as 0 or 1); none for any other type or a failed read.
std::optional<int64_t> read_amf_int_property(VamfComponent* component, std::u16string_view name);
std::optional<int64_t> read_amf_int_property(VamfCaps* caps, std::u16string_view name);
// The integer value as decimal text, or "unread".
std::string describe_amf_property(VamfComponent* component, std::u16string_view name);
// A rate: the positive value (or, layered, the sum of the three layers' positive values),
// capped at 4,294,967,295; 0 when unreadable.
uint32_t read_amf_rate_property(VamfComponent* component, bool layered, std::u16string_view name);
// Sets a rate: plain, or split over the three layers (1/2, 1/6, 1/3), stopping at the first
// failure, whose code it answers.
int32_t set_amf_rate_property(VamfComponent* component, bool layered, std::u16string_view name,
                              uint32_t value);

// --- codecs ----------------------------------------------------------------------------------

struct AmfCodecDescriptor {
  const char* name;
  const char* (*preset_name)(int64_t preset);
  // A `RateControlKind` index for a rate-control method (none: unreadable).
  uint32_t (*rate_control_kind)(std::optional<int64_t> method);
  void (*force_keyframe)(VamfSurface* surface);
  const char16_t* component_id;
  const char16_t* quality_preset;
  std::array<int64_t, 3> presets;  // quality, balanced, speed
  const char16_t* frame_rate;
  const char16_t* rate_control_method;
  const char16_t* target;
  const char16_t* peak;
  const char16_t* vbv;
  const char16_t* frame_cap;
  const char16_t* min_quantiser;
  uint32_t quantiser_ceiling;
  const char16_t* gop;
  const char16_t* statistics_request;
  const char16_t* average_quantiser;
  const char16_t* caps_max_throughput;
  const char16_t* caps_requested_throughput;
  bool is_av1;
};

const char* av1_preset_name(int64_t preset);
const char* avc_preset_name(int64_t preset);
uint32_t av1_rate_control_kind(std::optional<int64_t> method);
uint32_t avc_rate_control_kind(std::optional<int64_t> method);
void force_amf_av1_keyframe(VamfSurface* surface);
void force_amf_avc_keyframe(VamfSurface* surface);

extern const AmfCodecDescriptor kAmfAv1;
extern const AmfCodecDescriptor kAmfAvc;

// --- caps --------------------------------------------------------------------------------------

// Owning reference to a caps object.
struct AmfCapsRef {
  VamfCaps* p = nullptr;
  AmfCapsRef() = default;
  explicit AmfCapsRef(VamfCaps* c) : p(c) {}
  AmfCapsRef(AmfCapsRef&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  AmfCapsRef& operator=(AmfCapsRef&&) = delete;
  ~AmfCapsRef() {
    if (p) p->vtbl->release(p);
  }
};

Result<AmfCapsRef> check_amf_hardware_caps(VamfComponent* component, const AmfCodecDescriptor& codec);
struct AmfThroughput {
  std::optional<int64_t> maximum;    // macroblocks per second
  std::optional<int64_t> requested;
};
Result<AmfThroughput> read_amf_throughput_caps(VamfComponent* component, const AmfCodecDescriptor& codec);
void fit_amf_preset_to_throughput(VamfComponent* component, const AmfCodecDescriptor& codec,
                                  uint32_t width, uint32_t height, uint32_t fps, int64_t preset);

// --- the session -------------------------------------------------------------------------------

inline constexpr size_t kAmfRingSize = 8;

class AmfSession {
 public:
  AmfSession() = default;
  AmfSession(AmfSession&&) noexcept = default;
  AmfSession& operator=(AmfSession&&) noexcept = default;
  // Terminates and releases the component, then the context, then the rest; nothing is drained.
  ~AmfSession();

  AmfComponentRef component;
  AmfContextRef context;
  gpu::Ref<gpu::DeviceContext> device_context;
  AmfCodecDescriptor descriptor{};
  std::vector<gpu::Ref<gpu::Texture2D>> ring;
  uint64_t submitted = 0;
  uint64_t completed = 0;  // <= submitted
  std::optional<size_t> last_slot;
  bool staged = false;
  bool force_keyframe = true;
  std::vector<wire::EncodedPacket> pending;
  std::optional<double> qp_average;
  int64_t frame_duration = 0;  // 100-ns units
  uint32_t highest_target = 0;
  bool temporal_svc = false;
  std::string description;
  // What its waits (for a ring slot, for an output) are measured on: the share's clock when
  // created by create_video_encoder.
  core::Clock* clock = &core::system_clock();
};

// Wraps a configured, initialised component; on error everything given is released.
Result<AmfSession> new_amf_session(const AmfCodecDescriptor& codec, AmfComponentRef component,
                                   AmfContextRef context, gpu::Ref<gpu::DeviceContext> device_context,
                                   const gpu::Ref<gpu::Device>& device, uint32_t width, uint32_t height,
                                   uint32_t fps, uint32_t target_bps, bool temporal_svc,
                                   std::string description);

// The H.264 encoder on the device's AMF context, with its attempts over usage and queue mode.
Result<AmfSession> create_amf_h264_encoder(uint32_t width, uint32_t height, uint32_t fps,
                                           uint32_t target_bps, const gpu::Ref<gpu::Device>& device,
                                           bool h264_baseline);

// The texture of the next free ring slot (waits up to 500 ms for one). The caller writes the
// picture into it and sets `staged`.
Result<gpu::Ref<gpu::Texture2D>> next_amf_input_slot(AmfSession& session);
// Submits the staged picture (or repeats the last one); the packets ready so far.
Result<std::vector<wire::EncodedPacket>> encode_amf_frame(AmfSession& session);
// One output within `timeout_ms`: a packet, none yet, or an error.
Result<std::optional<wire::EncodedPacket>> poll_amf_output(AmfSession& session, uint32_t timeout_ms);
// Pending packets and whatever has come out; waits only while the list is empty and the
// deadline allows. On an error the collected packets stay pending for the next drain.
Result<std::vector<wire::EncodedPacket>> drain_amf_outputs(AmfSession& session,
                                                     std::optional<core::Instant> deadline);
// The same, appended to `out`, whose storage the caller keeps from frame to frame. On an error
// everything taken out, `out`'s earlier packets included, stays pending and `out` is left empty.
Status drain_amf_into(AmfSession& session, std::optional<core::Instant> deadline,
                      std::vector<wire::EncodedPacket>& out);
// Pushes target, peak, VBV and frame cap; true when all four were accepted.
bool update_amf_rate(AmfSession& session, uint32_t target_bps, uint32_t cap_bps);
// The next submitted picture will be a keyframe.
inline void request_amf_keyframe(AmfSession& session) { session.force_keyframe = true; }

// The rate-control figures the capture statistics show, read back from the component.
struct AmfRateFigures {
  uint32_t rc_mode = 0;  // RateControlKind index
  uint32_t peak_bps = 0;
  uint32_t vbv_bits = 0;
  uint32_t min_qp = 0;
  uint32_t gop_frames = 0;
};
AmfRateFigures read_amf_rate_figures(const AmfSession& session);

// --- shared helpers ----------------------------------------------------------------------------

// target + min(target / 2, 2,000,000), saturating at 4,294,967,295.
uint32_t amf_peak_for(uint32_t target);
// Milliseconds left to `deadline`, rounded up, capped at 4,294,967,295 (0 once passed).
uint32_t amf_ms_left(core::Instant deadline, core::Instant now);
std::string amf_narrow(std::u16string_view text);
// A throughput figure for the summary lines, "?" when absent.
std::string amf_throughput_text(const std::optional<int64_t>& value);
std::string amf_join(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace vedur::capture::encode
