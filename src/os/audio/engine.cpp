#include "os/audio/engine.h"

#include <algorithm>

#include "os/audio/objects.h"
#include "os/audio/world_source.h"
#include "os/sim/fault_plan.h"

namespace vedur::os::audio {

using com::kOk;
using com::kPointer;

WaveFormatExtensible make_format(bool is_float, uint16_t channels, uint32_t rate,
                                 bool extensible) {
  WaveFormatExtensible f;
  const uint16_t bits = is_float ? 32 : 16;
  f.format.format_tag = extensible ? kFormatExtensible : (is_float ? kFormatIeeeFloat : kFormatPcm);
  f.format.channels = channels;
  f.format.samples_per_sec = rate;
  f.format.bits_per_sample = bits;
  f.format.block_align = static_cast<uint16_t>(channels * bits / 8);
  f.format.avg_bytes_per_sec = rate * f.format.block_align;
  f.format.extra_size = extensible ? 22 : 0;
  if (extensible) {
    f.valid_bits_per_sample = bits;
    f.channel_mask = channels == 1 ? 0x4 : (channels == 2 ? 0x3 : (1u << channels) - 1);
    f.sub_format = is_float ? kSubtypeIeeeFloat : kSubtypePcm;
  }
  return f;
}

void register_messages() {
  static std::once_flag once;
  std::call_once(once, [] {
    com::register_message(kNotInitialized, "The audio stream has not been successfully initialized.");
    com::register_message(kAlreadyInitialized, "The audio stream has already been initialized.");
    com::register_message(kWrongEndpointType, "The audio endpoint does not support this kind of stream.");
    com::register_message(kDeviceInvalidated, "The audio endpoint device has been unplugged, or reconfigured.");
    com::register_message(kNotStopped, "The audio stream was not stopped at the time of the call.");
    com::register_message(kOutOfOrder, "A previous buffer request is still outstanding.");
    com::register_message(kUnsupportedFormat, "The requested sharing mode or format is not supported.");
    com::register_message(kInvalidSize, "The requested buffer size is not valid.");
    com::register_message(kExclusiveModeNotAllowed, "Exclusive-mode streams are not allowed on this device.");
    com::register_message(kEventHandleNotExpected, "The stream was not initialized for event-driven buffering.");
    com::register_message(kEventHandleNotSet, "The stream is event-driven but no event handle was set.");
    com::register_message(kInvalidDevicePeriod, "The device period requested is not valid.");
    com::register_message(kNotFound, "Element not found.");
    com::register_message(kBufferError, "The buffer could not be retrieved.");
  });
}

namespace detail {

std::optional<HResult> fault_code(std::string_view call, bool* empty) {
  const sim::Planned p = sim::planned(call);
  *empty = p.empty;
  if (!p) return std::nullopt;
  if (p.empty) return kOk;
  HResult hr = com::to_hr(p.code);
  com::set_error_info(hr, p.message);
  return hr;
}

namespace {

// Answers the planned fault of a call (Fail: its code; Empty: success with nothing).
#define VEDUR_AUDIO_FAULT(call, out)                        \
  do {                                                      \
    bool empty_ = false;                                    \
    if (auto hr_ = fault_code((call), &empty_)) {           \
      if (empty_ && (out)) *(out) = nullptr;                \
      return *hr_;                                          \
    }                                                       \
  } while (0)

class PropertyStoreImpl final : public Object<PropertyStore> {
 public:
  explicit PropertyStoreImpl(std::u16string name)
      : Object(Engine::global().property_stores), name_(std::move(name)) {}
  HResult get_value(const PropertyKey& key, com::PropVariant* value) override {
    if (!value) return kPointer;
    *value = com::PropVariant{};
    bool empty = false;
    if (auto hr = fault_code("IPropertyStore::GetValue", &empty)) return *hr;
    if (key.fmtid == kPropertyFriendlyName.fmtid && key.pid == kPropertyFriendlyName.pid) {
      value->vt = com::kVtLpwstr;
      value->pwsz = com::task_u16_dup(name_);
      if (!value->pwsz) return com::kOutOfMemory;
    }
    return kOk;
  }

 private:
  std::u16string name_;
};

class DeviceImpl final : public Object<AudioDevice> {
 public:
  explicit DeviceImpl(std::string id) : Object(Engine::global().devices), id_(std::move(id)) {}

  HResult activate(const Guid& iid, uint32_t clsctx, const com::PropVariant* params,
                   void** out) override {
    (void)params;
    if (!out) return kPointer;
    *out = nullptr;
    VEDUR_AUDIO_FAULT("IMMDevice::Activate", out);
    if ((clsctx & com::kClsctxAll) == 0) return com::kInvalidArg;
    if (!(iid == AudioClient::kIid)) return com::kNoInterface;
    auto ep = Engine::global().endpoint(id_);
    if (!ep || !(ep->state & kDeviceStateActive)) return kDeviceInvalidated;
    *out = static_cast<AudioClient*>(create_client({.endpoint_id = id_}));
    return kOk;
  }

