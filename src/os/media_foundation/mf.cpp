// The Media Foundation-shaped platform: objects, enumeration and the encoder transforms.

#include "os/media_foundation/mf.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <variant>
#include <vector>

#include "core/log.h"
#include "core/thread.h"
#include "os/encoders/soft/av1_core.h"
#include "os/encoders/soft/h264_core.h"
#include "os/sim/fault_plan.h"
#include "os/sim/world.h"

namespace vedur::os::mf {
namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_startups{0};
std::atomic<uint64_t> g_misuse{0};

void misuse(std::string_view what) {
  LOG_DEBUG("app_lib::os::mf", "[MF] misuse: {}", what);
  g_misuse.fetch_add(1);
}

// The plan's answer for a call: a failure code, kOk with *empty set, or kOk.
HResult planned(std::string_view call, bool* empty = nullptr) {
  const sim::Planned p = sim::planned(call);
  if (empty) *empty = p.empty;
  if (p.fail) {
    if (!p.message.empty()) com::set_error_info(com::to_hr(p.code), p.message);
    return com::to_hr(p.code);
  }
  return com::kOk;
}

bool started() { return g_startups.load() > 0; }

// A sample value that is absent until set.
HResult read_set(const std::optional<int64_t>& value, int64_t* out) {
  if (!out) return com::kPointer;
  if (!value) return kAttributeNotFound;
  *out = *value;
  return com::kOk;
}

// Reference counting and QueryInterface over the interfaces an object implements; the first
// one is its identity.
template <class First, class... Rest>
class Object : public First, public Rest... {
 public:
  Object() { g_live.fetch_add(1); }
  virtual ~Object() { g_live.fetch_sub(1); }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  HResult query_interface(const Guid& iid, void** out) override {
    if (!out) return com::kPointer;
    *out = nullptr;
    if (iid == com::Unknown::kIid) {
      *out = static_cast<com::Unknown*>(static_cast<First*>(this));
    } else if (!answer(iid, out)) {
      return com::kNoInterface;
    }
    add_ref();
    return com::kOk;
  }
  uint32_t add_ref() override { return ++refs_; }
  uint32_t release() override {
    const uint32_t n = --refs_;
    if (n == 0) delete this;
    if (n == UINT32_MAX) misuse("released once too often");
    return n;
  }

 protected:
  // Answers an interface id other than Unknown's; may be overridden to narrow or widen.
  virtual bool answer(const Guid& iid, void** out) {
    return (try_one<First>(iid, out) || ... || try_one<Rest>(iid, out));
  }
  template <class I>
  bool try_one(const Guid& iid, void** out) {
    if (iid == I::kIid) {
      *out = static_cast<I*>(this);
      return true;
    }
    if constexpr (std::is_base_of_v<Attributes, I> && !std::is_same_v<Attributes, I>) {
      if (iid == Attributes::kIid) {
        *out = static_cast<Attributes*>(static_cast<I*>(this));
        return true;
      }
    }
    return false;
  }

 private:
  std::atomic<uint32_t> refs_{1};
};

// The attribute store behind every object with attributes.
template <class Itf, class... Rest>
class WithAttributes : public Object<Itf, Rest...> {
 public:
  using Value = std::variant<uint32_t, uint64_t, Guid, std::u16string, Ptr<com::Unknown>>;

  HResult set_uint32(const Guid& key, uint32_t v) override { return put(key, v); }
  HResult get_uint32(const Guid& key, uint32_t* v) override { return get_as(key, v); }
  HResult set_uint64(const Guid& key, uint64_t v) override { return put(key, v); }
  HResult get_uint64(const Guid& key, uint64_t* v) override { return get_as(key, v); }
  HResult set_guid(const Guid& key, const Guid& v) override { return put(key, v); }
  HResult get_guid(const Guid& key, Guid* v) override { return get_as(key, v); }
  HResult set_string(const Guid& key, std::u16string_view v) override {
    return put(key, std::u16string(v));
  }
  HResult get_string(const Guid& key, std::u16string* v) override { return get_as(key, v); }
  HResult set_unknown(const Guid& key, com::Unknown* v) override {
    if (!v) return com::kPointer;
    return put(key, Ptr<com::Unknown>::share(v));
  }
  HResult get_unknown(const Guid& key, const Guid& iid, void** out) override {
    if (!out) return com::kPointer;
    *out = nullptr;
    Ptr<com::Unknown> p;
    if (HResult hr = get_as(key, &p); com::bad(hr)) return hr;
    return p->query_interface(iid, out);
  }

  // All values, for copying a store.
  std::vector<std::pair<Guid, Value>> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  void assign(std::vector<std::pair<Guid, Value>> items) {
    std::lock_guard lock(mutex_);
    items_ = std::move(items);
  }

