#pragma once
// The Media Foundation-shaped platform of the stand-in layer: start-up, the enumeration of the
// video-encoder transforms the simulated GPU's driver installs (sim::GpuAdapter::mf_encoders),
// activation objects, attribute stores, media types, samples and buffers (memory buffers and
// buffers over the GPU stand-in's textures), the DXGI device manager, the codec-API property
// interface, and the encoder transforms themselves, synchronous or asynchronous (with an event
// generator), that encode for real with the software cores.
//
// Every call that can fail on the platform consults the fault plan under its platform name
// ("MFStartup", "MFTEnumEx", "IMFActivate::ActivateObject", "IMFTransform::ProcessInput",
// "IMFTransform::ProcessOutput", "ICodecAPI::SetValue", ...). Two behaviours of a misbehaving
// driver are reachable too: an "empty" fault on "MFT::RequestInput" makes an asynchronous
// transform never ask for input, one on "MFT::EmitOutput" makes a transform swallow frames,
// one on "MFT::StreamChange" makes ProcessOutput re-announce the output type (kStreamChange;
// the output waits until the program sets the output type again).
// Misuse (input without a request, output without one ready, calls out of order, a buffer
// locked twice) is refused and counted.

#include <cstdint>
#include <memory>
#include <string>

#include "os/com/com.h"
#include "os/gpu/device.h"

