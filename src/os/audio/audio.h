#pragma once
// The audio stack of the simulated machine: audio endpoints (render and capture devices with
// their mix formats), the device enumerator, audio clients with capture services, and the
// asynchronous activation of process-loopback clients. Clients deliver real PCM, paced by the
// kernel clock, mixed from the simulated processes' sounds (see sources.h).

#include <cstdint>
#include <string>

#include "os/com/com.h"
#include "os/kernel/kernel.h"

namespace vedur::os::audio {

using com::Guid;
using com::HResult;

// ----- codes -------------------------------------------------------------------------------

inline constexpr HResult kNotInitialized = com::to_hr(0x8A561001);
inline constexpr HResult kAlreadyInitialized = com::to_hr(0x8A561002);
inline constexpr HResult kWrongEndpointType = com::to_hr(0x8A561003);
inline constexpr HResult kDeviceInvalidated = com::to_hr(0x8A561004);
inline constexpr HResult kNotStopped = com::to_hr(0x8A561005);
inline constexpr HResult kBufferTooLarge = com::to_hr(0x8A561006);
inline constexpr HResult kOutOfOrder = com::to_hr(0x8A561007);
inline constexpr HResult kUnsupportedFormat = com::to_hr(0x8A561008);
inline constexpr HResult kInvalidSize = com::to_hr(0x8A561009);
inline constexpr HResult kExclusiveModeNotAllowed = com::to_hr(0x8A56100A);
inline constexpr HResult kEventHandleNotExpected = com::to_hr(0x8A56100B);
inline constexpr HResult kEventHandleNotSet = com::to_hr(0x8A56100C);
inline constexpr HResult kInvalidDevicePeriod = com::to_hr(0x8A56100D);
inline constexpr HResult kNotFound = com::to_hr(0x8A56100E);
inline constexpr HResult kBufferError = com::to_hr(0x8A56100F);
// A success code: no packet is waiting.
inline constexpr HResult kBufferEmpty = com::to_hr(0x0A561001);

// Registers the system messages of the codes above (idempotent).
void register_messages();

// ----- formats -----------------------------------------------------------------------------

inline constexpr uint16_t kFormatPcm = 1;
inline constexpr uint16_t kFormatIeeeFloat = 3;
inline constexpr uint16_t kFormatExtensible = 0xFFFE;

inline constexpr Guid kSubtypeIeeeFloat{0x00000003, 0x0000, 0x0010,
                                        {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr Guid kSubtypePcm{0x7c3e1a01, 0x2b44, 0x4d0e,
                                  {0x8f, 0x61, 0x10, 0x2d, 0x7a, 0x51, 0x09, 0x01}};

struct WaveFormat {
  uint16_t format_tag = 0;
  uint16_t channels = 0;
  uint32_t samples_per_sec = 0;
  uint32_t avg_bytes_per_sec = 0;
  uint16_t block_align = 0;
  uint16_t bits_per_sample = 0;
  uint16_t extra_size = 0;  // bytes after this header: 22 for the extensible form
};

struct WaveFormatExtensible {
  WaveFormat format;
  uint16_t valid_bits_per_sample = 0;
  uint32_t channel_mask = 0;
  Guid sub_format;
};

// A complete format: float (32-bit) or integer PCM (16-bit), plain or extensible.
WaveFormatExtensible make_format(bool is_float, uint16_t channels, uint32_t rate,
                                 bool extensible);

// ----- enumerations ------------------------------------------------------------------------

enum class DataFlow : uint32_t { Render = 0, Capture = 1, All = 2 };
enum class Role : uint32_t { Console = 0, Multimedia = 1, Communications = 2 };

inline constexpr uint32_t kDeviceStateActive = 0x1;
inline constexpr uint32_t kDeviceStateDisabled = 0x2;
inline constexpr uint32_t kDeviceStateNotPresent = 0x4;
inline constexpr uint32_t kDeviceStateUnplugged = 0x8;
inline constexpr uint32_t kDeviceStateAll = 0xF;

enum class ShareMode : uint32_t { Shared = 0, Exclusive = 1 };

inline constexpr uint32_t kStreamFlagLoopback = 0x00020000;
inline constexpr uint32_t kStreamFlagEventCallback = 0x00040000;

inline constexpr uint32_t kBufferFlagDataDiscontinuity = 0x1;
inline constexpr uint32_t kBufferFlagSilent = 0x2;
inline constexpr uint32_t kBufferFlagTimestampError = 0x4;

inline constexpr uint32_t kStorageRead = 0;

struct PropertyKey {
  Guid fmtid;
  uint32_t pid = 0;
};
inline constexpr PropertyKey kPropertyFriendlyName{
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};

// ----- process loopback activation ----------------------------------------------------------

inline constexpr char16_t kProcessLoopbackPath[] = u"VAD\\Process_Loopback";
inline constexpr uint32_t kActivationTypeProcessLoopback = 1;
inline constexpr uint32_t kLoopbackIncludeTree = 0;
inline constexpr uint32_t kLoopbackExcludeTree = 1;

// The 12-byte parameter block carried in a blob variant.
struct ActivationParams {
  uint32_t activation_type = 0;
  uint32_t target_process_id = 0;
  uint32_t loopback_mode = 0;
};
static_assert(sizeof(ActivationParams) == 12);

// ----- interfaces --------------------------------------------------------------------------

struct AudioClient : com::Unknown {
  static constexpr Guid kIid{0x4f2a7d01, 0x93c1, 0x4b6e, {0xa0, 0x7e, 0x51, 0x1d, 0x62, 0x3c, 0x0a, 0x01}};
  // duration and periodicity in 100-ns units.
  virtual HResult initialize(ShareMode mode, uint32_t stream_flags, int64_t buffer_duration,
                             int64_t periodicity, const WaveFormat* format,
                             const Guid* session) = 0;
  virtual HResult get_buffer_size(uint32_t* frames) = 0;
  // The shared-mode mix format in task memory (the caller frees it).
  virtual HResult get_mix_format(WaveFormat** format) = 0;
  virtual HResult get_service(const Guid& iid, void** out) = 0;
  virtual HResult set_event_handle(kernel::Handle event) = 0;
  virtual HResult start() = 0;
  virtual HResult stop() = 0;
  virtual HResult reset() = 0;

 protected:
  ~AudioClient() = default;
};

struct AudioCaptureClient : com::Unknown {
  static constexpr Guid kIid{0x4f2a7d02, 0x93c1, 0x4b6e, {0xa0, 0x7e, 0x51, 0x1d, 0x62, 0x3c, 0x0a, 0x02}};
  // The next packet: its data (valid until release_buffer), frame count and flags, the device
  // position of its first frame and its capture time in 100-ns units. kBufferEmpty when none.
  virtual HResult get_buffer(uint8_t** data, uint32_t* frames, uint32_t* flags,
                             uint64_t* device_position, uint64_t* qpc_position) = 0;
  // Releases the packet: all of its frames, or 0 to keep it for the next get_buffer.
  virtual HResult release_buffer(uint32_t frames) = 0;
  virtual HResult get_next_packet_size(uint32_t* frames) = 0;

 protected:
  ~AudioCaptureClient() = default;
};

struct PropertyStore : com::Unknown {
  static constexpr Guid kIid{0x4f2a7d03, 0x93c1, 0x4b6e, {0xa0, 0x7e, 0x51, 0x1d, 0x62, 0x3c, 0x0a, 0x03}};
  virtual HResult get_value(const PropertyKey& key, com::PropVariant* value) = 0;

 protected:
  ~PropertyStore() = default;
};

struct AudioDevice : com::Unknown {
  static constexpr Guid kIid{0x4f2a7d04, 0x93c1, 0x4b6e, {0xa0, 0x7e, 0x51, 0x1d, 0x62, 0x3c, 0x0a, 0x04}};
  virtual HResult activate(const Guid& iid, uint32_t clsctx, const com::PropVariant* params,
                           void** out) = 0;
  virtual HResult open_property_store(uint32_t access, PropertyStore** out) = 0;
  // The endpoint id in task memory.
  virtual HResult get_id(char16_t** id) = 0;
  virtual HResult get_state(uint32_t* state) = 0;

 protected:
  ~AudioDevice() = default;
};

struct DeviceCollection : com::Unknown {
  static constexpr Guid kIid{0x4f2a7d05, 0x93c1, 0x4b6e, {0xa0, 0x7e, 0x51, 0x1d, 0x62, 0x3c, 0x0a, 0x05}};
  virtual HResult get_count(uint32_t* count) = 0;
  virtual HResult item(uint32_t index, AudioDevice** device) = 0;

 protected:
  ~DeviceCollection() = default;
};

struct DeviceEnumerator : com::Unknown {
  static constexpr Guid kIid{0x4f2a7d06, 0x93c1, 0x4b6e, {0xa0, 0x7e, 0x51, 0x1d, 0x62, 0x3c, 0x0a, 0x06}};
  virtual HResult enum_audio_endpoints(DataFlow flow, uint32_t state_mask,
                                       DeviceCollection** out) = 0;
  virtual HResult get_default_audio_endpoint(DataFlow flow, Role role, AudioDevice** out) = 0;

 protected:
  ~DeviceEnumerator() = default;
};
inline constexpr Guid kClsidDeviceEnumerator{0x4f2a7d10, 0x93c1, 0x4b6e,
                                            {0xa0, 0x7e, 0x51, 0x1d, 0x62, 0x3c, 0x0a, 0x10}};

struct ActivationOperation : com::Unknown {
  static constexpr Guid kIid{0x4f2a7d07, 0x93c1, 0x4b6e, {0xa0, 0x7e, 0x51, 0x1d, 0x62, 0x3c, 0x0a, 0x07}};
  // The activation's own result and, on success, the activated interface (a reference for the
  // caller).
  virtual HResult get_activate_result(HResult* activate_result, com::Unknown** activated) = 0;

 protected:
  ~ActivationOperation() = default;
};

// Implemented by the program; the platform calls it once when the activation has completed,
// on a thread of its own. The handler must be agile.
struct ActivationCompletionHandler : com::Unknown {
  static constexpr Guid kIid{0x4f2a7d08, 0x93c1, 0x4b6e, {0xa0, 0x7e, 0x51, 0x1d, 0x62, 0x3c, 0x0a, 0x08}};
  virtual HResult activate_completed(ActivationOperation* operation) = 0;

 protected:
  ~ActivationCompletionHandler() = default;
};

// Starts activating `iid` on the device at `path`; the handler gets the completion.
HResult activate_audio_interface_async(const char16_t* path, const Guid& iid,
                                       const com::PropVariant* params,
                                       ActivationCompletionHandler* handler,
                                       ActivationOperation** operation);

}  // namespace vedur::os::audio