 protected:
  template <class T>
  HResult put(const Guid& key, T value) {
    std::lock_guard lock(mutex_);
    for (auto& [k, v] : items_) {
      if (k == key) {
        v = std::move(value);
        return com::kOk;
      }
    }
    items_.emplace_back(key, std::move(value));
    return com::kOk;
  }
  template <class T>
  HResult get_as(const Guid& key, T* out) {
    if (!out) return com::kPointer;
    std::lock_guard lock(mutex_);
    for (auto& [k, v] : items_) {
      if (!(k == key)) continue;
      if (auto* p = std::get_if<T>(&v)) {
        *out = *p;
        return com::kOk;
      }
      return kInvalidMediaType;  // stored under another type
    }
    return kAttributeNotFound;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<Guid, Value>> items_;
};

class AttributeStore final : public WithAttributes<Attributes> {};
class MediaTypeImpl final : public WithAttributes<MediaType> {};

template <class T>
T* make() {
  return new T();
}

// ----- buffers and samples ------------------------------------------------------------------

class MemoryBuffer final : public Object<MediaBuffer> {
 public:
  explicit MemoryBuffer(uint32_t max) : bytes_(max) {}
  HResult lock(uint8_t** data, uint32_t* max_length, uint32_t* current_length) override {
    if (!data) return com::kPointer;
    if (HResult hr = planned("IMFMediaBuffer::Lock"); com::bad(hr)) return hr;
    if (locked_.exchange(true)) {
      misuse("memory buffer locked twice");
      return kUnexpected;
    }
    *data = bytes_.data();
    if (max_length) *max_length = uint32_t(bytes_.size());
    if (current_length) *current_length = current_;
    return com::kOk;
  }
  HResult unlock() override {
    if (!locked_.exchange(false)) {
      misuse("memory buffer unlocked while not locked");
      return kUnexpected;
    }
    return com::kOk;
  }
  HResult get_current_length(uint32_t* n) override {
    if (!n) return com::kPointer;
    *n = current_;
    return com::kOk;
  }
  HResult set_current_length(uint32_t n) override {
    if (n > bytes_.size()) return com::kInvalidArg;
    current_ = n;
    return com::kOk;
  }
  HResult get_max_length(uint32_t* n) override {
    if (!n) return com::kPointer;
    *n = uint32_t(bytes_.size());
    return com::kOk;
  }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t current_ = 0;
  std::atomic<bool> locked_{false};
};

// A buffer over a texture. Locking it is refused: the encoder reads the surface on the GPU.
class SurfaceBuffer final : public Object<MediaBuffer, DxgiBuffer> {
 public:
  SurfaceBuffer(gpu::Ref<gpu::Texture2D> texture, uint32_t subresource)
      : texture_(std::move(texture)), subresource_(subresource) {}
  HResult lock(uint8_t**, uint32_t*, uint32_t*) override { return kUnexpected; }
  HResult unlock() override { return kUnexpected; }
  HResult get_current_length(uint32_t* n) override {
    if (!n) return com::kPointer;
    *n = current_;
    return com::kOk;
  }
  HResult set_current_length(uint32_t n) override {
    if (n > max_length()) return com::kInvalidArg;
    current_ = n;
    return com::kOk;
  }
  HResult get_max_length(uint32_t* n) override {
    if (!n) return com::kPointer;
    *n = max_length();
    return com::kOk;
  }
  HResult get_texture(gpu::Ref<gpu::Texture2D>* texture, uint32_t* subresource) override {
    if (!texture) return com::kPointer;
    *texture = texture_;
    if (subresource) *subresource = subresource_;
    return com::kOk;
  }

 private:
  uint32_t max_length() const { return texture_->pitch() * texture_->rows(); }
  gpu::Ref<gpu::Texture2D> texture_;
  uint32_t subresource_ = 0;
  uint32_t current_ = 0;
};

class SampleImpl final : public WithAttributes<Sample> {
 public:
  HResult add_buffer(MediaBuffer* buffer) override {
    if (!buffer) return com::kPointer;
    std::lock_guard lock(mutex_);
    buffers_.push_back(Ptr<MediaBuffer>::share(buffer));
    return com::kOk;
  }
  HResult get_buffer_count(uint32_t* n) override {
    if (!n) return com::kPointer;
    std::lock_guard lock(mutex_);
    *n = uint32_t(buffers_.size());
    return com::kOk;
  }
  HResult get_buffer_by_index(uint32_t i, MediaBuffer** out) override {
    if (!out) return com::kPointer;
    std::lock_guard lock(mutex_);
    if (i >= buffers_.size()) return com::kInvalidArg;
    *out = Ptr<MediaBuffer>(buffers_[i]).detach();
    return com::kOk;
  }
  HResult set_sample_time(int64_t t) override {
    time_ = t;
    return com::kOk;
  }
  HResult get_sample_time(int64_t* t) override { return read_set(time_, t); }
  HResult set_sample_duration(int64_t d) override {
    duration_ = d;
    return com::kOk;
  }
  HResult get_sample_duration(int64_t* d) override { return read_set(duration_, d); }

 private:
  std::mutex mutex_;
  std::vector<Ptr<MediaBuffer>> buffers_;
  std::optional<int64_t> time_, duration_;
};

class DeviceManagerImpl final : public Object<DxgiDeviceManager> {
 public:
  explicit DeviceManagerImpl(uint32_t token) : token_(token) {}
  HResult reset_device(const gpu::Ref<gpu::Device>& device, uint32_t token) override {
    if (!device) return com::kInvalidArg;
    if (token != token_) {
      misuse("device manager reset with a wrong token");
      return com::kInvalidArg;
    }
    std::lock_guard lock(mutex_);
    device_ = device;
    return com::kOk;
  }
  gpu::Ref<gpu::Device> device() override {
    std::lock_guard lock(mutex_);
    return device_;
  }

 private:
  uint32_t token_;
  std::mutex mutex_;
  gpu::Ref<gpu::Device> device_;
};

class EventImpl final : public Object<MediaEvent> {
 public:
  EventImpl(EventType type, HResult status) : type_(type), status_(status) {}
  HResult get_type(EventType* t) override {
    if (!t) return com::kPointer;
    *t = type_;
    return com::kOk;
  }
  HResult get_status(HResult* s) override {
    if (!s) return com::kPointer;
    *s = status_;
    return com::kOk;
  }

