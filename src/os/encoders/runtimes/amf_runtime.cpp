// The AMF-shaped runtime's stand-in ("amfrt64.dll" through the loader's name map). It answers
// the runtime version from the hardware profile, hands out the process's one factory, and
// makes contexts on the program's D3D11 device (AMD adapters only), encoder components for AV1
// and H.264 (when the profile has the codec), surfaces over NV12 and P010 textures, and
// buffers of real AV1 or H.264 from the software cores (libaom, openh264) compiled into this
// library.
//
// A component encodes on a worker thread of its own. SubmitInput copies the texture's pixels
// into the input queue (the texture may be written again as soon as the call returns) and
// answers INPUT_FULL while the queue holds its size of pictures not yet handed out;
// QueryOutput hands out finished pictures in order, REPEAT while none is ready (after waiting
// up to the QueryTimeout property), EOF once a drain has emptied the component.
//
// Properties are typed: each component knows its property names, their variant types, their
// ranges and whether they may change after Init; anything else is refused. Per-layer
// properties are "TL{n}.QL0.{name}" for the layers the component codes.
//
// Faults, by call name: "AMFFactory::CreateContext", "AMFFactory::CreateComponent",
// "AMFContext::InitDX11", "AMFContext::CreateSurfaceFromDX11Native", "AMFComponent::Init",
// "AMFComponent::ReInit", "AMFComponent::GetCaps", "AMFComponent::SubmitInput",
// "AMFComponent::QueryOutput", "AMFComponent::Drain", "AMFComponent::Flush",
// "AMFComponent::SetProperty({name})", "AMFComponent::KeyFrame", asked when a submitted picture
// asks for a key picture (any fault puts it off to the next picture), and "AMFComponent::Encode",
// asked by the worker for each picture: a failure there comes out of QueryOutput in the
// picture's place, an empty answer drops the picture (the encoder emits nothing for it), a hang
// holds the worker.

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os/encoders/amf_api.h"
#include "os/encoders/runtimes/host_link.h"
#include "os/encoders/soft/av1_core.h"
#include "os/encoders/soft/h264_core.h"

namespace {

namespace enc = vedur::os::encoders;
namespace gpu = vedur::os::gpu;
using vedur_runtime::fault;

constexpr uint32_t kAmdVendor = 0x1002;
constexpr uint32_t kNoTemporalLayers = 1;
constexpr uint32_t kCodedTemporalLayers = 3;   // the cores code one layer or L1T3
constexpr int64_t kMaxThroughput = 2'000'000;  // macroblocks per second per codec
constexpr int64_t kDefaultQueueSize = 16;

// --- bookkeeping ---------------------------------------------------------------------------------

struct Registry {
  std::mutex mutex;
  std::set<const void*> live;
  uint64_t misuse = 0;
  uint64_t sessions = 0;
  std::string last_misuse;
  int64_t requested_throughput[2] = {0, 0};  // AV1, H.264
};

Registry& registry() {
  static Registry r;
  return r;
}

void note_misuse(const std::string& what) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  ++r.misuse;
  r.last_misuse = what;
}

bool is_live(const void* object) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return object && r.live.count(object) > 0;
}

// The fault plan's answer for a call: true when planned, with the result to give (0 for an
// emptied call).
bool faulted(const std::string& call, VamfResult& result) {
  const auto f = fault(call.c_str());
  if (f.kind == VEDUR_FAULT_FAIL) result = static_cast<VamfResult>(f.code);
  else if (f.kind == VEDUR_FAULT_EMPTY) result = VAMF_OK;
  else return false;
  return true;
}

bool runtime(VedurRuntimeProfile& p) { return vedur_runtime::profile("amf", p) && p.present; }

std::u16string wide(const char16_t* s) { return s ? std::u16string(s) : std::u16string(); }
std::string narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? char(c) : '?');
  return out;
}

bool same_guid(const VamfGuid& a, const VamfGuid& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// --- typed property storage ----------------------------------------------------------------------

struct PropertySpec {
  VamfVariantType type = VAMF_VARIANT_INT64;
  int64_t min = INT64_MIN, max = INT64_MAX;  // int64 values only
  bool fixed_after_init = false;
  std::optional<VamfVariant> initial;
};

VamfVariant v_bool(bool b) {
  VamfVariant v{};
  v.type = VAMF_VARIANT_BOOL;
  v.bool_value = b ? 1 : 0;
  return v;
}
VamfVariant v_int(int64_t i) {
  VamfVariant v{};
  v.type = VAMF_VARIANT_INT64;
  v.int64_value = i;
  return v;
}
VamfVariant v_rate(uint32_t num, uint32_t den) {
  VamfVariant v{};
  v.type = VAMF_VARIANT_RATE;
  v.rate_value = {num, den};
  return v;
}

// Names and types an object accepts, and the values set so far. A name that is not known is
// refused with NOT_FOUND, a variant of another type with INVALID_DATA_TYPE, an integer outside
// its range with OUT_OF_RANGE, and a set-up value changed after Init with WRONG_STATE.
class Storage {
 public:
  std::map<std::u16string, PropertySpec> specs;
  std::map<std::u16string, VamfVariant> values;
  bool initialised = false;
  bool read_only = false;

  VamfResult set(const std::u16string& name, const VamfVariant& v) {
    if (read_only) return VAMF_ACCESS_DENIED;
    auto it = specs.find(name);
    if (it == specs.end()) return VAMF_NOT_FOUND;
    const PropertySpec& s = it->second;
    if (v.type != s.type) return VAMF_INVALID_DATA_TYPE;
    if (s.type == VAMF_VARIANT_INT64 && (v.int64_value < s.min || v.int64_value > s.max)) return VAMF_OUT_OF_RANGE;
    if (s.type == VAMF_VARIANT_RATE && (v.rate_value.num == 0 || v.rate_value.den == 0)) return VAMF_OUT_OF_RANGE;
    if (s.type == VAMF_VARIANT_SIZE && (v.size_value.width <= 0 || v.size_value.height <= 0)) return VAMF_OUT_OF_RANGE;
    if (initialised && s.fixed_after_init) return VAMF_WRONG_STATE;
    values[name] = v;
    return VAMF_OK;
  }

  VamfResult get(const std::u16string& name, VamfVariant* out) const {
    if (!out) return VAMF_INVALID_POINTER;
    if (auto it = values.find(name); it != values.end()) {
      *out = it->second;
      return VAMF_OK;
    }
    auto s = specs.find(name);
    if (s == specs.end() || !s->second.initial) return VAMF_NOT_FOUND;
    *out = *s->second.initial;
    return VAMF_OK;
  }

  // Internal reads and writes, past the checks.
  void put(const std::u16string& name, const VamfVariant& v) { values[name] = v; }
  int64_t integer(const std::u16string& name, int64_t fallback) const {
    VamfVariant v{};
    if (get(name, &v) != VAMF_OK) return fallback;
    if (v.type == VAMF_VARIANT_INT64) return v.int64_value;
    if (v.type == VAMF_VARIANT_BOOL) return v.bool_value;
    return fallback;
  }
  std::optional<VamfRate> rate(const std::u16string& name) const {
    VamfVariant v{};
    if (get(name, &v) != VAMF_OK || v.type != VAMF_VARIANT_RATE) return std::nullopt;
    return v.rate_value;
  }

  void declare(const std::u16string& name, PropertySpec spec) { specs[name] = std::move(spec); }
};

// --- objects -------------------------------------------------------------------------------------

// What every object shares: its reference count and its place in the registry.
struct Object {
  std::atomic<int32_t> references{1};
  Storage props;
  virtual ~Object() = default;
};

template <class T>
T* enter(const void* self, const char* call) {
  if (!is_live(self)) {
    note_misuse(std::string(call) + " on an object that is not live");
    return nullptr;
  }
  return static_cast<T*>(const_cast<void*>(self));
}

template <class T>
void born(T* object) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.live.insert(static_cast<const void*>(object));
}

