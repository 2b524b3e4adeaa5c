// The AMF runtime, its context on the share's device, result texts, typed properties, the codec
// tables and the caps checks.

#include <algorithm>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "capture/encode/amf/session.h"
#include "core/log.h"
#include "core/math.h"
#include "core/winerr.h"
#include "os/dynlib/dynlib.h"
#include "os/gpu/adapter.h"
#include "os/kernel/error.h"

namespace vedur::capture::encode {

namespace {

constexpr const char* kAmfRuntimeLog = "app_lib::capture::encode::amf::session";
constexpr uint64_t kAmfInitVersion = VAMF_VERSION(1, 5, 2, 0);
constexpr uint32_t kAmdVendor = 0x1002;

std::string last_error_text() {
  const auto code = static_cast<uint32_t>(os::kernel::hresult_from_win32(os::kernel::get_last_error()));
  return core::WinError::from(code).text();
}

struct RuntimeState {
  std::mutex mutex;
  std::optional<AmfRuntime> runtime;
  os::dynlib::Module module = nullptr;
};

RuntimeState& runtime_state() {
  static RuntimeState state;
  return state;
}

AmfRuntime load_once(os::dynlib::Module& module) {
  AmfRuntime out;
  module = os::dynlib::load_library(VAMF_LIBRARY_NAME);
  if (!module) {
    out.error = fmt::format("amfrt64.dll not found: {}", last_error_text());
    return out;
  }
  auto query = reinterpret_cast<VamfQueryVersionFn>(os::dynlib::get_proc_address(module, VAMF_QUERY_VERSION));
  if (!query) {
    out.error = "AMFQueryVersion missing";
    return out;
  }
  uint64_t version = 0;
  if (auto r = amf_result_error(query(&version), "AMFQueryVersion"); !r) {
    out.error = r.error();
    return out;
  }
  auto init = reinterpret_cast<VamfInitFn>(os::dynlib::get_proc_address(module, VAMF_INIT));
  if (!init) {
    out.error = "AMFInit missing";
    return out;
  }
  VamfFactory* factory = nullptr;
  if (auto r = amf_result_error(init(std::min(version, kAmfInitVersion), &factory), "AMFInit"); !r) {
    out.error = r.error();
    return out;
  }
  if (!factory) {
    out.error = "AMFInit returned no factory";
    return out;
  }
  out.factory = factory;
  out.version = version;
  return out;
}

template <class Storage>
std::optional<int64_t> read_int(Storage* storage, std::u16string_view name) {
  const std::u16string n(name);
  VamfVariant v{};
  if (storage->vtbl->get_property(storage, n.c_str(), &v) != VAMF_OK) return std::nullopt;
  if (v.type == VAMF_VARIANT_BOOL) return v.bool_value ? 1 : 0;
  if (v.type == VAMF_VARIANT_INT64) return v.int64_value;
  return std::nullopt;
}

VamfResult set_on(VamfComponent* c, std::u16string_view name, VamfVariant value) {
  const std::u16string n(name);
  return c->vtbl->set_property(c, n.c_str(), value);
}

}  // namespace

AmfRuntime load_amf_runtime() {
  auto& s = runtime_state();
  std::lock_guard lock(s.mutex);
  if (!s.runtime) s.runtime = load_once(s.module);
  return *s.runtime;
}

void forget_amf_runtime() {
  auto& s = runtime_state();
  std::lock_guard lock(s.mutex);
  s.runtime.reset();
  if (s.module) os::dynlib::free_library(s.module);
  s.module = nullptr;
}

std::string format_amf_version(uint64_t version) {
  return fmt::format("{}.{}.{}", version >> 48, (version >> 32) & 0xffff, (version >> 16) & 0xffff);
}

std::string_view amf_result_name(int32_t result) {
  switch (result) {
    case 1: return "FAIL";
    case 2: return "UNEXPECTED";
    case 3: return "ACCESS_DENIED";
    case 4: return "INVALID_ARG";
    case 5: return "OUT_OF_RANGE";
    case 6: return "OUT_OF_MEMORY";
    case 7: return "INVALID_POINTER";
    case 8: return "NO_INTERFACE";
    case 9: return "NOT_IMPLEMENTED";
    case 10: return "NOT_SUPPORTED";
    case 11: return "NOT_FOUND";
    case 12: return "ALREADY_INITIALIZED";
    case 13: return "NOT_INITIALIZED";
    case 14: return "INVALID_FORMAT";
    case 15: return "WRONG_STATE";
    case 17: return "NO_DEVICE";
    case 18: return "DIRECTX_FAILED";
    case 23: return "EOF";
    case 24: return "REPEAT";
    case 25: return "INPUT_FULL";
    case 28: return "INVALID_DATA_TYPE";
    case 29: return "INVALID_RESOLUTION";
    case 30: return "CODEC_NOT_SUPPORTED";
    case 31: return "SURFACE_FORMAT_NOT_SUPPORTED";
    case 32: return "SURFACE_MUST_BE_SHARED";
    case 36: return "ENCODER_NOT_PRESENT";
    case 44: return "NEED_MORE_INPUT";
    default: return "UNKNOWN";
  }
}

Status amf_result_error(int32_t result, std::string_view operation) {
  if (result == 0) return Ok();
  return Errf("{} failed: AMF_RESULT {} ({})", operation, result, amf_result_name(result));
}

Status require_amf_object(const void* object, std::string_view operation) {
  if (object) return Ok();
  return Errf("{} returned no object", operation);
}

AmfComponentRef& AmfComponentRef::operator=(AmfComponentRef&& o) noexcept {
  if (this != &o) {
    reset();
    p_ = std::exchange(o.p_, nullptr);
  }
  return *this;
}

void AmfComponentRef::reset() {
  if (auto* p = std::exchange(p_, nullptr)) {
    p->vtbl->terminate(p);
    p->vtbl->release(p);
  }
}

AmfContextRef& AmfContextRef::operator=(AmfContextRef&& o) noexcept {
  if (this != &o) {
    reset();
    p_ = std::exchange(o.p_, nullptr);
  }
  return *this;
}

void AmfContextRef::reset() {
  if (auto* p = std::exchange(p_, nullptr)) {
    p->vtbl->terminate(p);
    p->vtbl->release(p);
  }
}

namespace {

core::WinResult<uint32_t> adapter_vendor(const gpu::Ref<gpu::Device>& device) {
  if (!device) return core::OwnErr("no device");
  auto dxgi = device->query_dxgi_device();
  if (!dxgi) return tl::unexpected(dxgi.error());
  auto adapter = (*dxgi)->get_adapter();
  if (!adapter) return tl::unexpected(adapter.error());
  auto desc = (*adapter)->get_desc();
  if (!desc) return tl::unexpected(desc.error());
  return desc->vendor_id;
}

}  // namespace

bool is_amd_adapter(const gpu::Ref<gpu::Device>& device) {
  auto vendor = adapter_vendor(device);
  return vendor && *vendor == kAmdVendor;
}

Result<AmfContextParts> create_amf_context(const gpu::Ref<gpu::Device>& device) {
  auto vendor = adapter_vendor(device);
  if (!vendor) return Errf("adapter description: {}", vendor.error().text());
  if (*vendor != kAmdVendor) return Errf("not an AMD adapter (vendor 0x{:04x})", *vendor);
  AmfContextParts parts;
  parts.runtime = load_amf_runtime();
  if (!parts.runtime.ok()) return Err(parts.runtime.error);
  parts.device_context = device->immediate_context();
  if (!parts.device_context) return Err("GetImmediateContext failed: no context");
  VamfContext* context = nullptr;
  const VamfResult r = parts.runtime.factory->vtbl->create_context(parts.runtime.factory, &context);
  parts.context = AmfContextRef(context);
  if (auto e = amf_result_error(r, "CreateContext"); !e) return Err(e.error());
  if (auto e = require_amf_object(context, "CreateContext"); !e) return Err(e.error());
  if (auto e = amf_result_error(context->vtbl->init_dx11(context, device.get(), VAMF_DX11_0), "InitDX11"); !e) {
    return Err(e.error());  // the context is terminated and released with `parts`
  }
  return parts;
}

// --- properties ------------------------------------------------------------------------------

VamfVariant amf_bool(bool v) {
  VamfVariant x{};
  x.type = VAMF_VARIANT_BOOL;
  x.bool_value = v ? 1 : 0;
  return x;
}
VamfVariant amf_int(int64_t v) {
  VamfVariant x{};
  x.type = VAMF_VARIANT_INT64;
  x.int64_value = v;
  return x;
}
VamfVariant amf_size(int32_t width, int32_t height) {
  VamfVariant x{};
  x.type = VAMF_VARIANT_SIZE;
  x.size_value = {width, height};
  return x;
}
VamfVariant amf_rate(uint32_t num, uint32_t den) {
  VamfVariant x{};
  x.type = VAMF_VARIANT_RATE;
  x.rate_value = {num, den};
  return x;
}
VamfVariant amf_ratio(uint32_t num, uint32_t den) {
  VamfVariant x{};
  x.type = VAMF_VARIANT_RATIO;
  x.ratio_value = {num, den};
  return x;
}

std::u16string amf_layer_property_name(uint32_t layer, std::u16string_view name) {
  std::u16string out = u"TL";
  for (char c : std::to_string(layer)) out += char16_t(c);
  out += u".QL0.";
  out += name;
  return out;
}

std::string amf_narrow(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) out += c < 0x80 ? char(c) : '?';
  return out;
}