 private:
  EventType type_;
  HResult status_;
};

// ----- the encoder transform ----------------------------------------------------------------

using Codec = sim::MfEncoderProfile::Codec;

struct Settings {
  uint32_t rate_mode = 0;
  uint32_t quality_vs_speed = 50;
  uint32_t mean_bps = 0;  // 0: the output type's average bitrate
  uint32_t max_bps = 0;
  uint32_t buffer_bytes = 0;
  uint32_t min_qp = 0;
  uint32_t gop = 0;  // 0: key frames only when asked
  uint32_t b_pictures = 0;
  uint32_t low_latency = 0;
  uint32_t temporal_layers = 1;
};

struct Format {
  uint32_t width = 0, height = 0, fps_num = 0, fps_den = 0, bitrate = 0, profile = 0;
  Guid subtype;
};

// What the transform shares with its worker.
struct State {
  sim::MfEncoderProfile profile;
  bool async = false;
  std::mutex mutex;
  std::condition_variable changed;
  bool shut_down = false;
  bool stop = false;
  Settings settings;
  std::optional<Format> output, input;
  Ptr<DxgiDeviceManager> manager;
  bool streaming = false;
  bool force_key = false;
  bool type_changed = false;  // a stream change announced, the output type not yet set again

  // Encoding (worker or caller); guarded by encode_mutex.
  std::mutex encode_mutex;
  std::unique_ptr<encoders::Av1Core> av1;
  std::unique_ptr<encoders::H264Core> h264;
  uint64_t frames = 0;

  struct Input {
    gpu::Ref<gpu::Texture2D> texture;
    std::vector<uint8_t> packed;  // a memory buffer's bytes
    int64_t time = 0, duration = 0;
    bool key = false;
  };
  struct Output {
    encoders::EncodedUnit unit;
    int64_t time = 0, duration = 0;
  };
  std::deque<Input> inputs;  // asynchronous: accepted, not yet encoded
  std::deque<Output> outputs;
  std::deque<std::pair<EventType, HResult>> events;
  uint32_t input_requests = 0;  // NeedInput events sent and not yet answered
  uint32_t outputs_announced = 0;
  bool draining = false;
};

HResult format_of(MediaType* type, bool output, Format* f) {
  if (!type) return com::kPointer;
  Guid major;
  if (com::bad(type->get_guid(guid::kMajorType, &major)) || !(major == guid::kMediaTypeVideo)) {
    return kInvalidMediaType;
  }
  if (com::bad(type->get_guid(guid::kSubtype, &f->subtype))) return kInvalidMediaType;
  uint64_t size = 0, rate = 0;
  if (com::bad(type->get_uint64(guid::kFrameSize, &size))) return kInvalidMediaType;
  if (com::bad(type->get_uint64(guid::kFrameRate, &rate))) return kInvalidMediaType;
  f->width = uint32_t(size >> 32);
  f->height = uint32_t(size);
  f->fps_num = uint32_t(rate >> 32);
  f->fps_den = uint32_t(rate);
  if (f->fps_num == 0 || f->fps_den == 0) return kInvalidMediaType;
  uint32_t interlace = 2;
  if (com::ok(type->get_uint32(guid::kInterlaceMode, &interlace)) && interlace != 2) {
    return kInvalidMediaType;
  }
  const auto limits = encoders::Av1Core::kLimits;
  if (f->width < limits.min_width || f->height < limits.min_height || f->width % 2 ||
      f->height % 2 || f->width > 4096 || f->height > 4096) {
    return kInvalidMediaType;
  }
  if (output) {
    if (com::bad(type->get_uint32(guid::kAvgBitrate, &f->bitrate)) || f->bitrate == 0) {
      return kInvalidMediaType;
    }
    type->get_uint32(guid::kMpeg2Profile, &f->profile);
  }
  return com::kOk;
}

class EncoderTransform;

// The activation object of one transform the driver installs.
class ActivateImpl final : public WithAttributes<Activate> {
 public:
  explicit ActivateImpl(sim::MfEncoderProfile profile) : profile_(std::move(profile)) {
    if (!profile_.name.empty()) {
      std::u16string name(profile_.name.begin(), profile_.name.end());
      set_string(guid::kFriendlyName, name);
    }
    set_uint32(guid::kVendorId, profile_.vendor_id);
    set_uint32(guid::kTransformAsync, profile_.async ? 1 : 0);
  }
  ~ActivateImpl() override;
  HResult activate_object(const Guid& iid, void** out) override;
  HResult shutdown_object() override;

 private:
  sim::MfEncoderProfile profile_;
  std::mutex mutex_;
  Transform* transform_ = nullptr;  // one reference held while activated
};

class EncoderTransform final : public Object<Transform, MediaEventGenerator, CodecApi> {
 public:
  explicit EncoderTransform(const sim::MfEncoderProfile& profile)
      : state_(std::make_shared<State>()) {
    state_->profile = profile;
    state_->async = profile.async;
    attributes_ = Ptr<AttributeStore>::attach(make<AttributeStore>());
    attributes_->set_uint32(guid::kTransformAsync, profile.async ? 1 : 0);
  }
  ~EncoderTransform() override { shutdown(); }

  Status start_worker() {
    if (!state_->async) return {};
    auto thread = core::Thread::spawn_with("mf-encoder", state_, worker);
    if (!thread) return tl::unexpected(thread.error());
    worker_ = std::move(*thread);
    return {};
  }

  void shutdown() {
    {
      std::lock_guard lock(state_->mutex);
      state_->shut_down = true;
      state_->stop = true;
      state_->manager.reset();
    }
    state_->changed.notify_all();
    if (worker_.joinable()) (void)worker_.join();
    std::lock_guard lock(state_->encode_mutex);
    state_->av1.reset();
    state_->h264.reset();
  }

  // --- Transform ---
  HResult get_attributes(Attributes** out) override {
    if (!out) return com::kPointer;
    *out = Ptr<Attributes>::share(attributes_.get()).detach();
    return com::kOk;
  }