template <class T>
int32_t acquire_entry(typename T::Face* self) {
  T* o = enter<T>(static_cast<void*>(static_cast<T*>(self)), "Acquire");
  return o ? ++o->references : 0;
}

template <class T>
int32_t release_entry(typename T::Face* self) {
  T* o = enter<T>(static_cast<void*>(static_cast<T*>(self)), "Release");
  if (!o) return 0;
  const int32_t left = --o->references;
  if (left == 0) {
    {
      Registry& r = registry();
      std::lock_guard lock(r.mutex);
      r.live.erase(static_cast<const void*>(o));
    }
    delete o;
  }
  return left;
}

template <class T>
VamfResult set_property_entry(typename T::Face* self, const char16_t* name, VamfVariant value) {
  T* o = enter<T>(static_cast<void*>(static_cast<T*>(self)), "SetProperty");
  if (!o) return VAMF_INVALID_POINTER;
  if (!name) return VAMF_INVALID_POINTER;
  return o->set_property(wide(name), value);
}

template <class T>
VamfResult get_property_entry(typename T::Face* self, const char16_t* name, VamfVariant* value) {
  T* o = enter<T>(static_cast<void*>(static_cast<T*>(self)), "GetProperty");
  if (!o) return VAMF_INVALID_POINTER;
  if (!name || !value) return VAMF_INVALID_POINTER;
  std::lock_guard lock(o->mutex);
  return o->props.get(wide(name), value);
}

struct Context;
struct Component;

// --- data: surfaces and buffers ------------------------------------------------------------------

struct Buffer;
struct Surface;

template <class T>
VamfResult data_query_interface(typename T::Face* self, const VamfGuid* iid, void** out);

template <class T>
struct DataObject : Object, T::FaceBase {
  std::mutex mutex;
  int64_t pts = 0, duration = 0;
  VamfResult set_property(const std::u16string& name, const VamfVariant& v) {
    std::lock_guard lock(mutex);
    return props.set(name, v);
  }
};

template <class T>
int32_t data_type_entry(typename T::Face* self) {
  T* o = enter<T>(static_cast<void*>(static_cast<T*>(self)), "GetDataType");
  return o ? T::kDataType : -1;
}
template <class T>
void set_pts_entry(typename T::Face* self, int64_t pts) {
  if (T* o = enter<T>(static_cast<void*>(static_cast<T*>(self)), "SetPts")) o->pts = pts;
}
template <class T>
int64_t get_pts_entry(typename T::Face* self) {
  T* o = enter<T>(static_cast<void*>(static_cast<T*>(self)), "GetPts");
  return o ? o->pts : 0;
}
template <class T>
void set_duration_entry(typename T::Face* self, int64_t d) {
  if (T* o = enter<T>(static_cast<void*>(static_cast<T*>(self)), "SetDuration")) o->duration = d;
}
template <class T>
int64_t get_duration_entry(typename T::Face* self) {
  T* o = enter<T>(static_cast<void*>(static_cast<T*>(self)), "GetDuration");
  return o ? o->duration : 0;
}

struct BufferTypes {
  using Face = VamfBuffer;
  using FaceBase = VamfBuffer;
};
struct SurfaceTypes {
  using Face = VamfSurface;
  using FaceBase = VamfSurface;
};

struct Buffer final : DataObject<BufferTypes> {
  using Face = VamfBuffer;
  static constexpr int32_t kDataType = VAMF_DATA_BUFFER;
  static const VamfBufferVtbl kVtbl;
  std::vector<uint8_t> bytes;
  Buffer() { vtbl = &kVtbl; }
};

// The pixels a surface was made over are read when it is submitted.
struct Surface final : DataObject<SurfaceTypes> {
  using Face = VamfSurface;
  static constexpr int32_t kDataType = VAMF_DATA_SURFACE;
  static const VamfSurfaceVtbl kVtbl;
  Context* context = nullptr;  // counted reference
  void* texture = nullptr;
  uint32_t width = 0, height = 0;
  int32_t format = 0;
  Surface();
  ~Surface() override;
};

// Per-picture properties a surface takes.
Storage surface_storage() {
  Storage s;
  s.declare(u"ForcePictureType", {VAMF_VARIANT_INT64, 0, 5});
  s.declare(u"InsertSPS", {VAMF_VARIANT_BOOL});
  s.declare(u"InsertPPS", {VAMF_VARIANT_BOOL});
  s.declare(u"StatisticsFeedback", {VAMF_VARIANT_BOOL});
  s.declare(u"Av1ForceFrameType", {VAMF_VARIANT_INT64, 0, 3});
  s.declare(u"Av1StatisticsFeedback", {VAMF_VARIANT_BOOL});
  return s;
}

template <class T>
VamfResult data_query_interface(typename T::Face* self, const VamfGuid* iid, void** out) {
  T* o = enter<T>(static_cast<void*>(static_cast<T*>(self)), "QueryInterface");
  if (!o) return VAMF_INVALID_POINTER;
  if (!iid || !out) return VAMF_INVALID_POINTER;
  *out = nullptr;
  const VamfGuid data = VAMF_IID_DATA, buffer = VAMF_IID_BUFFER, surface = VAMF_IID_SURFACE;
  const VamfGuid& own = T::kDataType == VAMF_DATA_BUFFER ? buffer : surface;
  if (!same_guid(*iid, data) && !same_guid(*iid, own)) return VAMF_NO_INTERFACE;
  ++o->references;
  *out = static_cast<typename T::Face*>(o);
  return VAMF_OK;
}

uint64_t buffer_size(VamfBuffer* self) {
  Buffer* b = enter<Buffer>(static_cast<void*>(static_cast<Buffer*>(self)), "GetSize");
  return b ? b->bytes.size() : 0;
}
void* buffer_native(VamfBuffer* self) {
  Buffer* b = enter<Buffer>(static_cast<void*>(static_cast<Buffer*>(self)), "GetNative");
  return b && !b->bytes.empty() ? b->bytes.data() : nullptr;
}

int32_t surface_format(VamfSurface* self) {
  Surface* s = enter<Surface>(static_cast<void*>(static_cast<Surface*>(self)), "GetFormat");
  return s ? s->format : 0;
}