std::string amf_throughput_text(const std::optional<int64_t>& value) {
  return value ? std::to_string(*value) : std::string("?");
}

std::string amf_join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

std::optional<std::string> set_amf_property(VamfComponent* component, const AmfProperty& entry) {
  const VamfResult r = set_on(component, entry.name, entry.value);
  if (r == VAMF_OK) return std::nullopt;
  return fmt::format("{} ({})", amf_narrow(entry.name), amf_result_name(r));
}

std::vector<std::string> apply_amf_properties(VamfComponent* component, const std::vector<AmfProperty>& list) {
  std::vector<std::string> refused;
  for (const auto& entry : list) {
    if (auto r = set_amf_property(component, entry)) refused.push_back(std::move(*r));
  }
  return refused;
}

std::optional<int64_t> read_amf_int_property(VamfComponent* component, std::u16string_view name) {
  return read_int(component, name);
}
std::optional<int64_t> read_amf_int_property(VamfCaps* caps, std::u16string_view name) {
  return read_int(caps, name);
}

std::string describe_amf_property(VamfComponent* component, std::u16string_view name) {
  auto v = read_int(component, name);
  return v ? std::to_string(*v) : std::string("unread");
}

uint32_t read_amf_rate_property(VamfComponent* component, bool layered, std::u16string_view name) {
  uint64_t sum = 0;
  if (!layered) {
    auto v = read_int(component, name);
    if (v && *v > 0) sum = uint64_t(*v);
  } else {
    for (uint32_t l = 0; l < 3; ++l) {
      auto v = read_int(component, amf_layer_property_name(l, name));
      if (v && *v > 0) sum = core::sat_add(sum, uint64_t(*v));
    }
  }
  return core::sat_cast<uint32_t>(sum);
}