  HResult get_output_stream_info(uint32_t stream, OutputStreamInfo* info) override {
    if (!info) return com::kPointer;
    std::lock_guard lock(state_->mutex);
    if (HResult hr = usable(stream); com::bad(hr)) return hr;
    if (!state_->output) return kTypeNotSet;
    info->flags = 0;  // the program allocates output samples
    info->size = state_->output->width * state_->output->height * 3 / 2;
    info->alignment = 0;
    return com::kOk;
  }

  HResult set_output_type(uint32_t stream, MediaType* type, uint32_t flags) override {
    if (HResult hr = planned("IMFTransform::SetOutputType"); com::bad(hr)) return hr;
    Format f;
    if (HResult hr = format_of(type, true, &f); com::bad(hr)) return hr;
    const Guid want =
        state_->profile.codec == Codec::Av1 ? guid::kSubtypeAv1 : guid::kSubtypeH264;
    if (!(f.subtype == want)) return kInvalidMediaType;
    std::lock_guard lock(state_->mutex);
    if (HResult hr = usable(stream); com::bad(hr)) return hr;
    if (flags & 1) return com::kOk;  // test only
    if (state_->type_changed) {
      // The answer to a re-announced output type: same size and rate, streaming goes on.
      if (f.width != state_->output->width || f.height != state_->output->height) {
        return kInvalidMediaType;
      }
      f.bitrate = state_->output->bitrate;
      state_->output = f;
      state_->type_changed = false;
      return com::kOk;
    }
    if (state_->streaming) {
      misuse("output type changed while streaming");
      return kUnexpected;
    }
    state_->output = f;
    state_->input.reset();  // the input type has to be set again for the new output
    return com::kOk;
  }

  HResult set_input_type(uint32_t stream, MediaType* type, uint32_t flags) override {
    if (HResult hr = planned("IMFTransform::SetInputType"); com::bad(hr)) return hr;
    Format f;
    if (HResult hr = format_of(type, false, &f); com::bad(hr)) return hr;
    std::lock_guard lock(state_->mutex);
    if (HResult hr = usable(stream); com::bad(hr)) return hr;
    if (!state_->output) return kTypeNotSet;  // the output type comes first
    const bool nv12 = f.subtype == guid::kSubtypeNv12;
    const bool p010 = f.subtype == guid::kSubtypeP010 && state_->profile.codec == Codec::Av1;
    if (!nv12 && !p010) return kInvalidMediaType;
    const Format& o = *state_->output;
    if (f.width != o.width || f.height != o.height ||
        uint64_t(f.fps_num) * o.fps_den != uint64_t(o.fps_num) * f.fps_den) {
      return kInvalidMediaType;
    }
    if (flags & 1) return com::kOk;
    if (state_->streaming) {
      misuse("input type changed while streaming");
      return kUnexpected;
    }
    state_->input = f;
    return com::kOk;
  }

  HResult get_output_available_type(uint32_t stream, uint32_t index, MediaType** out) override {
    if (!out) return com::kPointer;
    *out = nullptr;
    std::lock_guard lock(state_->mutex);
    if (HResult hr = usable(stream); com::bad(hr)) return hr;
    if (index > 0) return com::to_hr(0xC00D36B9);  // no more types
    auto type = Ptr<MediaTypeImpl>::attach(make<MediaTypeImpl>());
    type->set_guid(guid::kMajorType, guid::kMediaTypeVideo);
    type->set_guid(guid::kSubtype, state_->profile.codec == Codec::Av1 ? guid::kSubtypeAv1
                                                                        : guid::kSubtypeH264);
    if (const auto& o = state_->output) {
      type->set_uint64(guid::kFrameSize, pack_pair(o->width, o->height));
      type->set_uint64(guid::kFrameRate, pack_pair(o->fps_num, o->fps_den));
      type->set_uint32(guid::kAvgBitrate, o->bitrate);
      type->set_uint32(guid::kInterlaceMode, 2);
    }
    *out = type.detach();
    return com::kOk;
  }

  HResult process_message(Message message, uintptr_t param) override {
    std::unique_lock lock(state_->mutex);
    if (HResult hr = usable(0); com::bad(hr)) return hr;
    switch (message) {
      case Message::SetD3dManager: {
        if (param == 0) {
          state_->manager.reset();
          return com::kOk;
        }
        auto* unknown = reinterpret_cast<com::Unknown*>(param);
        Ptr<DxgiDeviceManager> manager;
        if (com::bad(unknown->query_interface(DxgiDeviceManager::kIid, manager.put_void()))) {
          return com::kNoInterface;
        }
        auto device = manager->device();
        if (!device) return com::kInvalidArg;
        const uint32_t vendor = state_->profile.vendor_id;
        if (vendor != 0 && device->core()->adapter.vendor_id != vendor) {
          return kUnsupportedFormat;  // a device of another vendor's adapter
        }
        state_->manager = std::move(manager);
        return com::kOk;
      }
      case Message::NotifyBeginStreaming:
        if (!state_->output || !state_->input) return kTypeNotSet;
        state_->streaming = true;
        return com::kOk;
      case Message::NotifyStartOfStream:
        if (!state_->output || !state_->input) return kTypeNotSet;
        state_->streaming = true;
        state_->draining = false;
        if (state_->async) {
          if (!unlocked()) return com::to_hr(0xC00D6D77);  // transform locked
          request_input(*state_);
        }
        return com::kOk;
      case Message::NotifyEndOfStream:
      case Message::NotifyEndStreaming:
        return com::kOk;
      case Message::CommandDrain:
        state_->draining = true;
        if (state_->async) {
          state_->input_requests = 0;
          drain_check(*state_);
          state_->changed.notify_all();
        }
        return com::kOk;
      case Message::CommandFlush:
        state_->inputs.clear();
        state_->outputs.clear();
        state_->outputs_announced = 0;
        std::erase_if(state_->events, [](const auto& e) { return e.first == EventType::HaveOutput; });
        return com::kOk;
    }
    return com::kInvalidArg;
  }