#define VAMF_DATA_TABLE(T)                                                                       \
  acquire_entry<T>, release_entry<T>, data_query_interface<T>, set_property_entry<T>,            \
      get_property_entry<T>, data_type_entry<T>, set_pts_entry<T>, get_pts_entry<T>,             \
      set_duration_entry<T>, get_duration_entry<T>

const VamfBufferVtbl Buffer::kVtbl{VAMF_DATA_TABLE(Buffer), buffer_size, buffer_native};
const VamfSurfaceVtbl Surface::kVtbl{VAMF_DATA_TABLE(Surface), surface_format};

// --- caps ----------------------------------------------------------------------------------------

struct Caps final : Object, VamfCaps {
  using Face = VamfCaps;
  static const VamfCapsVtbl kVtbl;
  std::mutex mutex;
  Caps() { vtbl = &kVtbl; }
  VamfResult set_property(const std::u16string&, const VamfVariant&) { return VAMF_ACCESS_DENIED; }
};

template <class T>
VamfResult no_interface(typename T::Face* self, const VamfGuid* iid, void** out) {
  if (!enter<T>(static_cast<void*>(static_cast<T*>(self)), "QueryInterface")) return VAMF_INVALID_POINTER;
  if (!iid || !out) return VAMF_INVALID_POINTER;
  *out = nullptr;
  return VAMF_NO_INTERFACE;
}

int32_t caps_acceleration(VamfCaps* self) {
  return enter<Caps>(static_cast<void*>(static_cast<Caps*>(self)), "GetAccelerationType") ? VAMF_ACCEL_HARDWARE : -1;
}

const VamfCapsVtbl Caps::kVtbl{acquire_entry<Caps>, release_entry<Caps>, no_interface<Caps>,
                               set_property_entry<Caps>, get_property_entry<Caps>, caps_acceleration};

// --- context -------------------------------------------------------------------------------------

struct Context final : Object, VamfContext {
  using Face = VamfContext;
  static const VamfContextVtbl kVtbl;
  std::mutex mutex;
  bool dx11 = false;
  uint32_t components_open = 0;  // components initialised on this context
  Context() { vtbl = &kVtbl; }
  VamfResult set_property(const std::u16string& name, const VamfVariant& v) {
    std::lock_guard lock(mutex);
    return props.set(name, v);
  }
};

Context* as_context(VamfContext* self, const char* call) {
  return enter<Context>(static_cast<void*>(static_cast<Context*>(self)), call);
}

Surface::Surface() {
  vtbl = &kVtbl;
  props = surface_storage();
}
Surface::~Surface() {
  if (context) release_entry<Context>(context);
}

VamfResult context_terminate(VamfContext* self) {
  Context* c = as_context(self, "AMFContext::Terminate");
  if (!c) return VAMF_INVALID_POINTER;
  std::lock_guard lock(c->mutex);
  if (c->components_open > 0) {
    note_misuse("AMFContext::Terminate with encoders still initialised on it");
    return VAMF_WRONG_STATE;
  }
  c->dx11 = false;
  return VAMF_OK;
}

VamfResult context_init_dx11(VamfContext* self, void* device, int32_t version) {
  Context* c = as_context(self, "AMFContext::InitDX11");
  if (!c) return VAMF_INVALID_POINTER;
  VamfResult result = VAMF_OK;
  if (faulted("AMFContext::InitDX11", result)) return result;
  if (!device) return VAMF_INVALID_ARG;
  if (version != VAMF_DX11_0 && version != VAMF_DX11_1) return VAMF_INVALID_ARG;
  std::lock_guard lock(c->mutex);
  if (c->dx11) {
    note_misuse("AMFContext::InitDX11 on an initialised context");
    return VAMF_ALREADY_INITIALIZED;
  }
  const int64_t vendor = vedur_runtime::device_vendor(device);
  if (vendor < 0) return VAMF_DIRECTX_FAILED;
  if (vendor != kAmdVendor) return VAMF_NO_DEVICE;
  c->dx11 = true;
  return VAMF_OK;
}

VamfResult context_create_surface(VamfContext* self, void* texture, VamfSurface** out) {
  Context* c = as_context(self, "AMFContext::CreateSurfaceFromDX11Native");
  if (!c) return VAMF_INVALID_POINTER;
  if (!out) return VAMF_INVALID_POINTER;
  *out = nullptr;
  VamfResult result = VAMF_OK;
  if (faulted("AMFContext::CreateSurfaceFromDX11Native", result)) return result;
  if (!texture) return VAMF_INVALID_POINTER;
  std::lock_guard lock(c->mutex);
  if (!c->dx11) {
    note_misuse("AMFContext::CreateSurfaceFromDX11Native before InitDX11");
    return VAMF_NOT_INITIALIZED;
  }
  VedurTexturePlanes planes{};
  auto describe = [](void* out, const VedurTexturePlanes* p) { *static_cast<VedurTexturePlanes*>(out) = *p; };
  if (!vedur_runtime::read_texture(texture, describe, &planes)) return VAMF_INVALID_ARG;
  int32_t format = 0;
  if (planes.format == uint32_t(gpu::Format::NV12)) format = VAMF_SURFACE_NV12;
  else if (planes.format == uint32_t(gpu::Format::P010)) format = VAMF_SURFACE_P010;
  else return VAMF_SURFACE_FORMAT_NOT_SUPPORTED;
  auto* s = new Surface();
  s->texture = texture;
  s->width = planes.width;
  s->height = planes.height;
  s->format = format;
  ++c->references;
  s->context = c;
  born(s);
  *out = s;
  return VAMF_OK;
}

const VamfContextVtbl Context::kVtbl{acquire_entry<Context>,    release_entry<Context>, no_interface<Context>,
                                     set_property_entry<Context>, get_property_entry<Context>, context_terminate,
                                     context_init_dx11,          context_create_surface};

// --- component -----------------------------------------------------------------------------------

enum class Codec { Av1 = 0, H264 = 1 };

// The property names a codec's encoder uses for the things the stand-in acts on.
struct Names {
  const char16_t* usage;
  const char16_t* frame_size;
  const char16_t* frame_rate;
  const char16_t* target;
  const char16_t* queue_size;
  const char16_t* query_timeout;
  const char16_t* gop;
  const char16_t* force;          // per picture
  int64_t force_key_value;
  const char16_t* stats_request;  // per picture
  const char16_t* stats_qp;       // on the output
  const char16_t* picture_type;   // on the output
  const char16_t* max_throughput;
  const char16_t* requested_throughput;
};

const Names kAv1Names{u"Av1Usage",          u"Av1FrameSize",  u"Av1FrameRate",     u"Av1TargetBitrate",
                      u"Av1InputQueueSize", u"Av1QueryTimeout", u"Av1GOPSize",     u"Av1ForceFrameType",
                      1,                    u"Av1StatisticsFeedback", u"Av1StatisticsFeedbackAvgQIndex",
                      VAMF_AV1_OUTPUT_PICTURE_TYPE, u"Av1CapMaxThroughput", u"Av1CapRequestedThroughput"};