int32_t set_amf_rate_property(VamfComponent* component, bool layered, std::u16string_view name, uint32_t value) {
  if (!layered) return set_on(component, name, amf_int(value));
  static constexpr uint32_t kShare[3] = {2, 6, 3};  // 1/2, 1/6, 1/3
  for (uint32_t l = 0; l < 3; ++l) {
    const VamfResult r = set_on(component, amf_layer_property_name(l, name), amf_int(value / kShare[l]));
    if (r != VAMF_OK) return r;
  }
  return VAMF_OK;
}

// --- codecs ----------------------------------------------------------------------------------

const char* av1_preset_name(int64_t preset) {
  switch (preset) {
    case 0: return "high quality";
    case 30: return "quality";
    case 70: return "balanced";
    case 100: return "speed";
    default: return "other";
  }
}

const char* avc_preset_name(int64_t preset) {
  switch (preset) {
    case 0: return "balanced";
    case 1: return "speed";
    case 2: return "quality";
    default: return "other";
  }
}

uint32_t avc_rate_control_kind(std::optional<int64_t> method) {
  if (!method) return 0;
  switch (*method) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 10;
    case 4: return 4;
    default: return 11;
  }
}

uint32_t av1_rate_control_kind(std::optional<int64_t> method) {
  if (!method) return 0;
  switch (*method) {
    case 1: return 10;
    case 2: return 2;
    case 3: return 1;
    case 4: return 4;
    default: return 11;
  }
}

void force_amf_avc_keyframe(VamfSurface* s) {
  s->vtbl->set_property(s, u"ForcePictureType", amf_int(2));
  s->vtbl->set_property(s, u"InsertSPS", amf_bool(true));
  s->vtbl->set_property(s, u"InsertPPS", amf_bool(true));
}

