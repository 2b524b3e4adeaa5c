#include "os/com/com.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "os/sim/fault_plan.h"

namespace vedur::os::com {

std::string Guid::text() const {
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}",
                     d1, d2, d3, d4[0], d4[1], d4[2], d4[3], d4[4], d4[5], d4[6], d4[7]);
}

namespace {

std::atomic<size_t> g_live_objects{0};
std::atomic<uint64_t> g_misuse{0};

struct ApartmentState {
  int depth = 0;
  Concurrency kind = Concurrency::Multithreaded;
};
thread_local ApartmentState t_apartment;

struct TaskMemory {
  std::mutex mutex;
  std::set<void*> live;
};
TaskMemory& task_memory() {
  static auto* m = new TaskMemory();
  return *m;
}

struct ClassObjectEntry {
  uint32_t cookie = 0;
  Guid clsid;
  uint32_t clsctx = 0;
  Unknown* object = nullptr;  // holds a reference
};

struct Classes {
  std::mutex mutex;
  std::vector<std::pair<Guid, ClassFactory>> factories;
  std::vector<ClassObjectEntry> objects;
  uint32_t next_cookie = 1;
};
Classes& classes() {
  static auto* c = new Classes();
  return *c;
}

// The messages of the component runtime's own codes, kept with the system's (which already has
// those of the generic codes it shares: no interface, invalid pointer, unspecified error).
void register_own_messages() {
  static const bool once = [] {
    core::register_system_message(hr_bits(kInvalidArg), "One or more arguments are invalid");
    core::register_system_message(hr_bits(kNotImplemented), "Not implemented");
    core::register_system_message(hr_bits(kNotInitialized),
                                  "The component runtime has not been entered on this thread.");
    core::register_system_message(hr_bits(kChangedMode),
                                  "Cannot change the thread mode after it is set.");
    core::register_system_message(hr_bits(kClassNotRegistered), "Class not registered");
    core::register_system_message(hr_bits(kNoAggregation), "Class does not support aggregation");
    core::register_system_message(hr_bits(kIllegalMethodCall),
                                  "A method was called at an unexpected time.");
    core::register_system_message(hr_bits(kClassNoAggregation), "Class does not support aggregation");
    core::register_system_message(hr_bits(kClassAlreadyRegistered), "The class is already registered");
    return true;
  }();
  (void)once;
}

thread_local std::optional<std::pair<HResult, std::string>> t_error_info;

// The free-threaded marshaler: its own identity, and a Marshal face that delegates its
// reference counting and QueryInterface to the outer object.
class FreeThreadedMarshaler final {
 public:
  explicit FreeThreadedMarshaler(Unknown* outer) : inner_(this), marshal_(this), outer_(outer) {
    ++g_live_objects;
  }
  ~FreeThreadedMarshaler() { --g_live_objects; }
  Unknown* inner() { return &inner_; }

 private:
  struct Inner final : Unknown {
    explicit Inner(FreeThreadedMarshaler* o) : owner(o) {}
    HResult query_interface(const Guid& iid, void** out) override {
      if (!out) return kPointer;
      *out = nullptr;
      if (iid == Unknown::kIid) {
        *out = static_cast<Unknown*>(this);
      } else if (iid == Marshal::kIid) {
        *out = static_cast<Marshal*>(&owner->marshal_);
      } else {
        return kNoInterface;
      }
      static_cast<Unknown*>(*out)->add_ref();
      return kOk;
    }
    uint32_t add_ref() override { return ++owner->refs_; }
    uint32_t release() override {
      uint32_t n = --owner->refs_;
      if (n == 0) delete owner;
      return n;
    }
    FreeThreadedMarshaler* owner;
  };
  struct Face final : Marshal {
    explicit Face(FreeThreadedMarshaler* o) : owner(o) {}
    HResult query_interface(const Guid& iid, void** out) override {
      return owner->outer_->query_interface(iid, out);
    }
    uint32_t add_ref() override { return owner->outer_->add_ref(); }
    uint32_t release() override { return owner->outer_->release(); }
    HResult marshal_interface(const Guid& iid, void* pv, std::vector<uint8_t>* stream) override {
      if (!pv || !stream) return kPointer;
      void* itf = nullptr;
      HResult hr = static_cast<Unknown*>(pv)->query_interface(iid, &itf);
      if (bad(hr)) return hr;
      // The stream carries the reference taken by the query.
      uint8_t bytes[sizeof(void*)];
      std::memcpy(bytes, &itf, sizeof itf);
      stream->assign(bytes, bytes + sizeof bytes);
      return kOk;
    }
    HResult unmarshal_interface(std::span<const uint8_t> stream, const Guid& iid,
                                void** out) override {
      if (!out) return kPointer;
      *out = nullptr;
      if (stream.size() != sizeof(void*)) return kInvalidArg;
      void* itf = nullptr;
      std::memcpy(&itf, stream.data(), sizeof itf);
      auto* unk = static_cast<Unknown*>(itf);
      HResult hr = unk->query_interface(iid, out);
      unk->release();  // the stream's reference
      return hr;
    }
    FreeThreadedMarshaler* owner;
  };