const Names kAvcNames{u"Usage",          u"FrameSize",    u"FrameRate",  u"TargetBitrate",
                      u"InputQueueSize", u"QueryTimeout", u"IDRPeriod",  u"ForcePictureType",
                      2,                 u"StatisticsFeedback", u"StatisticsFeedbackAvgQP",
                      VAMF_OUTPUT_PICTURE_TYPE, u"MaxThroughput", u"RequestedThroughput"};

constexpr int64_t kMaxRate = 4'294'967'295;

// Properties the AV1 encoder takes ("layered" ones also per temporal layer).
struct Spec {
  const char16_t* name;
  PropertySpec spec;
  bool layered = false;
};

std::vector<Spec> av1_specs(const VedurRuntimeProfile& p) {
  const VamfVariantType I = VAMF_VARIANT_INT64, B = VAMF_VARIANT_BOOL;
  return {
      {u"Av1Usage", {I, 0, 3, true, v_int(0)}},
      {u"Av1Profile", {I, 1, 1, true, v_int(1)}},
      {u"Av1ColorBitDepth", {I, 8, p.ten_bit ? 10 : 8, true, v_int(8)}},
      {u"Av1FrameSize", {VAMF_VARIANT_SIZE, 0, 0, true}},
      {u"Av1FrameRate", {VAMF_VARIANT_RATE, 0, 0, false, v_rate(30, 1)}, true},
      {u"Av1QualityPreset", {I, 0, 100, false, v_int(70)}},
      {u"Av1EncodingLatencyMode", {I, 0, 3, true, v_int(0)}},
      {u"Av1AlignmentMode", {I, 1, 3, true, v_int(1)}},
      {u"Av1BPicturesPattern", {I, 0, 0, true, v_int(0)}},
      {u"Av1MaxConsecutiveBPictures", {I, 0, 0, true, v_int(0)}},
      {u"Av1AdaptiveMiniGop", {B, 0, 0, true, v_bool(false)}},
      {u"Av1GOPSize", {I, 0, 1000, false, v_int(0)}},
      {u"Av1IntraPeriod", {I, 0, 1000, false, v_int(0)}},
      {u"Av1HeaderInsertionMode", {I, 0, 2, false, v_int(0)}},
      {u"Av1IntraRefreshMode", {I, 0, 3, false, v_int(0)}},
      {u"Av1MaxNumOfTemporalLayers", {I, 1, 4, true, v_int(1)}},
      {u"Av1NumTemporalLayers", {I, 1, 4, true, v_int(1)}},
      {u"Av1RateControlMethod", {I, 0, 4, false, v_int(0)}},
      {u"Av1TargetBitrate", {I, 1, kMaxRate, false, v_int(20'000'000)}, true},
      {u"Av1PeakBitrate", {I, 1, kMaxRate, false, v_int(30'000'000)}, true},
      {u"Av1VBVBufferSize", {I, 1, kMaxRate, false, v_int(20'000'000)}, true},
      {u"Av1InitialVBVBufferFullness", {I, 0, 64, false, v_int(64)}},
      {u"Av1MaxCompressedFrameSize", {I, 0, kMaxRate, false, v_int(0)}, true},
      {u"Av1ScreenContentTools", {B, 0, 0, false, v_bool(false)}},
      {u"Av1PaletteMode", {B, 0, 0, false, v_bool(false)}},
      {u"Av1AQMode", {I, 0, 1, false, v_int(0)}},
      {u"Av1HighMotionQualityBoost", {B, 0, 0, false, v_bool(false)}},
      {u"Av1EnablePreAnalysis", {B, 0, 0, true, v_bool(false)}},
      {u"Av1RateControlPreEncode", {B, 0, 0, true, v_bool(false)}},
      {u"Av1InputQueueSize", {I, 1, 32, true, v_int(kDefaultQueueSize)}},
      {u"Av1QueryTimeout", {I, 0, 1000, false, v_int(0)}},
      {u"Av1InputColorProfile", {I, 0, 15, true, v_int(0)}},
      {u"Av1InputColorTransferChar", {I, 0, 18, true, v_int(2)}},
      {u"Av1InputColorPrimaries", {I, 0, 22, true, v_int(2)}},
      {u"Av1InMatrixCoeff", {I, 0, 14, true, v_int(2)}},
      {u"Av1InputFullRangeColor", {B, 0, 0, true, v_bool(false)}},
      {u"Av1OutputColorProfile", {I, 0, 15, true, v_int(0)}},
      {u"Av1OutputColorTransferChar", {I, 0, 18, true, v_int(2)}},
      {u"Av1OutputColorPrimaries", {I, 0, 22, true, v_int(2)}},
      {u"Av1OutMatrixCoeff", {I, 0, 14, true, v_int(2)}},
      {u"Av1NominalRange", {B, 0, 0, true, v_bool(false)}},
      {u"Av1EnforceHRD", {B, 0, 0, false, v_bool(false)}, true},
      {u"Av1FillerData", {B, 0, 0, false, v_bool(false)}, true},
      {u"Av1RateControlSkipFrameEnable", {B, 0, 0, false, v_bool(false)}, true},
      {u"Av1MinQIndex_Intra", {I, 0, 255, false, v_int(0)}, true},
      {u"Av1MinQIndex_Inter", {I, 0, 255, false, v_int(0)}, true},
      {u"Av1MaxQIndex_Intra", {I, 0, 255, false, v_int(255)}, true},
      {u"Av1MaxQIndex_Inter", {I, 0, 255, false, v_int(255)}, true},
  };
}