void force_amf_av1_keyframe(VamfSurface* s) { s->vtbl->set_property(s, u"Av1ForceFrameType", amf_int(1)); }

const AmfCodecDescriptor kAmfAv1{
    "AV1", av1_preset_name, av1_rate_control_kind, force_amf_av1_keyframe, VAMF_ENCODER_AV1,
    u"Av1QualityPreset", {30, 70, 100}, u"Av1FrameRate", u"Av1RateControlMethod", u"Av1TargetBitrate",
    u"Av1PeakBitrate", u"Av1VBVBufferSize", u"Av1MaxCompressedFrameSize", u"Av1MinQIndex_Inter", 255,
    u"Av1GOPSize", u"Av1StatisticsFeedback", u"Av1StatisticsFeedbackAvgQIndex", u"Av1CapMaxThroughput",
    u"Av1CapRequestedThroughput", true};

const AmfCodecDescriptor kAmfAvc{
    "H.264", avc_preset_name, avc_rate_control_kind, force_amf_avc_keyframe, VAMF_ENCODER_AVC,
    u"QualityPreset", {2, 0, 1}, u"FrameRate", u"RateControlMethod", u"TargetBitrate", u"PeakBitrate",
    u"VBVBufferSize", u"MaxAUSize", u"MinQP", 51, u"IDRPeriod", u"StatisticsFeedback",
    u"StatisticsFeedbackAvgQP", u"MaxThroughput", u"RequestedThroughput", false};

// --- caps --------------------------------------------------------------------------------------

Result<AmfCapsRef> check_amf_hardware_caps(VamfComponent* component, const AmfCodecDescriptor& codec) {
  VamfCaps* raw = nullptr;
  const VamfResult r = component->vtbl->get_caps(component, &raw);
  AmfCapsRef caps(raw);
  if (auto e = amf_result_error(r, "GetCaps"); !e) return Err(e.error());
  if (auto e = require_amf_object(raw, "GetCaps"); !e) return Err(e.error());
  const int32_t accel = raw->vtbl->get_acceleration_type(raw);
  if (accel != VAMF_ACCEL_HARDWARE) {
    return Errf("the {} encoder is not hardware (acceleration type {})", codec.name, accel);
  }
  return caps;
}

Result<AmfThroughput> read_amf_throughput_caps(VamfComponent* component, const AmfCodecDescriptor& codec) {
  auto caps = check_amf_hardware_caps(component, codec);
  if (!caps) return Err(caps.error());
  AmfThroughput t;
  t.maximum = read_int(caps->p, codec.caps_max_throughput);
  t.requested = read_int(caps->p, codec.caps_requested_throughput);
  return t;
}

void fit_amf_preset_to_throughput(VamfComponent* component, const AmfCodecDescriptor& codec, uint32_t width,
                                  uint32_t height, uint32_t fps, int64_t preset) {
  const uint64_t needed = ((uint64_t(width) + 15) / 16) * ((uint64_t(height) + 15) / 16) * fps;
  auto at = std::find(codec.presets.begin(), codec.presets.end(), preset);
  if (at == codec.presets.end()) return;
  while (at + 1 != codec.presets.end()) {
    auto t = read_amf_throughput_caps(component, codec);
    if (!t) return;
    if (!t->maximum || *t->maximum <= 0) return;
    const int64_t requested = t->requested.value_or(0);
    const int64_t need = core::sat_cast<int64_t>(needed);
    if (core::sat_add(need, requested) <= *t->maximum) return;
    LOG_INFO(kAmfRuntimeLog, "[NativeCapture] AMF {} cannot sustain {}x{}@{} ({} of {} MB/s, {} already asked): {}",
             codec.preset_name(*at), width, height, fps, needed, *t->maximum, requested,
             codec.preset_name(*(at + 1)));
    ++at;
    set_on(component, codec.quality_preset, amf_int(*at));
  }
}

uint32_t amf_peak_for(uint32_t target) {
  const uint64_t peak = uint64_t(target) + std::min<uint64_t>(target / 2, 2'000'000);
  return core::sat_cast<uint32_t>(peak);
}

uint32_t amf_ms_left(core::Instant deadline, core::Instant now) {
  if (now >= deadline) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
  const uint64_t ms = (uint64_t(ns) + 999'999) / 1'000'000;
  return core::sat_cast<uint32_t>(ms);
}

}  // namespace vedur::capture::encode