  HResult process_input(uint32_t stream, Sample* sample, uint32_t) override {
    if (HResult hr = planned("IMFTransform::ProcessInput"); com::bad(hr)) return hr;
    if (!sample) return com::kPointer;
    State::Input input;
    {
      std::lock_guard lock(state_->mutex);
      if (HResult hr = usable(stream); com::bad(hr)) return hr;
      if (!state_->output || !state_->input) return kTypeNotSet;
      if (state_->async) {
        if (!unlocked()) return com::to_hr(0xC00D6D77);
        if (state_->input_requests == 0) {
          misuse("input without a NeedInput request");
          return kNotAccepting;
        }
      } else if (!state_->outputs.empty()) {
        return kNotAccepting;  // the output waiting must be taken first
      }
      if (HResult hr = read_input(sample, &input); com::bad(hr)) return hr;
      state_->streaming = true;
      if (state_->async) {
        --state_->input_requests;
        state_->inputs.push_back(std::move(input));
        state_->changed.notify_all();
        return com::kOk;
      }
    }
    return encode_one(*state_, input);
  }

  HResult process_output(uint32_t, uint32_t count, OutputDataBuffer* buffers,
                         uint32_t* status) override {
    if (!buffers || !status || count != 1) return com::kPointer;
    *status = 0;
    buffers[0].status = 0;
    buffers[0].events = nullptr;
    if (HResult hr = planned("IMFTransform::ProcessOutput"); com::bad(hr)) return hr;
    std::unique_lock lock(state_->mutex);
    if (HResult hr = usable(buffers[0].stream_id); com::bad(hr)) return hr;
    if (state_->async) {
      if (state_->outputs_announced == 0) {
        misuse("output taken without a HaveOutput event");
        return kUnexpected;
      }
    } else if (state_->outputs.empty()) {
      return kNeedMoreInput;
    }
    if (state_->type_changed) return kTypeNotSet;
    bool change = false;
    (void)planned("MFT::StreamChange", &change);
    if (change) {
      // The driver re-announces its output type; the output waits until it is set again.
      state_->type_changed = true;
      return kStreamChange;
    }
    Sample* sample = buffers[0].sample;
    if (!sample) return com::kPointer;  // the program allocates the output samples
    State::Output& out = state_->outputs.front();
    Ptr<MediaBuffer> buffer;
    uint32_t n = 0;
    if (com::bad(sample->get_buffer_count(&n)) || n == 0 ||
        com::bad(sample->get_buffer_by_index(0, buffer.put()))) {
      return com::kInvalidArg;
    }
    uint8_t* data = nullptr;
    uint32_t max = 0;
    if (HResult hr = buffer->lock(&data, &max, nullptr); com::bad(hr)) return hr;
    const auto& bytes = out.unit.data;
    if (bytes.size() > max) {
      buffer->unlock();
      return kBufferTooSmall;
    }
    std::memcpy(data, bytes.data(), bytes.size());
    buffer->unlock();
    buffer->set_current_length(uint32_t(bytes.size()));
    sample->set_sample_time(out.time);
    sample->set_sample_duration(out.duration);
    sample->set_uint32(guid::kCleanPoint, out.unit.keyframe ? 1 : 0);
    sample->set_uint32(guid::kSampleQp, out.unit.qp);
    sample->set_uint32(guid::kTemporalId, out.unit.temporal_id);
    state_->outputs.pop_front();
    if (state_->async) --state_->outputs_announced;
    return com::kOk;
  }

  // --- MediaEventGenerator ---
  HResult get_event(uint32_t flags, MediaEvent** out) override {
    if (!out) return com::kPointer;
    *out = nullptr;
    std::unique_lock lock(state_->mutex);
    for (;;) {
      if (state_->shut_down) return kShutdown;
      if (!state_->events.empty()) break;
      if (flags & kEventNoWait) return kNoEventsAvailable;
      state_->changed.wait(lock);
    }
    auto [type, status] = state_->events.front();
    state_->events.pop_front();
    *out = new EventImpl(type, status);
    return com::kOk;
  }

  // --- CodecApi ---
  HResult is_supported(const Guid& api) override {
    Variant v;
    return com::ok(get_value(api, &v)) ? com::kOk : com::kFalse;
  }

  HResult set_value(const Guid& api, const Variant& value) override {
    if (HResult hr = planned("ICodecAPI::SetValue"); com::bad(hr)) return hr;
    if (value.vt != kVtUi4) return com::kInvalidArg;
    const uint32_t v = value.ui4;
    const bool av1 = state_->profile.codec == Codec::Av1;
    // Lock order: the encoder first, then the state (as the encoding path takes them).
    std::lock_guard encode(state_->encode_mutex);
    std::lock_guard lock(state_->mutex);
    if (state_->shut_down) return kShutdown;
    Settings& s = state_->settings;
    if (api == guid::kRateControlMode) {
      if (v != 0 && v != 1 && v != 4) return com::kInvalidArg;
      s.rate_mode = v;
    } else if (api == guid::kQualityVsSpeed) {
      if (v > 100) return com::kInvalidArg;
      s.quality_vs_speed = v;
    } else if (api == guid::kMeanBitRate) {
      if (v == 0) return com::kInvalidArg;
      s.mean_bps = v;
      if (HResult hr = reconfigure(*state_); com::bad(hr)) return hr;
    } else if (api == guid::kMaxBitRate) {
      if (v == 0) return com::kInvalidArg;
      s.max_bps = v;
    } else if (api == guid::kBufferSize) {
      s.buffer_bytes = v;
    } else if (api == guid::kMinQp) {
      if (av1) return com::kNotImplemented;
      if (v > 51) return com::kInvalidArg;
      s.min_qp = v;
    } else if (api == guid::kGopSize) {
      s.gop = v;
    } else if (api == guid::kBPictureCount) {
      if (av1) return com::kNotImplemented;
      if (v != 0) return com::kInvalidArg;  // a low-latency encoder without reordering
    } else if (api == guid::kForceKeyFrame) {
      if (v != 0) state_->force_key = true;
    } else if (api == guid::kLowLatencyMode) {
      s.low_latency = v ? 1 : 0;
    } else if (api == guid::kTemporalLayerCount) {
      if (v != 1 && !(av1 && v == 3)) return com::kInvalidArg;
      if (state_->av1 || state_->h264) return kUnexpected;  // fixed once encoding started
      s.temporal_layers = v;
    } else {
      return com::kNotImplemented;
    }
    return com::kOk;
  }