std::vector<Spec> avc_specs() {
  const VamfVariantType I = VAMF_VARIANT_INT64, B = VAMF_VARIANT_BOOL;
  return {
      {u"Usage", {I, 0, 5, true, v_int(0)}},
      {u"Profile", {I, 66, 257, true, v_int(77)}},
      {u"CABACEnable", {I, 0, 2, true, v_int(0)}},
      {u"FrameSize", {VAMF_VARIANT_SIZE, 0, 0, true}},
      {u"FrameRate", {VAMF_VARIANT_RATE, 0, 0, false, v_rate(30, 1)}},
      {u"AspectRatio", {VAMF_VARIANT_RATIO, 0, 0, true}},
      {u"QualityPreset", {I, 0, 2, false, v_int(0)}},
      {u"LowLatencyInternal", {B, 0, 0, true, v_bool(false)}},
      {u"BPicturesPattern", {I, 0, 0, true, v_int(0)}},
      {u"MaxConsecutiveBPictures", {I, 0, 0, true, v_int(0)}},
      {u"AdaptiveMiniGOP", {B, 0, 0, true, v_bool(false)}},
      {u"IDRPeriod", {I, 0, 1000, false, v_int(30)}},
      {u"IntraPeriod", {I, 0, 1000, false, v_int(0)}},
      {u"HeaderInsertionSpacing", {I, 0, 1000, false, v_int(0)}},
      {u"IntraRefreshMBsNumberPerSlot", {I, 0, 8160, false, v_int(0)}},
      {u"RateControlMethod", {I, 0, 4, false, v_int(1)}},
      {u"TargetBitrate", {I, 1, kMaxRate, false, v_int(20'000'000)}},
      {u"PeakBitrate", {I, 1, kMaxRate, false, v_int(30'000'000)}},
      {u"VBVBufferSize", {I, 1, kMaxRate, false, v_int(20'000'000)}},
      {u"InitialVBVBufferFullness", {I, 0, 64, false, v_int(64)}},
      {u"EnforceHRD", {B, 0, 0, false, v_bool(false)}},
      {u"FillerDataEnable", {B, 0, 0, false, v_bool(false)}},
      {u"RateControlSkipFrameEnable", {B, 0, 0, false, v_bool(false)}},
      {u"MinQP", {I, 0, 51, false, v_int(18)}},
      {u"MaxQP", {I, 0, 51, false, v_int(51)}},
      {u"MaxAUSize", {I, 0, kMaxRate, false, v_int(0)}},
      {u"EnableVBAQ", {B, 0, 0, false, v_bool(false)}},
      {u"HighMotionQualityBoostEnable", {B, 0, 0, false, v_bool(false)}},
      {u"EnablePreAnalysis", {B, 0, 0, true, v_bool(false)}},
      {u"RateControlPreanalysisEnable", {I, 0, 1, true, v_int(0)}},
      {u"InputQueueSize", {I, 1, 32, true, v_int(kDefaultQueueSize)}},
      {u"QueryTimeout", {I, 0, 1000, false, v_int(0)}},
      {u"InColorProfile", {I, 0, 15, true, v_int(0)}},
      {u"InColorTransferChar", {I, 0, 18, true, v_int(2)}},
      {u"InColorPrimaries", {I, 0, 22, true, v_int(2)}},
      {u"InMatrixCoeff", {I, 0, 14, true, v_int(2)}},
      {u"InputFullRangeColor", {B, 0, 0, true, v_bool(false)}},
      {u"OutColorProfile", {I, 0, 15, true, v_int(0)}},
      {u"OutColorTransferChar", {I, 0, 18, true, v_int(2)}},
      {u"OutColorPrimaries", {I, 0, 22, true, v_int(2)}},
      {u"OutMatrixCoeff", {I, 0, 14, true, v_int(2)}},
      {u"FullRangeColor", {B, 0, 0, true, v_bool(false)}},
  };
}

std::u16string layer_name(uint32_t layer, const std::u16string& name) {
  std::u16string out = u"TL";
  out += char16_t(u'0' + layer);
  out += u".QL0.";
  return out + name;
}

// One picture waiting to be encoded, with the settings in force when it was submitted.
struct Input {
  gpu::Format format = gpu::Format::NV12;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> luma, chroma;
  uint32_t luma_stride = 0, chroma_stride = 0;
  int64_t pts = 0, duration = 0;
  uint64_t index = 0;
  bool force_key = false;
  bool stats = false;
  uint32_t bitrate = 0;
  uint32_t fps = 0;
};

// What came out for one picture: a buffer, or the code the encode failed with.
struct Output {
  Buffer* buffer = nullptr;  // counted reference, handed to the caller
  VamfResult error = VAMF_OK;
};

struct Component final : Object, VamfComponent {
  using Face = VamfComponent;
  static const VamfComponentVtbl kVtbl;

  Codec codec = Codec::Av1;
  const Names* names = &kAv1Names;
  Context* context = nullptr;  // counted reference
  VedurRuntimeProfile profile{};
  uint32_t layers = kNoTemporalLayers;

  std::mutex mutex;
  std::condition_variable changed;
  // Session state, while initialised.
  bool initialised = false;
  int32_t format = 0;
  uint32_t width = 0, height = 0;
  int64_t throughput = 0;
  bool draining = false;
  bool stopping = false;
  bool key_next = false;  // after a flush
  bool key_late = false;  // a key picture asked for and not yet given
  uint64_t submitted = 0;
  size_t in_flight = 0;   // submitted, not yet handed out (or dropped)
  std::deque<Input> queue;
  std::deque<Output> outputs;
  bool encoding = false;
  uint64_t generation = 0;  // bumped by flush: work of an older generation is dropped
  std::unique_ptr<enc::Av1Core> av1;
  std::unique_ptr<enc::H264Core> h264;
  uint64_t since_key = 0;
  std::thread worker;

  Component() { vtbl = &kVtbl; }
  ~Component() override {
    close();
    if (context) release_entry<Context>(context);
  }

  VamfResult set_property(const std::u16string& name, const VamfVariant& v);
  uint32_t bitrate_locked() const;
  uint32_t fps_locked() const;
  VamfResult open_locked(int32_t fmt, uint32_t w, uint32_t h);
  void close_locked(std::unique_lock<std::mutex>& lock);
  bool close();
  void run();
  Output encode(Input& in);
};

Component* as_component(VamfComponent* self, const char* call) {
  return enter<Component>(static_cast<void*>(static_cast<Component*>(self)), call);
}

// A layer property's plain name and layer, when `name` is one.
std::optional<std::pair<uint32_t, std::u16string>> split_layer_name(const std::u16string& name) {
  if (name.size() < 8 || name.compare(0, 2, u"TL") != 0 || name[2] < u'0' || name[2] > u'9' ||
      name.compare(3, 5, u".QL0.") != 0) {
    return std::nullopt;
  }
  return std::make_pair(uint32_t(name[2] - u'0'), name.substr(8));
}

VamfResult Component::set_property(const std::u16string& name, const VamfVariant& v) {
  VamfResult result = VAMF_OK;
  if (faulted("AMFComponent::SetProperty(" + narrow(name) + ")", result)) return result;
  std::lock_guard lock(mutex);
  if (auto layer = split_layer_name(name)) {
    // Per-layer values exist for the layers the encoder codes (asked for before Init).
    const uint32_t coded = initialised ? layers : uint32_t(props.integer(u"Av1NumTemporalLayers", 1));
    if (codec != Codec::Av1 || layer->first >= coded || coded < 2) return VAMF_NOT_FOUND;
  }
  return props.set(name, v);
}

// The rate the encoder aims at: with temporal layers, the sum of the layers' own targets when
// they have any, else the whole stream's.
uint32_t Component::bitrate_locked() const {
  int64_t rate = props.integer(names->target, 0);
  if (layers > 1) {
    int64_t sum = 0;
    for (uint32_t l = 0; l < layers; ++l) sum += std::max<int64_t>(0, props.integer(layer_name(l, names->target), 0));
    if (sum > 0) rate = sum;
  }
  return uint32_t(std::clamp<int64_t>(rate, 1, kMaxRate));
}

uint32_t Component::fps_locked() const {
  const auto r = props.rate(names->frame_rate);
  if (!r || r->den == 0) return 30;
  return std::max<uint32_t>(1, (r->num + r->den / 2) / r->den);
}