  Inner inner_;
  Face marshal_;
  Unknown* outer_;
  std::atomic<uint32_t> refs_{1};
};

class WeakRefObject final : public WeakReference {
 public:
  explicit WeakRefObject(std::shared_ptr<WeakLink> link) : link_(std::move(link)) {
    ++g_live_objects;
  }
  HResult query_interface(const Guid& iid, void** out) override {
    if (!out) return kPointer;
    *out = nullptr;
    if (!(iid == Unknown::kIid || iid == WeakReference::kIid)) return kNoInterface;
    *out = static_cast<WeakReference*>(this);
    add_ref();
    return kOk;
  }
  uint32_t add_ref() override { return ++refs_; }
  uint32_t release() override {
    uint32_t n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HResult resolve(const Guid& iid, void** out) override { return link_->resolve(iid, out); }

 private:
  ~WeakRefObject() { --g_live_objects; }
  std::shared_ptr<WeakLink> link_;
  std::atomic<uint32_t> refs_{1};
};

}  // namespace

HResult co_initialize_ex(void* reserved, Concurrency kind) {
  if (reserved) return kInvalidArg;
  if (auto f = sim::planned("CoInitializeEx"); f.fail) return to_hr(f.code);
  ApartmentState& a = t_apartment;
  if (a.depth > 0) {
    if (a.kind != kind) return kChangedMode;
    ++a.depth;
    return kFalse;
  }
  a.kind = kind;
  a.depth = 1;
  return kOk;
}

void co_uninitialize() {
  if (t_apartment.depth == 0) {
    count_misuse();
    return;
  }
  --t_apartment.depth;
}

bool apartment_entered() { return t_apartment.depth > 0; }

void* co_task_mem_alloc(size_t bytes) {
  void* p = std::malloc(bytes ? bytes : 1);
  if (!p) return nullptr;
  TaskMemory& m = task_memory();
  std::lock_guard lock(m.mutex);
  m.live.insert(p);
  return p;
}

void co_task_mem_free(void* p) {
  if (!p) return;
  TaskMemory& m = task_memory();
  {
    std::lock_guard lock(m.mutex);
    if (m.live.erase(p) == 0) {
      count_misuse();
      return;  // not ours or already freed: never hand it to free()
    }
  }
  std::free(p);
}

size_t live_task_blocks() {
  TaskMemory& m = task_memory();
  std::lock_guard lock(m.mutex);
  return m.live.size();
}

void register_class(const Guid& clsid, ClassFactory factory) {
  Classes& c = classes();
  std::lock_guard lock(c.mutex);
  for (auto& [id, f] : c.factories) {
    if (id == clsid) {
      f = std::move(factory);
      return;
    }
  }
  c.factories.emplace_back(clsid, std::move(factory));
}

HResult co_create_instance(const Guid& clsid, Unknown* outer, uint32_t clsctx, const Guid& iid,
                           void** out) {
  if (!out) return kPointer;
  *out = nullptr;
  if (!apartment_entered()) {
    count_misuse();
    return kNotInitialized;
  }
  if (auto f = sim::planned("CoCreateInstance")) {
    if (f.empty) return kOk;
    set_error_info(to_hr(f.code), f.message);
    return to_hr(f.code);
  }
  if (outer) return kNoAggregation;
  if ((clsctx & kClsctxAll) == 0) return kInvalidArg;
  ClassFactory factory;
  {
    Classes& c = classes();
    std::lock_guard lock(c.mutex);
    for (auto& [id, f] : c.factories)
      if (id == clsid) factory = f;
  }
  if (!factory) return kClassNotRegistered;
  return factory(iid, out);
}

HResult co_register_class_object(const Guid& clsid, Unknown* object, uint32_t clsctx, uint32_t flags,
                                 uint32_t* cookie) {
  if (!object || !cookie) return kPointer;
  *cookie = 0;
  if (!apartment_entered()) {
    count_misuse();
    return kNotInitialized;
  }
  if (auto f = sim::planned("CoRegisterClassObject")) {
    if (f.empty) return kOk;
    set_error_info(to_hr(f.code), f.message);
    return to_hr(f.code);
  }
  if ((clsctx & kClsctxAll) == 0 || flags > kRegclsMultipleUse) return kInvalidArg;
  // The object must be a class object.
  void* face = nullptr;
  if (HResult hr = object->query_interface(ClassFactoryObject::kIid, &face); bad(hr) || !face) {
    return bad(hr) ? hr : kNoInterface;
  }
  Classes& c = classes();
  std::lock_guard lock(c.mutex);
  for (auto& e : c.objects) {
    if (e.clsid == clsid && (e.clsctx & clsctx)) {
      static_cast<ClassFactoryObject*>(face)->release();
      return kClassAlreadyRegistered;
    }
  }
  const uint32_t id = c.next_cookie++;
  c.objects.push_back({id, clsid, clsctx, static_cast<ClassFactoryObject*>(face)});
  *cookie = id;
  return kOk;
}

HResult co_revoke_class_object(uint32_t cookie) {
  Unknown* dropped = nullptr;
  {
    Classes& c = classes();
    std::lock_guard lock(c.mutex);
    for (auto it = c.objects.begin(); it != c.objects.end(); ++it) {
      if (it->cookie == cookie) {
        dropped = it->object;
        c.objects.erase(it);
        break;
      }
    }
  }
  if (!dropped) return kInvalidArg;
  dropped->release();  // outside the lock: a last release may run anything
  return kOk;
}

HResult co_get_class_object(const Guid& clsid, uint32_t clsctx, const Guid& iid, void** out) {
  if (!out) return kPointer;
  *out = nullptr;
  if (!apartment_entered()) {
    count_misuse();
    return kNotInitialized;
  }
  Unknown* object = nullptr;
  {
    Classes& c = classes();
    std::lock_guard lock(c.mutex);
    for (auto& e : c.objects) {
      if (e.clsid == clsid && (e.clsctx & clsctx)) {
        object = e.object;
        object->add_ref();
        break;
      }
    }
  }
  if (!object) return kClassNotRegistered;
  HResult hr = object->query_interface(iid, out);
  object->release();
  return hr;
}

HResult prop_variant_clear(PropVariant* v) {
  if (!v) return kPointer;
  if (v->vt == kVtLpwstr) co_task_mem_free(v->pwsz);
  *v = PropVariant{};
  return kOk;
}

char16_t* task_u16_dup(std::u16string_view text) {
  auto* p = static_cast<char16_t*>(co_task_mem_alloc((text.size() + 1) * sizeof(char16_t)));
  if (!p) return nullptr;
  std::memcpy(p, text.data(), text.size() * sizeof(char16_t));
  p[text.size()] = 0;
  return p;
}

HResult co_create_free_threaded_marshaler(Unknown* outer, Unknown** inner) {
  if (!inner) return kPointer;
  *inner = nullptr;
  if (!outer) return kInvalidArg;
  if (auto f = sim::planned("CoCreateFreeThreadedMarshaler")) {
    if (f.empty) return kOk;  // success with no marshaler
    return to_hr(f.code);
  }
  auto* m = new FreeThreadedMarshaler(outer);
  *inner = m->inner();
  return kOk;
}

void WeakLink::detach() {
  std::lock_guard lock(mutex_);
  target_ = nullptr;
  refs_ = nullptr;
}

HResult WeakLink::resolve(const Guid& iid, void** out) {
  if (!out) return kPointer;
  *out = nullptr;
  Unknown* target = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!target_) return kOk;
    uint32_t n = refs_->load();
    do {
      if (n == 0) return kOk;  // on its way out
    } while (!refs_->compare_exchange_weak(n, n + 1));
    target = target_;
  }
  // The reference taken above keeps the object alive for the query; release it afterwards
  // without the lock, since a last release detaches the link.
  HResult hr = target->query_interface(iid, out);
  target->release();
  return hr;
}

HResult create_weak_reference(std::shared_ptr<WeakLink> link, WeakReference** out) {
  if (!out) return kPointer;
  *out = new WeakRefObject(std::move(link));
  return kOk;
}

size_t live_objects() { return g_live_objects.load(); }
uint64_t misuse_count() { return g_misuse.load(); }
void count_misuse() { ++g_misuse; }

std::string system_message(HResult hr) {
  register_own_messages();
  return core::system_message(hr_bits(hr));
}

void register_message(HResult hr, std::string text) {
  core::register_system_message(hr_bits(hr), std::move(text));
}

void set_error_info(HResult hr, std::string message) {
  if (message.empty()) {
    t_error_info.reset();
    return;
  }
  t_error_info.emplace(hr, std::move(message));
}

core::WinError error_info(HResult hr) {
  if (t_error_info && t_error_info->first == hr) {
    core::WinError e{hr_bits(hr), std::move(t_error_info->second)};
    t_error_info.reset();
    return e;
  }
  t_error_info.reset();
  return core::WinError{hr_bits(hr), system_message(hr)};
}

}  // namespace vedur::os::com