namespace vedur::os::mf {

using com::Guid;
using com::HResult;
using com::Ptr;

// ----- codes --------------------------------------------------------------------------------

inline constexpr HResult kNotAccepting = com::to_hr(0xC00D36B5);
inline constexpr HResult kNeedMoreInput = com::to_hr(0xC00D6D72);
inline constexpr HResult kStreamChange = com::to_hr(0xC00D6D61);
inline constexpr HResult kNoEventsAvailable = com::to_hr(0xC00D3E80);
inline constexpr HResult kShutdown = com::to_hr(0xC00D3E85);
inline constexpr HResult kNotInitialized = com::to_hr(0xC00D36B0);  // no MFStartup
inline constexpr HResult kTypeNotSet = com::to_hr(0xC00D6D60);
inline constexpr HResult kInvalidMediaType = com::to_hr(0xC00D36B4);
inline constexpr HResult kUnsupportedFormat = com::to_hr(0xC00D5212);
inline constexpr HResult kAttributeNotFound = com::to_hr(0xC00D36E6);
inline constexpr HResult kUnexpected = com::to_hr(0x8000FFFF);
inline constexpr HResult kBufferTooSmall = com::to_hr(0x8007007A);

inline constexpr uint32_t kVersion = 0x20070;
inline constexpr uint32_t kStartupFull = 0;

// ----- identifiers --------------------------------------------------------------------------

namespace guid {
inline constexpr Guid kCategoryVideoEncoder{0xF79EAC7D, 0xE545, 0x4387, {0xBD, 0xEE, 0xD6, 0x47, 0xD7, 0xBD, 0xE4, 0x2A}};
inline constexpr Guid kTransformAsyncUnlock{0xE5666D6B, 0x3422, 0x4EB6, {0xA4, 0x21, 0xDA, 0x7D, 0xB1, 0xF8, 0xE2, 0x07}};
inline constexpr Guid kTransformAsync{0xF81A699A, 0x649A, 0x497D, {0x8C, 0x73, 0x29, 0xF8, 0xFE, 0xD6, 0xAD, 0x7A}};
inline constexpr Guid kLowLatency{0x9C27891A, 0xED7A, 0x40E1, {0x88, 0xE8, 0xB2, 0x27, 0x27, 0xA0, 0x24, 0xEE}};
inline constexpr Guid kFriendlyName{0x314FFBAE, 0x5B41, 0x4C95, {0x9C, 0x19, 0x4E, 0x7D, 0x58, 0x6F, 0xAC, 0xE3}};
inline constexpr Guid kVendorId{0x6a0b3d01, 0x77a1, 0x4f20, {0x8e, 0x5c, 0x11, 0x22, 0x33, 0x44, 0x55, 0x01}};
// Media-type keys.
inline constexpr Guid kMajorType{0x48EBA18E, 0xF8C9, 0x4687, {0xBF, 0x11, 0x0A, 0x74, 0xC9, 0xF9, 0x6A, 0x8F}};
inline constexpr Guid kSubtype{0xF7E34C9A, 0x42E8, 0x4714, {0xB7, 0x4B, 0xCB, 0x29, 0xD7, 0x2C, 0x35, 0xE5}};
inline constexpr Guid kAvgBitrate{0x20332624, 0xFB0D, 0x4D9E, {0xBD, 0x0D, 0xCB, 0xF6, 0x78, 0x6C, 0x10, 0x2E}};
inline constexpr Guid kPeakBitrate{0xC1BFE471, 0x6131, 0x4ADB, {0x8C, 0x48, 0x43, 0xA2, 0x8D, 0x8B, 0x4E, 0xB8}};
inline constexpr Guid kInterlaceMode{0xE2724BB8, 0xE676, 0x4806, {0xB4, 0xB2, 0xA8, 0xD6, 0xEF, 0xB4, 0x4C, 0xCD}};
inline constexpr Guid kFrameSize{0x1652C33D, 0xD6B2, 0x4012, {0xB8, 0x34, 0x72, 0x03, 0x08, 0x49, 0xA3, 0x7D}};
inline constexpr Guid kFrameRate{0xC459A2E8, 0x3D2C, 0x4E44, {0xB1, 0x32, 0xFE, 0xE5, 0x15, 0x6C, 0x7B, 0xB0}};
inline constexpr Guid kPixelAspectRatio{0xC6376A1E, 0x8D0A, 0x4027, {0xBE, 0x45, 0x6D, 0x9A, 0x0A, 0xD3, 0x9B, 0xB6}};
inline constexpr Guid kMaxKeyframeSpacing{0xC16EB52B, 0x73A1, 0x476F, {0x8D, 0x62, 0x83, 0x9D, 0x6A, 0x02, 0x06, 0x52}};
inline constexpr Guid kMpeg2Profile{0xAD76A80B, 0x2D5C, 0x4E0B, {0xB3, 0x75, 0x64, 0xE5, 0x20, 0x13, 0x70, 0x36}};
inline constexpr Guid kVideoNominalRange{0x6a0b3d08, 0x77a1, 0x4f20, {0x8e, 0x5c, 0x11, 0x22, 0x33, 0x44, 0x55, 0x08}};
inline constexpr Guid kYuvMatrix{0x6a0b3d09, 0x77a1, 0x4f20, {0x8e, 0x5c, 0x11, 0x22, 0x33, 0x44, 0x55, 0x09}};
inline constexpr Guid kVideoPrimaries{0x6a0b3d0a, 0x77a1, 0x4f20, {0x8e, 0x5c, 0x11, 0x22, 0x33, 0x44, 0x55, 0x0a}};
inline constexpr Guid kTransferFunction{0x6a0b3d0b, 0x77a1, 0x4f20, {0x8e, 0x5c, 0x11, 0x22, 0x33, 0x44, 0x55, 0x0b}};
// Major type and subtypes.
inline constexpr Guid kMediaTypeVideo{0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr Guid kSubtypeH264{0x34363248, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr Guid kSubtypeAv1{0x31305641, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr Guid kSubtypeNv12{0x3231564E, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr Guid kSubtypeP010{0x30313050, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// Sample attributes.
inline constexpr Guid kPictureType{0x973704E6, 0xCD14, 0x483C, {0x8F, 0x20, 0xC9, 0xFC, 0x09, 0x28, 0xBA, 0xD5}};
inline constexpr Guid kCleanPoint{0x6a0b3d02, 0x77a1, 0x4f20, {0x8e, 0x5c, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02}};
inline constexpr Guid kSampleQp{0x6a0b3d03, 0x77a1, 0x4f20, {0x8e, 0x5c, 0x11, 0x22, 0x33, 0x44, 0x55, 0x03}};
inline constexpr Guid kTemporalId{0x6a0b3d04, 0x77a1, 0x4f20, {0x8e, 0x5c, 0x11, 0x22, 0x33, 0x44, 0x55, 0x04}};
// Codec-API properties.
inline constexpr Guid kRateControlMode{0x1C0608E9, 0x370C, 0x4710, {0x8A, 0x58, 0xCB, 0x61, 0x81, 0xC4, 0x24, 0x23}};
inline constexpr Guid kQualityVsSpeed{0x98332DF8, 0x03CD, 0x476B, {0x89, 0xFA, 0x3F, 0x9E, 0x44, 0x2D, 0xEC, 0x9F}};
inline constexpr Guid kMeanBitRate{0x6a0b3d05, 0x77a1, 0x4f20, {0x8e, 0x5c, 0x11, 0x22, 0x33, 0x44, 0x55, 0x05}};
inline constexpr Guid kMaxBitRate{0x9651EAE4, 0x39B9, 0x4EBF, {0x85, 0xEF, 0xD7, 0xF4, 0x44, 0xEC, 0x74, 0x65}};
inline constexpr Guid kBufferSize{0x0DB96574, 0xB6A4, 0x4C8B, {0x81, 0x06, 0x37, 0x73, 0xDE, 0x03, 0x10, 0xCD}};
inline constexpr Guid kMinQp{0x0EE22C6A, 0xA37C, 0x4568, {0xB5, 0xF1, 0x9D, 0x4C, 0x2B, 0x3A, 0xB8, 0x86}};
inline constexpr Guid kGopSize{0x95F31B26, 0x95A4, 0x41AA, {0x93, 0x03, 0x24, 0x6A, 0x7F, 0xC6, 0xEE, 0xF1}};
inline constexpr Guid kBPictureCount{0x8D390AAC, 0xDC5C, 0x4200, {0xB5, 0x7F, 0x81, 0x4D, 0x04, 0xBA, 0xBA, 0xB2}};
inline constexpr Guid kForceKeyFrame{0x398C1B98, 0x8353, 0x475A, {0x9E, 0xF2, 0x8F, 0x26, 0x5D, 0x26, 0x03, 0x45}};
inline constexpr Guid kLowLatencyMode{0x6a0b3d06, 0x77a1, 0x4f20, {0x8e, 0x5c, 0x11, 0x22, 0x33, 0x44, 0x55, 0x06}};
inline constexpr Guid kTemporalLayerCount{0x6a0b3d07, 0x77a1, 0x4f20, {0x8e, 0x5c, 0x11, 0x22, 0x33, 0x44, 0x55, 0x07}};
}  // namespace guid

// Enumeration flags.
namespace enum_flag {
inline constexpr uint32_t kSyncMft = 0x1;
inline constexpr uint32_t kAsyncMft = 0x2;
inline constexpr uint32_t kHardware = 0x4;
inline constexpr uint32_t kSortAndFilter = 0x40;
}  // namespace enum_flag

enum class Message : uint32_t {
  CommandFlush = 0,
  CommandDrain = 1,
  SetD3dManager = 2,
  NotifyBeginStreaming = 0x10000000,
  NotifyEndStreaming = 0x10000001,
  NotifyEndOfStream = 0x10000002,
  NotifyStartOfStream = 0x10000003,
};

enum class EventType : uint32_t {
  Error = 1,
  NeedInput = 601,
  HaveOutput = 602,
  DrainComplete = 603,
};

inline constexpr uint32_t kOutputProvidesSamples = 0x100;
inline constexpr uint32_t kEventNoWait = 0x1;  // get_event flag

// ----- attributes ---------------------------------------------------------------------------

struct Attributes : com::Unknown {
  static constexpr Guid kIid{0x6a0b3e01, 0x1c2d, 0x4e5f, {0x90, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x01}};
  virtual HResult set_uint32(const Guid& key, uint32_t value) = 0;
  virtual HResult get_uint32(const Guid& key, uint32_t* value) = 0;
  virtual HResult set_uint64(const Guid& key, uint64_t value) = 0;
  virtual HResult get_uint64(const Guid& key, uint64_t* value) = 0;
  virtual HResult set_guid(const Guid& key, const Guid& value) = 0;
  virtual HResult get_guid(const Guid& key, Guid* value) = 0;
  virtual HResult set_string(const Guid& key, std::u16string_view value) = 0;
  virtual HResult get_string(const Guid& key, std::u16string* value) = 0;
  virtual HResult set_unknown(const Guid& key, com::Unknown* value) = 0;
  virtual HResult get_unknown(const Guid& key, const Guid& iid, void** out) = 0;

 protected:
  ~Attributes() = default;
};

struct MediaType : Attributes {
  static constexpr Guid kIid{0x6a0b3e01, 0x1c2d, 0x4e5f, {0x90, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x02}};

 protected:
  ~MediaType() = default;
};

// 64-bit pair values as the platform packs them (frame size, frame rate, aspect ratio).
constexpr uint64_t pack_pair(uint32_t hi, uint32_t lo) { return (uint64_t(hi) << 32) | lo; }

// ----- buffers and samples ------------------------------------------------------------------

struct MediaBuffer : com::Unknown {
  static constexpr Guid kIid{0x6a0b3e01, 0x1c2d, 0x4e5f, {0x90, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x03}};
  virtual HResult lock(uint8_t** data, uint32_t* max_length, uint32_t* current_length) = 0;
  virtual HResult unlock() = 0;
  virtual HResult get_current_length(uint32_t* length) = 0;
  virtual HResult set_current_length(uint32_t length) = 0;
  virtual HResult get_max_length(uint32_t* length) = 0;

 protected:
  ~MediaBuffer() = default;
};

// The texture behind a DXGI surface buffer.
struct DxgiBuffer : com::Unknown {
  static constexpr Guid kIid{0x6a0b3e01, 0x1c2d, 0x4e5f, {0x90, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x04}};
  virtual HResult get_texture(gpu::Ref<gpu::Texture2D>* texture, uint32_t* subresource) = 0;

 protected:
  ~DxgiBuffer() = default;
};

struct Sample : Attributes {
  static constexpr Guid kIid{0x6a0b3e01, 0x1c2d, 0x4e5f, {0x90, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x05}};
  virtual HResult add_buffer(MediaBuffer* buffer) = 0;
  virtual HResult get_buffer_count(uint32_t* count) = 0;
  virtual HResult get_buffer_by_index(uint32_t index, MediaBuffer** out) = 0;
  virtual HResult set_sample_time(int64_t hns) = 0;
  virtual HResult get_sample_time(int64_t* hns) = 0;
  virtual HResult set_sample_duration(int64_t hns) = 0;
  virtual HResult get_sample_duration(int64_t* hns) = 0;

 protected:
  ~Sample() = default;
};

// ----- device manager -----------------------------------------------------------------------

struct DxgiDeviceManager : com::Unknown {
  static constexpr Guid kIid{0x6a0b3e01, 0x1c2d, 0x4e5f, {0x90, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x06}};
  virtual HResult reset_device(const gpu::Ref<gpu::Device>& device, uint32_t token) = 0;
  virtual gpu::Ref<gpu::Device> device() = 0;  // null until reset

 protected:
  ~DxgiDeviceManager() = default;
};

// ----- codec API ----------------------------------------------------------------------------

inline constexpr uint16_t kVtUi4 = 19;
struct Variant {
  uint16_t vt = com::kVtEmpty;
  uint32_t ui4 = 0;
  static Variant u4(uint32_t v) { return {kVtUi4, v}; }
};

struct CodecApi : com::Unknown {
  static constexpr Guid kIid{0x6a0b3e01, 0x1c2d, 0x4e5f, {0x90, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};
  virtual HResult is_supported(const Guid& api) = 0;
  virtual HResult set_value(const Guid& api, const Variant& value) = 0;
  virtual HResult get_value(const Guid& api, Variant* value) = 0;

 protected:
  ~CodecApi() = default;
};

// ----- events -------------------------------------------------------------------------------

struct MediaEvent : com::Unknown {
  static constexpr Guid kIid{0x6a0b3e01, 0x1c2d, 0x4e5f, {0x90, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x08}};
  virtual HResult get_type(EventType* type) = 0;
  virtual HResult get_status(HResult* status) = 0;

 protected:
  ~MediaEvent() = default;
};

struct MediaEventGenerator : com::Unknown {
  static constexpr Guid kIid{0x6a0b3e01, 0x1c2d, 0x4e5f, {0x90, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x09}};
  // Takes the next event; with kEventNoWait answers kNoEventsAvailable when there is none,
  // otherwise waits for one.
  virtual HResult get_event(uint32_t flags, MediaEvent** out) = 0;

 protected:
  ~MediaEventGenerator() = default;
};

// ----- transform ----------------------------------------------------------------------------

struct OutputStreamInfo {
  uint32_t flags = 0;
  uint32_t size = 0;  // bytes a program-allocated output sample must hold
  uint32_t alignment = 0;
};

struct OutputDataBuffer {
  uint32_t stream_id = 0;
  Sample* sample = nullptr;  // the program's sample, or the one the transform hands out
  uint32_t status = 0;
  com::Unknown* events = nullptr;
};

struct Transform : com::Unknown {
  static constexpr Guid kIid{0x6a0b3e01, 0x1c2d, 0x4e5f, {0x90, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0A}};
  virtual HResult get_attributes(Attributes** out) = 0;
  virtual HResult get_output_stream_info(uint32_t stream, OutputStreamInfo* info) = 0;
  virtual HResult set_output_type(uint32_t stream, MediaType* type, uint32_t flags) = 0;
  virtual HResult set_input_type(uint32_t stream, MediaType* type, uint32_t flags) = 0;
  virtual HResult get_output_available_type(uint32_t stream, uint32_t index, MediaType** out) = 0;
  virtual HResult process_message(Message message, uintptr_t param) = 0;
  virtual HResult process_input(uint32_t stream, Sample* sample, uint32_t flags) = 0;
  virtual HResult process_output(uint32_t flags, uint32_t count, OutputDataBuffer* buffers,
                                 uint32_t* status) = 0;

 protected:
  ~Transform() = default;
};

struct Activate : Attributes {
  static constexpr Guid kIid{0x6a0b3e01, 0x1c2d, 0x4e5f, {0x90, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0B}};
  virtual HResult activate_object(const Guid& iid, void** out) = 0;
  virtual HResult shutdown_object() = 0;

 protected:
  ~Activate() = default;
};

// ----- functions ----------------------------------------------------------------------------

HResult mf_startup(uint32_t version, uint32_t flags);
HResult mf_shutdown();

struct RegisterTypeInfo {
  Guid major;
  Guid subtype;
};
// The transforms of `category` matching the flags and types, as activation objects in an
// array of task memory (each with one reference; free the array with co_task_mem_free).
HResult mft_enum_ex(const Guid& category, uint32_t flags, const RegisterTypeInfo* input,
                    const RegisterTypeInfo* output, Activate*** activates, uint32_t* count);

HResult mf_create_attributes(Attributes** out, uint32_t initial_size);
HResult mf_create_media_type(MediaType** out);
HResult mf_create_sample(Sample** out);
HResult mf_create_memory_buffer(uint32_t max_length, MediaBuffer** out);
HResult mf_create_dxgi_surface_buffer(const Guid& iid, const gpu::Ref<gpu::Texture2D>& texture,
                                      uint32_t subresource, bool bottom_up, MediaBuffer** out);
// The IID MFCreateDXGISurfaceBuffer expects for a texture.
inline constexpr Guid kIidTexture2D{0x6f15aaf2, 0xd208, 0x4e89, {0x9a, 0xb4, 0x48, 0x95, 0x35, 0xd3, 0x4f, 0x9c}};
HResult mf_create_dxgi_device_manager(uint32_t* reset_token, DxgiDeviceManager** out);

// For tests: live objects of this platform, startups not yet paired, misuse counted.
size_t live_objects();
int64_t startup_count();
uint64_t misuse_count();

}  // namespace vedur::os::mf