VamfResult Component::open_locked(int32_t fmt, uint32_t w, uint32_t h) {
  const bool ten_bit = codec == Codec::Av1 && props.integer(u"Av1ColorBitDepth", 8) == 10;
  if (fmt != VAMF_SURFACE_NV12 && fmt != VAMF_SURFACE_P010) return VAMF_SURFACE_FORMAT_NOT_SUPPORTED;
  if (codec == Codec::H264 && fmt != VAMF_SURFACE_NV12) return VAMF_SURFACE_FORMAT_NOT_SUPPORTED;
  if ((fmt == VAMF_SURFACE_P010) != ten_bit) return VAMF_INVALID_FORMAT;
  const auto& limits = codec == Codec::Av1 ? enc::Av1Core::kLimits : enc::H264Core::kLimits;
  if (!enc::check_size("AMF", w, h, limits)) return VAMF_INVALID_RESOLUTION;

  uint32_t coded_layers = kNoTemporalLayers;
  if (codec == Codec::Av1) {
    const int64_t asked = props.integer(u"Av1NumTemporalLayers", 1);
    if (asked > props.integer(u"Av1MaxNumOfTemporalLayers", 1)) return VAMF_INVALID_ARG;
    if (asked != 1 && asked != 3) return VAMF_NOT_SUPPORTED;
    // The hardware codes as many layers as it has, up to what was asked.
    if (asked == 3 && profile.temporal_layers >= kCodedTemporalLayers) coded_layers = kCodedTemporalLayers;
  }

  {
    Registry& r = registry();
    std::lock_guard rl(r.mutex);
    if (profile.max_sessions != 0 && r.sessions >= profile.max_sessions) return VAMF_ACCESS_DENIED;
    ++r.sessions;
  }
  auto give_back = [] {
    Registry& r = registry();
    std::lock_guard rl(r.mutex);
    --r.sessions;
  };

  layers = coded_layers;
  const uint32_t rate = bitrate_locked(), fps = fps_locked();
  if (codec == Codec::Av1) {
    enc::Av1Config c;
    c.width = w;
    c.height = h;
    c.fps = fps;
    c.bitrate_bps = rate;
    c.ten_bit = ten_bit;
    c.temporal_layers = coded_layers == kCodedTemporalLayers;
    auto core = enc::Av1Core::create(c);
    if (!core) {
      give_back();
      return VAMF_FAIL;
    }
    av1 = std::move(*core);
    props.put(u"Av1NumTemporalLayers", v_int(coded_layers));
  } else {
    enc::H264Config c;
    c.width = w;
    c.height = h;
    c.fps = fps;
    c.bitrate_bps = rate;
    const int64_t prof = props.integer(u"Profile", 77);
    c.baseline = prof == 66 || prof == 256;
    auto core = enc::H264Core::create(c);
    if (!core) {
      give_back();
      return VAMF_FAIL;
    }
    h264 = std::move(*core);
  }
  format = fmt;
  width = w;
  height = h;
  throughput = int64_t((w + 15) / 16) * ((h + 15) / 16) * fps;
  {
    Registry& r = registry();
    std::lock_guard rl(r.mutex);
    r.requested_throughput[int(codec)] += throughput;
  }
  initialised = true;
  props.initialised = true;
  draining = stopping = key_next = false;
  since_key = 0;
  submitted = 0;
  in_flight = 0;
  try {
    worker = std::thread([this] { run(); });
  } catch (...) {
    std::unique_lock lock(mutex, std::adopt_lock);
    close_locked(lock);
    lock.release();
    return VAMF_OUT_OF_MEMORY;
  }
  return VAMF_OK;
}

// Ends the session: the worker stops after its picture, queued work and outputs are dropped.
void Component::close_locked(std::unique_lock<std::mutex>& lock) {
  if (!initialised) return;
  stopping = true;
  ++generation;
  changed.notify_all();
  if (worker.joinable()) {
    lock.unlock();
    worker.join();
    lock.lock();
  }
  queue.clear();
  for (Output& o : outputs) {
    if (o.buffer) release_entry<Buffer>(o.buffer);
  }
  outputs.clear();
  av1.reset();
  h264.reset();
  initialised = false;
  props.initialised = false;
  in_flight = 0;
  Registry& r = registry();
  std::lock_guard rl(r.mutex);
  --r.sessions;
  r.requested_throughput[int(codec)] -= throughput;
  throughput = 0;
}

// Ends an initialised session; answers whether there was one.
bool Component::close() {
  std::unique_lock lock(mutex);
  if (!initialised) return false;
  close_locked(lock);
  std::lock_guard cl(context->mutex);
  --context->components_open;
  return true;
}

Output Component::encode(Input& in) {
  Output out;
  const enc::FrameView view{in.format, in.width, in.height, in.luma, in.luma_stride, in.chroma, in.chroma_stride};
  vedur::Result<enc::EncodedUnit> unit = vedur::Err("no core");
  if (av1) {
    if (av1->config().bitrate_bps != in.bitrate || av1->config().fps != in.fps) {
      if (!av1->reconfigure(in.bitrate, in.fps)) return {nullptr, VAMF_FAIL};
    }
    unit = av1->encode(view, in.index, in.force_key);
  } else if (h264) {
    if (h264->config().bitrate_bps != in.bitrate || h264->config().fps != in.fps) {
      if (!h264->reconfigure(in.bitrate, in.fps)) return {nullptr, VAMF_FAIL};
    }
    unit = h264->encode(view, in.index, in.force_key);
  }
  if (!unit) return {nullptr, VAMF_FAIL};
  auto* b = new Buffer();
  b->bytes = std::move(unit->data);
  b->pts = in.pts;
  b->duration = in.duration;
  b->props.put(names->picture_type, v_int(unit->keyframe ? VAMF_PICTURE_KEY : VAMF_PICTURE_INTER));
  if (codec == Codec::Av1) b->props.put(VAMF_AV1_OUTPUT_TEMPORAL_ID, v_int(unit->temporal_id));
  if (in.stats) b->props.put(names->stats_qp, v_int(unit->qp));
  b->props.read_only = true;
  born(b);
  out.buffer = b;
  return out;
}

void Component::run() {
  pthread_setname_np(pthread_self(), codec == Codec::Av1 ? "amf-av1" : "amf-avc");
  std::unique_lock lock(mutex);
  for (;;) {
    changed.wait(lock, [&] { return stopping || !queue.empty(); });
    if (stopping) return;
    Input in = std::move(queue.front());
    queue.pop_front();
    const uint64_t gen = generation;
    encoding = true;
    lock.unlock();
    Output out;
    bool dropped = false;
    VamfResult planned = VAMF_OK;
    if (faulted("AMFComponent::Encode", planned)) {
      if (planned == VAMF_OK) dropped = true;
      else out.error = planned;
    } else {
      out = encode(in);
    }
    lock.lock();
    encoding = false;
    if (gen != generation) {
      if (out.buffer) release_entry<Buffer>(out.buffer);
    } else if (dropped) {
      --in_flight;
    } else {
      outputs.push_back(out);
    }
    changed.notify_all();
  }
}

// --- component entries ---------------------------------------------------------------------------