  HResult get_value(const Guid& api, Variant* value) override {
    if (!value) return com::kPointer;
    if (HResult hr = planned("ICodecAPI::GetValue"); com::bad(hr)) return hr;
    const bool av1 = state_->profile.codec == Codec::Av1;
    std::lock_guard lock(state_->mutex);
    if (state_->shut_down) return kShutdown;
    const Settings& s = state_->settings;
    uint32_t v = 0;
    if (api == guid::kRateControlMode) {
      v = s.rate_mode;
    } else if (api == guid::kQualityVsSpeed) {
      v = s.quality_vs_speed;
    } else if (api == guid::kMeanBitRate) {
      v = target_bps(*state_);
    } else if (api == guid::kMaxBitRate) {
      v = s.max_bps;
    } else if (api == guid::kBufferSize) {
      v = s.buffer_bytes;
    } else if (api == guid::kMinQp && !av1) {
      v = s.min_qp;
    } else if (api == guid::kGopSize) {
      v = s.gop;
    } else if (api == guid::kBPictureCount && !av1) {
      v = 0;
    } else if (api == guid::kLowLatencyMode) {
      v = s.low_latency;
    } else if (api == guid::kTemporalLayerCount) {
      v = s.temporal_layers;
    } else {
      return com::kNotImplemented;
    }
    *value = Variant::u4(v);
    return com::kOk;
  }

 protected:
  bool answer(const Guid& iid, void** out) override {
    if (iid == MediaEventGenerator::kIid && !state_->async) return false;
    if (iid == CodecApi::kIid) {
      bool none = false;
      if (com::bad(planned("IMFTransform::QueryInterface(ICodecAPI)", &none)) || none) {
        return false;  // a driver whose transform has no codec API
      }
    }
    return Object::answer(iid, out);
  }

 private:
  // Callers hold the state's mutex.
  HResult usable(uint32_t stream) const {
    if (state_->shut_down) return kShutdown;
    if (stream != 0) return com::to_hr(0xC00D36B3);  // invalid stream number
    return com::kOk;
  }
  bool unlocked() const {
    uint32_t v = 0;
    return com::ok(attributes_->get_uint32(guid::kTransformAsyncUnlock, &v)) && v != 0;
  }

  // Takes the picture out of an input sample, checking it as the driver does.
  HResult read_input(Sample* sample, State::Input* input) {
    uint32_t n = 0;
    Ptr<MediaBuffer> buffer;
    if (com::bad(sample->get_buffer_count(&n)) || n != 1 ||
        com::bad(sample->get_buffer_by_index(0, buffer.put()))) {
      return com::kInvalidArg;
    }
    const Format& f = *state_->input;
    Ptr<DxgiBuffer> surface;
    if (com::ok(buffer.query(surface))) {
      if (!state_->manager) {
        misuse("a GPU surface given before the D3D manager");
        return kUnsupportedFormat;
      }
      if (HResult hr = surface->get_texture(&input->texture, nullptr); com::bad(hr)) return hr;
      const auto& desc = input->texture->desc();
      const gpu::Format want =
          f.subtype == guid::kSubtypeP010 ? gpu::Format::P010 : gpu::Format::NV12;
      const auto device = state_->manager->device();
      if (desc.format != want || desc.width != f.width || desc.height != f.height) {
        return kInvalidMediaType;
      }
      if (!device || device->core() != input->texture->device_core()) {
        misuse("a texture of another device");
        return com::kInvalidArg;
      }
    } else {
      // A packed NV12 picture in memory.
      const uint32_t need = f.width * f.height * 3 / 2;
      uint8_t* data = nullptr;
      uint32_t current = 0;
      if (f.subtype == guid::kSubtypeP010) return kInvalidMediaType;
      if (HResult hr = buffer->lock(&data, nullptr, &current); com::bad(hr)) return hr;
      if (current >= need) input->packed.assign(data, data + need);
      buffer->unlock();
      if (current < need) return com::kInvalidArg;
    }
    sample->get_sample_time(&input->time);
    sample->get_sample_duration(&input->duration);
    uint32_t picture_type = 1;
    input->key = com::ok(sample->get_uint32(guid::kPictureType, &picture_type)) &&
                 picture_type == 0;
    if (state_->force_key) {
      input->key = true;
      state_->force_key = false;
    }
    return com::kOk;
  }

  static uint32_t target_bps(const State& s) {
    if (s.settings.mean_bps) return s.settings.mean_bps;
    return s.output ? s.output->bitrate : 0;
  }
  static uint32_t fps_of(const State& s) {
    const Format& o = *s.output;
    return std::max<uint32_t>(1, (o.fps_num + o.fps_den / 2) / o.fps_den);
  }