  HResult open_property_store(uint32_t access, PropertyStore** out) override {
    (void)access;
    if (!out) return kPointer;
    *out = nullptr;
    VEDUR_AUDIO_FAULT("IMMDevice::OpenPropertyStore", out);
    auto ep = Engine::global().endpoint(id_);
    if (!ep) return kDeviceInvalidated;
    *out = new PropertyStoreImpl(ep->friendly_name);
    return kOk;
  }

  HResult get_id(char16_t** id) override {
    if (!id) return kPointer;
    std::u16string wide(id_.begin(), id_.end());
    *id = com::task_u16_dup(wide);
    return *id ? kOk : com::kOutOfMemory;
  }

  HResult get_state(uint32_t* state) override {
    if (!state) return kPointer;
    auto ep = Engine::global().endpoint(id_);
    *state = ep ? ep->state : kDeviceStateNotPresent;
    return kOk;
  }

 private:
  std::string id_;
};

class CollectionImpl final : public Object<DeviceCollection> {
 public:
  explicit CollectionImpl(std::vector<std::string> ids)
      : Object(Engine::global().collections), ids_(std::move(ids)) {}
  HResult get_count(uint32_t* count) override {
    if (!count) return kPointer;
    bool empty = false;
    if (auto hr = fault_code("IMMDeviceCollection::GetCount", &empty)) {
      *count = 0;
      return *hr;
    }
    *count = static_cast<uint32_t>(ids_.size());
    return kOk;
  }
  HResult item(uint32_t index, AudioDevice** device) override {
    if (!device) return kPointer;
    *device = nullptr;
    VEDUR_AUDIO_FAULT("IMMDeviceCollection::Item", device);
    if (index >= ids_.size()) return com::kInvalidArg;
    *device = new DeviceImpl(ids_[index]);
    return kOk;
  }