VamfResult init_session(Component* c, int32_t fmt, int32_t w, int32_t h) {
  std::lock_guard lock(c->mutex);
  if (c->initialised) {
    note_misuse("AMFComponent::Init on an initialised encoder");
    return VAMF_ALREADY_INITIALIZED;
  }
  {
    std::lock_guard cl(c->context->mutex);
    if (!c->context->dx11) {
      note_misuse("AMFComponent::Init on a context that is not initialised");
      return VAMF_NOT_INITIALIZED;
    }
  }
  if (w <= 0 || h <= 0) return VAMF_INVALID_RESOLUTION;
  const VamfResult result = c->open_locked(fmt, uint32_t(w), uint32_t(h));
  if (result == VAMF_OK) {
    std::lock_guard cl(c->context->mutex);
    ++c->context->components_open;
  }
  return result;
}

VamfResult component_init(VamfComponent* self, int32_t fmt, int32_t w, int32_t h) {
  Component* c = as_component(self, "AMFComponent::Init");
  if (!c) return VAMF_INVALID_POINTER;
  VamfResult result = VAMF_OK;
  if (faulted("AMFComponent::Init", result)) return result;
  return init_session(c, fmt, w, h);
}

VamfResult component_terminate(VamfComponent* self) {
  Component* c = as_component(self, "AMFComponent::Terminate");
  if (!c) return VAMF_INVALID_POINTER;
  c->close();
  return VAMF_OK;
}

VamfResult component_reinit(VamfComponent* self, int32_t w, int32_t h) {
  Component* c = as_component(self, "AMFComponent::ReInit");
  if (!c) return VAMF_INVALID_POINTER;
  VamfResult result = VAMF_OK;
  if (faulted("AMFComponent::ReInit", result)) return result;
  int32_t fmt = 0;
  {
    std::lock_guard lock(c->mutex);
    if (!c->initialised) {
      note_misuse("AMFComponent::ReInit before Init");
      return VAMF_NOT_INITIALIZED;
    }
    fmt = c->format;
  }
  c->close();
  return init_session(c, fmt, w, h);
}

// The initialised component behind an entry, with its lock held; null (and misuse counted) when
// it is not initialised.
Component* session(VamfComponent* self, const char* call, std::unique_lock<std::mutex>& lock,
                   VamfResult& result) {
  Component* c = as_component(self, call);
  if (!c) {
    result = VAMF_INVALID_POINTER;
    return nullptr;
  }
  lock = std::unique_lock(c->mutex);
  if (!c->initialised) {
    note_misuse(std::string(call) + " before Init");
    result = VAMF_NOT_INITIALIZED;
    return nullptr;
  }
  return c;
}

VamfResult component_drain(VamfComponent* self) {
  VamfResult result = VAMF_OK;
  if (faulted("AMFComponent::Drain", result)) return result;
  std::unique_lock<std::mutex> lock;
  Component* c = session(self, "AMFComponent::Drain", lock, result);
  if (!c) return result;
  c->draining = true;
  c->changed.notify_all();
  return VAMF_OK;
}

VamfResult component_flush(VamfComponent* self) {
  VamfResult result = VAMF_OK;
  if (faulted("AMFComponent::Flush", result)) return result;
  std::unique_lock<std::mutex> lock;
  Component* c = session(self, "AMFComponent::Flush", lock, result);
  if (!c) return result;
  ++c->generation;
  c->queue.clear();
  for (Output& o : c->outputs) {
    if (o.buffer) release_entry<Buffer>(o.buffer);
  }
  c->outputs.clear();
  c->changed.wait(lock, [&] { return !c->encoding; });
  c->in_flight = 0;
  c->draining = false;
  // The pictures the receiver would have referenced are gone: start again from a key picture.
  c->key_next = true;
  return VAMF_OK;
}

VamfResult component_submit(VamfComponent* self, VamfData* input) {
  VamfResult result = VAMF_OK;
  if (faulted("AMFComponent::SubmitInput", result)) return result;
  std::unique_lock<std::mutex> lock;
  Component* c = session(self, "AMFComponent::SubmitInput", lock, result);
  if (!c) return result;
  if (!input) return VAMF_INVALID_POINTER;
  auto* face = reinterpret_cast<VamfSurface*>(input);
  if (face->vtbl != &Surface::kVtbl) return VAMF_INVALID_DATA_TYPE;
  Surface* s = enter<Surface>(static_cast<void*>(static_cast<Surface*>(face)), "AMFComponent::SubmitInput(input)");
  if (!s) return VAMF_INVALID_POINTER;
  if (s->context != c->context) {
    note_misuse("AMFComponent::SubmitInput with a surface of another context");
    return VAMF_INVALID_ARG;
  }
  if (c->draining) return VAMF_EOF;
  if (s->format != c->format) return VAMF_INVALID_FORMAT;
  if (s->width != c->width || s->height != c->height) return VAMF_INVALID_RESOLUTION;
  const size_t capacity = size_t(c->props.integer(c->names->queue_size, kDefaultQueueSize));
  if (c->in_flight >= capacity) return VAMF_INPUT_FULL;

  // The picture is copied now: the texture may be written again once the call returns.
  Input in;
  auto copy = [](void* out, const VedurTexturePlanes* p) {
    auto& i = *static_cast<Input*>(out);
    i.format = gpu::Format(p->format);
    i.width = p->width;
    i.height = p->height;
    i.luma.assign(p->luma, p->luma + p->luma_size);
    i.luma_stride = p->luma_stride;
    if (p->chroma) i.chroma.assign(p->chroma, p->chroma + p->chroma_size);
    i.chroma_stride = p->chroma_stride;
  };
  if (!vedur_runtime::read_texture(s->texture, copy, &in)) {
    note_misuse("AMFComponent::SubmitInput with a texture that cannot be read (mapped)");
    return VAMF_DIRECTX_FAILED;
  }
  const gpu::Format want = c->format == VAMF_SURFACE_P010 ? gpu::Format::P010 : gpu::Format::NV12;
  if (in.width != c->width || in.height != c->height || in.format != want) return VAMF_INVALID_ARG;
  {
    std::lock_guard sl(s->mutex);
    in.pts = s->pts;
    in.duration = s->duration;
    in.force_key = s->props.integer(c->names->force, 0) == c->names->force_key_value;
    in.stats = s->props.integer(c->names->stats_request, 0) != 0;
  }
  // A key picture asked for comes late while the plan answers "AMFComponent::KeyFrame".
  if (in.force_key || c->key_late) {
    VamfResult late = VAMF_OK;
    c->key_late = faulted("AMFComponent::KeyFrame", late);
    in.force_key = !c->key_late;
  }
  const int64_t gop = c->props.integer(c->names->gop, 0);
  if (c->key_next || c->submitted == 0 || (gop > 0 && c->since_key + 1 >= uint64_t(gop))) in.force_key = true;
  c->since_key = in.force_key ? 0 : c->since_key + 1;
  c->key_next = false;
  in.index = c->submitted++;
  in.bitrate = c->bitrate_locked();
  in.fps = c->fps_locked();
  ++c->in_flight;
  c->queue.push_back(std::move(in));
  c->changed.notify_all();
  return VAMF_OK;
}