  // Applies a new bitrate to a running core. Callers hold both mutexes.
  static HResult reconfigure(State& s) {
    if (!s.output) return com::kOk;
    Status st;
    if (s.av1) st = s.av1->reconfigure(target_bps(s), fps_of(s));
    if (s.h264) st = s.h264->reconfigure(target_bps(s), fps_of(s));
    return st ? com::kOk : com::kInvalidArg;
  }

  // Encodes one picture and queues its output, or hands it to `produced` (the worker, which
  // queues it together with its next input request); the caller holds no lock.
  static HResult encode_one(State& s, const State::Input& input,
                            std::optional<State::Output>* produced = nullptr) {
    Format out, in;
    Settings settings;
    {
      std::lock_guard lock(s.mutex);
      if (s.shut_down) return kShutdown;
      out = *s.output;
      in = *s.input;
      settings = s.settings;
    }
    std::lock_guard encode(s.encode_mutex);
    const uint32_t bps = settings.mean_bps ? settings.mean_bps : out.bitrate;
    const uint32_t fps = std::max<uint32_t>(1, (out.fps_num + out.fps_den / 2) / out.fps_den);
    const bool av1 = s.profile.codec == Codec::Av1;
    if (av1 && !s.av1) {
      encoders::Av1Config c;
      c.width = out.width;
      c.height = out.height;
      c.fps = fps;
      c.bitrate_bps = bps;
      c.ten_bit = in.subtype == guid::kSubtypeP010;
      c.temporal_layers = settings.temporal_layers == 3;
      auto core = encoders::Av1Core::create(c);
      if (!core) return encode_error(core.error());
      s.av1 = std::move(*core);
    } else if (!av1 && !s.h264) {
      encoders::H264Config c;
      c.width = out.width;
      c.height = out.height;
      c.fps = fps;
      c.bitrate_bps = bps;
      c.baseline = out.profile == 66 || out.profile == 0;
      auto core = encoders::H264Core::create(c);
      if (!core) return encode_error(core.error());
      s.h264 = std::move(*core);
    }
    const bool key = input.key || (settings.gop > 0 && s.frames % settings.gop == 0);
    Result<encoders::EncodedUnit> unit = Err("no picture");
    auto run = [&](const encoders::FrameView& view) {
      unit = av1 ? s.av1->encode(view, uint64_t(input.time), key)
                 : s.h264->encode(view, uint64_t(input.time), key);
    };
    if (input.texture) {
      gpu::PixelAccess access(*input.texture);
      auto view = encoders::frame_view_of(*input.texture);
      if (!view) return encode_error(view.error());
      run(*view);
    } else {
      const auto* p = input.packed.data();
      const size_t luma = size_t(out.width) * out.height;
      run(encoders::FrameView{gpu::Format::NV12, out.width, out.height, {p, luma}, out.width,
                              {p + luma, luma / 2}, out.width});
    }
    if (!unit) return encode_error(unit.error());
    ++s.frames;
    bool swallow = false;
    if (HResult hr = planned("MFT::EmitOutput", &swallow); com::bad(hr)) return hr;
    if (produced) {
      if (!swallow) produced->emplace(State::Output{std::move(*unit), input.time, input.duration});
      return com::kOk;
    }
    std::lock_guard lock(s.mutex);
    if (!swallow) {
      s.outputs.push_back({std::move(*unit), input.time, input.duration});
      if (s.async) {
        ++s.outputs_announced;
        s.events.emplace_back(EventType::HaveOutput, com::kOk);
      }
    }
    return com::kOk;
  }

  static HResult encode_error(const std::string& why) {
    LOG_DEBUG("app_lib::os::mf", "[MF] encode failed: {}", why);
    return com::kFail;
  }

  // Queues a NeedInput event (callers hold the mutex), unless the plan makes the transform
  // never ask.
  static void request_input(State& s) {
    bool never = false;
    (void)planned("MFT::RequestInput", &never);
    if (never) return;
    ++s.input_requests;
    s.events.emplace_back(EventType::NeedInput, com::kOk);
    s.changed.notify_all();
  }
  static void drain_check(State& s) {
    if (s.draining && s.inputs.empty()) {
      s.events.emplace_back(EventType::DrainComplete, com::kOk);
      s.draining = false;
      s.changed.notify_all();
    }
  }

  static void worker(State& s) {
    std::unique_lock lock(s.mutex);
    for (;;) {
      s.changed.wait(lock, [&] { return s.stop || !s.inputs.empty(); });
      if (s.stop) return;
      State::Input input = std::move(s.inputs.front());
      lock.unlock();
      std::optional<State::Output> produced;
      const HResult hr = encode_one(s, input, &produced);
      lock.lock();
      if (!s.inputs.empty()) s.inputs.pop_front();  // a flush may have emptied the queue
      // The output and the request for the next picture are posted at once, so a program that
      // has taken the output finds the request there.
      if (produced && !s.shut_down) {
        s.outputs.push_back(std::move(*produced));
        ++s.outputs_announced;
        s.events.emplace_back(EventType::HaveOutput, com::kOk);
      }
      if (com::bad(hr)) {
        s.events.emplace_back(EventType::Error, hr);
        s.changed.notify_all();
      }
      if (s.draining) {
        drain_check(s);
      } else if (s.inputs.empty() && s.streaming && !s.shut_down) {
        request_input(s);
      }
      s.changed.notify_all();
    }
  }