 private:
  std::vector<std::string> ids_;
};

class EnumeratorImpl final : public Object<DeviceEnumerator> {
 public:
  EnumeratorImpl() : Object(Engine::global().enumerators) {}
  HResult enum_audio_endpoints(DataFlow flow, uint32_t state_mask,
                               DeviceCollection** out) override {
    if (!out) return kPointer;
    *out = nullptr;
    VEDUR_AUDIO_FAULT("EnumAudioEndpoints", out);
    if (state_mask == 0 || (state_mask & ~kDeviceStateAll) != 0) return com::kInvalidArg;
    std::vector<std::string> ids;
    for (const auto& ep : Engine::global().endpoints(flow, state_mask)) ids.push_back(ep.id);
    *out = new CollectionImpl(std::move(ids));
    return kOk;
  }
  HResult get_default_audio_endpoint(DataFlow flow, Role role, AudioDevice** out) override {
    if (!out) return kPointer;
    *out = nullptr;
    VEDUR_AUDIO_FAULT("GetDefaultAudioEndpoint", out);
    if (flow == DataFlow::All) return com::kInvalidArg;
    auto id = Engine::global().default_id(flow, role);
    if (!id) return kNotFound;
    auto ep = Engine::global().endpoint(*id);
    if (!ep || !(ep->state & kDeviceStateActive)) return kNotFound;
    *out = new DeviceImpl(*id);
    return kOk;
  }
};

}  // namespace
}  // namespace detail

Engine::Engine()
    : tone_table_(std::make_shared<ToneTable>()),
      world_source_(std::make_shared<WorldAudioSource>(sim::World::global())),
      source_(world_source_) {
  register_messages();
  install_default_devices();
  com::register_class(kClsidDeviceEnumerator, [](const Guid& iid, void** out) -> HResult {
    auto* e = new detail::EnumeratorImpl();
    HResult hr = e->query_interface(iid, out);
    e->release();
    return hr;
  });
}

Engine& Engine::global() {
  static Engine* engine = new Engine();
  return *engine;
}

namespace {
// The device enumerator's class is known from process start, as on a real machine.
[[maybe_unused]] const bool g_engine_ready = (Engine::global(), true);
}  // namespace

void Engine::reset() {
  std::lock_guard lock(mutex_);
  endpoints_.clear();
  defaults_.clear();
  tone_table_->clear();
  source_ = world_source_;
  voices_.clear();
}

void Engine::add_endpoint(EndpointConfig endpoint) {
  std::lock_guard lock(mutex_);
  for (auto& e : endpoints_) {
    if (e.id == endpoint.id) {
      e = std::move(endpoint);
      return;
    }
  }
  endpoints_.push_back(std::move(endpoint));
}

void Engine::remove_endpoint(const std::string& id) {
  std::lock_guard lock(mutex_);
  std::erase_if(endpoints_, [&](const EndpointConfig& e) { return e.id == id; });
}

void Engine::set_state(const std::string& id, uint32_t state) {
  std::lock_guard lock(mutex_);
  for (auto& e : endpoints_)
    if (e.id == id) e.state = state;
}

void Engine::set_default(DataFlow flow, Role role, const std::string& id) {
  std::lock_guard lock(mutex_);
  auto key = std::make_pair(static_cast<uint32_t>(flow), static_cast<uint32_t>(role));
  if (id.empty()) {
    defaults_.erase(key);
  } else {
    defaults_[key] = id;
  }
}

void Engine::set_default_all_roles(DataFlow flow, const std::string& id) {
  for (Role r : {Role::Console, Role::Multimedia, Role::Communications}) set_default(flow, r, id);
}

void Engine::install_default_devices() {
  add_endpoint({.id = "{0.0.0.00000000}.{speakers}",
                .friendly_name = u"Speakers (Vedur Audio)",
                .flow = DataFlow::Render,
                .mix_format = make_format(true, 2, 48000, true)});
  add_endpoint({.id = "{0.0.0.00000000}.{headphones}",
                .friendly_name = u"Headphones (Vedur Audio)",
                .flow = DataFlow::Render,
                .mix_format = make_format(false, 2, 44100, false)});
  add_endpoint({.id = "{0.0.1.00000000}.{microphone}",
                .friendly_name = u"Microphone (Vedur Audio)",
                .flow = DataFlow::Capture,
                .mix_format = make_format(true, 1, 48000, true),
                .tone_hz = 300,
                .level = 0.3f});
  add_endpoint({.id = "{0.0.1.00000000}.{usb-mic}",
                .friendly_name = u"USB Mic",
                .flow = DataFlow::Capture,
                .mix_format = make_format(true, 1, 44100, true),
                .tone_hz = 520,
                .level = 0.3f});
  set_default_all_roles(DataFlow::Render, "{0.0.0.00000000}.{speakers}");
  set_default_all_roles(DataFlow::Capture, "{0.0.1.00000000}.{microphone}");
}

void Engine::set_source(std::shared_ptr<ProcessAudioSource> source) {
  std::lock_guard lock(mutex_);
  source_ = source ? std::move(source) : world_source_;
}

std::shared_ptr<ProcessAudioSource> Engine::source() const {
  std::lock_guard lock(mutex_);
  return source_;
}

ToneTable& Engine::use_tone_table() {
  std::lock_guard lock(mutex_);
  source_ = tone_table_;
  return *tone_table_;
}

bool Engine::play_pcm(uint32_t pid, uint32_t rate, uint16_t channels,
                      std::shared_ptr<const std::vector<int16_t>> samples) {
  auto id = default_id(DataFlow::Render, Role::Console);
  auto ep = id ? endpoint(*id) : std::nullopt;
  if (!ep || !(ep->state & kDeviceStateActive)) return false;
  if (rate == 0 || channels == 0 || !samples) return false;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          kernel::clock().now().time_since_epoch())
                          .count();
  std::lock_guard lock(mutex_);
  // Voices that ended long ago are forgotten (a reader more than a buffer behind loses them).
  std::erase_if(voices_, [&](const PcmVoice& v) { return v.end_ns() + 10'000'000'000 < now; });
  voices_.push_back({pid, now, rate, channels, std::move(samples)});
  ++voices_started_;
  return true;
}

std::vector<PcmVoice> Engine::voices(uint32_t root, bool include_tree, int64_t from_ns) const {
  std::vector<PcmVoice> out;
  if (voices_started_.load() == 0) return out;  // the common case: nothing was ever played
  auto procs = source()->processes();
  std::lock_guard lock(mutex_);
  for (const auto& v : voices_) {
    if (v.end_ns() <= from_ns) continue;
    bool inside = process_in_tree(procs, v.pid, root);
    if (inside != include_tree) continue;
    out.push_back(v);
  }
  return out;
}

EngineStats Engine::stats() const {
  EngineStats s;
  s.clients = clients.load();
  s.capture_clients = capture_clients.load();
  s.devices = devices.load();
  s.enumerators = enumerators.load();
  s.collections = collections.load();
  s.property_stores = property_stores.load();
  s.operations = operations.load();
  s.activations_pending = activations_pending.load();
  s.misuse = misuse_.load();
  return s;
}

void Engine::count_misuse() { ++misuse_; }

std::optional<EndpointConfig> Engine::endpoint(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : endpoints_)
    if (e.id == id) return e;
  return std::nullopt;
}

std::vector<EndpointConfig> Engine::endpoints(DataFlow flow, uint32_t state_mask) const {
  std::lock_guard lock(mutex_);
  std::vector<EndpointConfig> out;
  for (const auto& e : endpoints_) {
    if (flow != DataFlow::All && e.flow != flow) continue;
    if ((e.state & state_mask) == 0) continue;
    out.push_back(e);
  }
  return out;
}

std::optional<std::string> Engine::default_id(DataFlow flow, Role role) const {
  std::lock_guard lock(mutex_);
  auto it = defaults_.find({static_cast<uint32_t>(flow), static_cast<uint32_t>(role)});
  if (it == defaults_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vedur::os::audio