VamfResult component_query(VamfComponent* self, VamfData** output) {
  if (!output) return VAMF_INVALID_POINTER;
  *output = nullptr;
  VamfResult result = VAMF_OK;
  if (faulted("AMFComponent::QueryOutput", result)) return result;
  std::unique_lock<std::mutex> lock;
  Component* c = session(self, "AMFComponent::QueryOutput", lock, result);
  if (!c) return result;
  const int64_t timeout = c->props.integer(c->names->query_timeout, 0);
  if (c->outputs.empty() && timeout > 0 && c->in_flight > 0) {
    c->changed.wait_for(lock, std::chrono::milliseconds(timeout), [&] { return !c->outputs.empty(); });
  }
  if (c->outputs.empty()) return c->draining && c->in_flight == 0 ? VAMF_EOF : VAMF_REPEAT;
  Output o = c->outputs.front();
  c->outputs.pop_front();
  --c->in_flight;
  if (o.error != VAMF_OK) return o.error;
  *output = reinterpret_cast<VamfData*>(static_cast<VamfBuffer*>(o.buffer));
  return VAMF_OK;
}

VamfResult component_caps(VamfComponent* self, VamfCaps** out) {
  Component* c = as_component(self, "AMFComponent::GetCaps");
  if (!c) return VAMF_INVALID_POINTER;
  if (!out) return VAMF_INVALID_POINTER;
  *out = nullptr;
  VamfResult result = VAMF_OK;
  if (faulted("AMFComponent::GetCaps", result)) return result;
  auto* caps = new Caps();
  const Names& n = *c->names;
  int64_t requested = 0;
  {
    Registry& r = registry();
    std::lock_guard rl(r.mutex);
    requested = r.requested_throughput[int(c->codec)];
  }
  caps->props.put(n.max_throughput, v_int(kMaxThroughput));
  caps->props.put(n.requested_throughput, v_int(requested));
  if (c->codec == Codec::Av1) {
    caps->props.put(u"Av1CapMaxNumTemporalLayers", v_int(c->profile.temporal_layers));
    caps->props.put(u"Av1CapMaxBitDepth", v_int(c->profile.ten_bit ? 10 : 8));
    // The cores code any even size.
    caps->props.put(u"Av1WidthAlignmentFactor", v_int(2));
    caps->props.put(u"Av1HeightAlignmentFactor", v_int(2));
  }
  caps->props.read_only = true;
  born(caps);
  *out = caps;
  return VAMF_OK;
}

const VamfComponentVtbl Component::kVtbl{
    acquire_entry<Component>, release_entry<Component>, no_interface<Component>, set_property_entry<Component>,
    get_property_entry<Component>, component_init, component_reinit, component_terminate, component_drain,
    component_flush, component_submit, component_query, component_caps};

// --- factory -------------------------------------------------------------------------------------

VamfResult factory_create_context(VamfFactory*, VamfContext** out) {
  if (!out) return VAMF_INVALID_POINTER;
  *out = nullptr;
  VamfResult result = VAMF_OK;
  if (faulted("AMFFactory::CreateContext", result)) return result;
  auto* c = new Context();
  born(c);
  *out = c;
  return VAMF_OK;
}

VamfResult factory_create_component(VamfFactory*, VamfContext* context, const char16_t* id, VamfComponent** out) {
  if (!out) return VAMF_INVALID_POINTER;
  *out = nullptr;
  VamfResult result = VAMF_OK;
  if (faulted("AMFFactory::CreateComponent", result)) return result;
  Context* ctx = as_context(context, "AMFFactory::CreateComponent");
  if (!ctx || !id) return VAMF_INVALID_POINTER;
  {
    std::lock_guard lock(ctx->mutex);
    if (!ctx->dx11) {
      note_misuse("AMFFactory::CreateComponent on a context that is not initialised");
      return VAMF_NOT_INITIALIZED;
    }
  }
  VedurRuntimeProfile p;
  if (!runtime(p)) return VAMF_NO_DEVICE;
  const std::u16string name = wide(id);
  Codec codec;
  if (name == VAMF_ENCODER_AV1) codec = Codec::Av1;
  else if (name == VAMF_ENCODER_AVC) codec = Codec::H264;
  else return VAMF_CODEC_NOT_SUPPORTED;
  if ((codec == Codec::Av1 && !p.av1) || (codec == Codec::H264 && !p.h264)) return VAMF_ENCODER_NOT_PRESENT;

  auto* c = new Component();
  c->codec = codec;
  c->names = codec == Codec::Av1 ? &kAv1Names : &kAvcNames;
  c->profile = p;
  for (const Spec& s : codec == Codec::Av1 ? av1_specs(p) : avc_specs()) {
    c->props.declare(s.name, s.spec);
    if (!s.layered) continue;
    PropertySpec layered = s.spec;
    layered.initial.reset();
    for (uint32_t l = 0; l < kCodedTemporalLayers; ++l) c->props.declare(layer_name(l, s.name), layered);
  }
  ++ctx->references;
  c->context = ctx;
  born(c);
  *out = c;
  return VAMF_OK;
}

const VamfFactoryVtbl kFactoryVtbl{factory_create_context, factory_create_component};
VamfFactory g_factory{&kFactoryVtbl};

}  // namespace

VEDUR_RUNTIME_EXPORT int32_t VedurRuntimeAttach(const VedurHost* host) { return vedur_runtime::attach(host); }

VEDUR_RUNTIME_EXPORT int32_t VedurRuntimeReadCounters(VedurRuntimeCounters* out) {
  if (!out || out->size < sizeof(VedurRuntimeCounters)) return -1;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  out->live_objects = r.live.size();
  out->misuse = r.misuse;
  out->sessions = r.sessions;
  std::snprintf(out->last_misuse, sizeof out->last_misuse, "%s", r.last_misuse.c_str());
  return 0;
}

VEDUR_RUNTIME_EXPORT VamfResult AMFQueryVersion(uint64_t* version) {
  VamfResult result = VAMF_OK;
  if (faulted(VAMF_QUERY_VERSION, result)) {
    if (result == VAMF_OK && version) *version = 0;
    return result;
  }
  if (!version) return VAMF_INVALID_POINTER;
  VedurRuntimeProfile p;
  if (!runtime(p)) return VAMF_NO_DEVICE;
  *version = p.version;
  return VAMF_OK;
}

VEDUR_RUNTIME_EXPORT VamfResult AMFInit(uint64_t version, VamfFactory** factory) {
  VamfResult result = VAMF_OK;
  if (faulted(VAMF_INIT, result)) {
    if (result == VAMF_OK && factory) *factory = nullptr;
    return result;
  }
  if (!factory) return VAMF_INVALID_POINTER;
  *factory = nullptr;
  VedurRuntimeProfile p;
  if (!runtime(p)) return VAMF_NO_DEVICE;
  if (version > p.version) return VAMF_NOT_SUPPORTED;
  *factory = &g_factory;
  return VAMF_OK;
}