  std::shared_ptr<State> state_;
  Ptr<AttributeStore> attributes_;
  core::Thread worker_;
};

ActivateImpl::~ActivateImpl() {
  if (transform_) transform_->release();
}

HResult ActivateImpl::activate_object(const Guid& iid, void** out) {
  if (!out) return com::kPointer;
  *out = nullptr;
  if (!started()) return kNotInitialized;
  if (HResult hr = planned("IMFActivate::ActivateObject"); com::bad(hr)) return hr;
  std::lock_guard lock(mutex_);
  if (!transform_) {
    auto* t = new EncoderTransform(profile_);
    if (auto st = t->start_worker(); !st) {
      t->release();
      return com::kOutOfMemory;
    }
    transform_ = t;
  }
  return transform_->query_interface(iid, out);
}

HResult ActivateImpl::shutdown_object() {
  std::lock_guard lock(mutex_);
  if (transform_) {
    static_cast<EncoderTransform*>(transform_)->shutdown();
    transform_->release();
    transform_ = nullptr;
  }
  return com::kOk;
}

}  // namespace

// ----- functions ----------------------------------------------------------------------------

HResult mf_startup(uint32_t version, uint32_t) {
  if (HResult hr = planned("MFStartup"); com::bad(hr)) return hr;
  if (version != kVersion) return com::to_hr(0xC00D36E3);  // MF version mismatch
  g_startups.fetch_add(1);
  return com::kOk;
}

HResult mf_shutdown() {
  if (g_startups.fetch_sub(1) <= 0) {
    g_startups.fetch_add(1);
    misuse("MFShutdown without MFStartup");
    return kNotInitialized;
  }
  return com::kOk;
}

HResult mft_enum_ex(const Guid& category, uint32_t flags, const RegisterTypeInfo* input,
                    const RegisterTypeInfo* output, Activate*** activates, uint32_t* count) {
  if (!activates || !count) return com::kPointer;
  *activates = nullptr;
  *count = 0;
  if (!started()) return kNotInitialized;
  bool empty = false;
  if (HResult hr = planned("MFTEnumEx", &empty); com::bad(hr)) return hr;
  if (empty) return com::kOk;
  std::vector<sim::MfEncoderProfile> found;
  if (category == guid::kCategoryVideoEncoder && (flags & enum_flag::kHardware)) {
    // Without either kind flag the platform lists synchronous transforms only.
    const bool want_sync = (flags & enum_flag::kSyncMft) ||
                           !(flags & (enum_flag::kSyncMft | enum_flag::kAsyncMft));
    const bool want_async = flags & enum_flag::kAsyncMft;
    for (const auto& p : sim::World::global().gpu().mf_encoders) {
      if (p.async ? !want_async : !want_sync) continue;
      const Guid subtype = p.codec == Codec::Av1 ? guid::kSubtypeAv1 : guid::kSubtypeH264;
      if (output && (!(output->major == guid::kMediaTypeVideo) || !(output->subtype == subtype))) {
        continue;
      }
      if (input && (!(input->major == guid::kMediaTypeVideo) ||
                    !(input->subtype == guid::kSubtypeNv12 ||
                      (input->subtype == guid::kSubtypeP010 && p.codec == Codec::Av1)))) {
        continue;
      }
      found.push_back(p);
    }
  }
  if (found.empty()) return com::kOk;
  auto** array = static_cast<Activate**>(com::co_task_mem_alloc(sizeof(Activate*) * found.size()));
  if (!array) return com::kOutOfMemory;
  for (size_t i = 0; i < found.size(); ++i) array[i] = new ActivateImpl(found[i]);
  *activates = array;
  *count = uint32_t(found.size());
  return com::kOk;
}

HResult mf_create_attributes(Attributes** out, uint32_t) {
  if (!out) return com::kPointer;
  *out = make<AttributeStore>();
  return com::kOk;
}

HResult mf_create_media_type(MediaType** out) {
  if (!out) return com::kPointer;
  *out = nullptr;
  if (HResult hr = planned("MFCreateMediaType"); com::bad(hr)) return hr;
  *out = make<MediaTypeImpl>();
  return com::kOk;
}

HResult mf_create_sample(Sample** out) {
  if (!out) return com::kPointer;
  *out = nullptr;
  if (HResult hr = planned("MFCreateSample"); com::bad(hr)) return hr;
  *out = make<SampleImpl>();
  return com::kOk;
}

HResult mf_create_memory_buffer(uint32_t max_length, MediaBuffer** out) {
  if (!out) return com::kPointer;
  *out = nullptr;
  if (HResult hr = planned("MFCreateMemoryBuffer"); com::bad(hr)) return hr;
  *out = new MemoryBuffer(max_length);
  return com::kOk;
}

HResult mf_create_dxgi_surface_buffer(const Guid& iid, const gpu::Ref<gpu::Texture2D>& texture,
                                      uint32_t subresource, bool bottom_up, MediaBuffer** out) {
  if (!out) return com::kPointer;
  *out = nullptr;
  if (HResult hr = planned("MFCreateDXGISurfaceBuffer"); com::bad(hr)) return hr;
  if (!(iid == kIidTexture2D) || !texture || subresource != 0) return com::kInvalidArg;
  if (bottom_up) return com::kNotImplemented;
  *out = new SurfaceBuffer(texture, subresource);
  return com::kOk;
}

HResult mf_create_dxgi_device_manager(uint32_t* reset_token, DxgiDeviceManager** out) {
  if (!reset_token || !out) return com::kPointer;
  *out = nullptr;
  bool empty = false;
  if (HResult hr = planned("MFCreateDXGIDeviceManager", &empty); com::bad(hr)) return hr;
  if (empty) return com::kOk;
  static std::atomic<uint32_t> next_token{0x5a17};
  *reset_token = next_token.fetch_add(1);
  *out = new DeviceManagerImpl(*reset_token);
  return com::kOk;
}

size_t live_objects() { return size_t(std::max<int64_t>(0, g_live.load())); }
int64_t startup_count() { return g_startups.load(); }
uint64_t misuse_count() { return g_misuse.load(); }

}  // namespace vedur::os::mf
