#pragma once
// A small component object model for the platform stand-ins: interface ids, reference-counted
// interfaces with QueryInterface, the per-thread apartment, task memory, class creation,
// property variants, the free-threaded marshaler and weak references. Objects that the program
// implements (completion handlers, activators) and the stand-ins' objects both use it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/winerr.h"

namespace vedur::os::com {

using HResult = int32_t;

constexpr HResult to_hr(uint32_t v) { return static_cast<HResult>(v); }
constexpr uint32_t hr_bits(HResult hr) { return static_cast<uint32_t>(hr); }
inline bool ok(HResult hr) { return hr >= 0; }
inline bool bad(HResult hr) { return hr < 0; }

inline constexpr HResult kOk = 0;
inline constexpr HResult kFalse = 1;
inline constexpr HResult kNoInterface = to_hr(0x80004002);
inline constexpr HResult kPointer = to_hr(0x80004003);
inline constexpr HResult kFail = to_hr(0x80004005);
inline constexpr HResult kOutOfMemory = to_hr(0x8007000E);
// Codes of this stand-in family (facility 0xA56).
inline constexpr HResult kInvalidArg = to_hr(0x8A560001);
inline constexpr HResult kNotImplemented = to_hr(0x8A560002);
inline constexpr HResult kNotInitialized = to_hr(0x8A560003);   // no apartment on this thread
inline constexpr HResult kChangedMode = to_hr(0x8A560004);      // other apartment kind entered
inline constexpr HResult kClassNotRegistered = to_hr(0x8A560005);
inline constexpr HResult kNoAggregation = to_hr(0x8A560006);
inline constexpr HResult kIllegalMethodCall = to_hr(0x8A560007);
// A class object asked to build an object inside an outer one that it cannot be part of.
inline constexpr HResult kClassNoAggregation = to_hr(0x80040110);

struct Guid {
  uint32_t d1 = 0;
  uint16_t d2 = 0;
  uint16_t d3 = 0;
  uint8_t d4[8] = {};
  friend bool operator==(const Guid& a, const Guid& b) {
    if (a.d1 != b.d1 || a.d2 != b.d2 || a.d3 != b.d3) return false;
    for (int i = 0; i < 8; ++i)
      if (a.d4[i] != b.d4[i]) return false;
    return true;
  }
  std::string text() const;  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
};

struct Unknown {
  static constexpr Guid kIid{0x6a0b1c01, 0x5e3d, 0x4c71, {0x9a, 0x10, 0x2f, 0x44, 0x81, 0x0c, 0x31, 0x01}};
  virtual HResult query_interface(const Guid& iid, void** out) = 0;
  virtual uint32_t add_ref() = 0;
  virtual uint32_t release() = 0;

 protected:
  ~Unknown() = default;
};

// Marks an object that may be called from any thread without marshalling.
struct AgileObject : Unknown {
  static constexpr Guid kIid{0x6a0b1c02, 0x5e3d, 0x4c71, {0x9a, 0x10, 0x2f, 0x44, 0x81, 0x0c, 0x31, 0x02}};

 protected:
  ~AgileObject() = default;
};

enum class TrustLevel : uint32_t { Base = 0, Partial = 1, Full = 2 };

struct Inspectable : Unknown {
  static constexpr Guid kIid{0x6a0b1c03, 0x5e3d, 0x4c71, {0x9a, 0x10, 0x2f, 0x44, 0x81, 0x0c, 0x31, 0x03}};
  virtual HResult get_iids(std::vector<Guid>* iids) = 0;
  virtual HResult get_runtime_class_name(std::u16string* name) = 0;
  virtual HResult get_trust_level(TrustLevel* level) = 0;

 protected:
  ~Inspectable() = default;
};

// Moves an interface pointer between contexts. The free-threaded marshaler passes the pointer
// itself, since the object is usable from any thread.
struct Marshal : Unknown {
  static constexpr Guid kIid{0x6a0b1c04, 0x5e3d, 0x4c71, {0x9a, 0x10, 0x2f, 0x44, 0x81, 0x0c, 0x31, 0x04}};
  virtual HResult marshal_interface(const Guid& iid, void* pv, std::vector<uint8_t>* stream) = 0;
  virtual HResult unmarshal_interface(std::span<const uint8_t> stream, const Guid& iid,
                                      void** out) = 0;

 protected:
  ~Marshal() = default;
};

struct WeakReference : Unknown {
  static constexpr Guid kIid{0x6a0b1c05, 0x5e3d, 0x4c71, {0x9a, 0x10, 0x2f, 0x44, 0x81, 0x0c, 0x31, 0x05}};
  // Answers the object's interface while it lives; a null pointer (and kOk) once it is gone.
  virtual HResult resolve(const Guid& iid, void** out) = 0;

 protected:
  ~WeakReference() = default;
};

struct WeakReferenceSource : Unknown {
  static constexpr Guid kIid{0x6a0b1c06, 0x5e3d, 0x4c71, {0x9a, 0x10, 0x2f, 0x44, 0x81, 0x0c, 0x31, 0x06}};
  virtual HResult get_weak_reference(WeakReference** out) = 0;

 protected:
  ~WeakReferenceSource() = default;
};

// An owning interface pointer.
template <class T>
class Ptr {
 public:
  Ptr() = default;
  Ptr(std::nullptr_t) {}
  // Takes over a reference the caller already holds.
  static Ptr attach(T* p) {
    Ptr r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own.
  static Ptr share(T* p) {
    if (p) p->add_ref();
    return attach(p);
  }
  Ptr(const Ptr& o) : p_(o.p_) {
    if (p_) p_->add_ref();
  }
  Ptr(Ptr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ptr& operator=(Ptr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ptr() { reset(); }

  void reset() {
    if (p_) {
      T* p = p_;
      p_ = nullptr;
      p->release();
    }
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out parameters: releases what is held and hands out the slot.
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  T* detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  template <class U>
  HResult query(Ptr<U>& out) const {
    if (!p_) return kPointer;
    return p_->query_interface(U::kIid, out.put_void());
  }

 private:
  T* p_ = nullptr;
};

// ----- apartment ---------------------------------------------------------------------------

enum class Concurrency : uint32_t { Multithreaded = 0, ApartmentThreaded = 2 };

// Enters the apartment kind on this thread: kOk the first time, kFalse when the same kind was
// already entered, kChangedMode for the other kind. Counted; co_uninitialize leaves once.
HResult co_initialize_ex(void* reserved, Concurrency kind);
void co_uninitialize();
bool apartment_entered();

// ----- task memory ---------------------------------------------------------------------------

void* co_task_mem_alloc(size_t bytes);
// Frees a block from co_task_mem_alloc; null is fine; an unknown pointer is counted as misuse.
void co_task_mem_free(void* p);
size_t live_task_blocks();

// ----- classes -------------------------------------------------------------------------------

inline constexpr uint32_t kClsctxInprocServer = 0x1;
inline constexpr uint32_t kClsctxLocalServer = 0x4;
inline constexpr uint32_t kClsctxAll = 0x7;

using ClassFactory = std::function<HResult(const Guid& iid, void** out)>;
void register_class(const Guid& clsid, ClassFactory factory);
HResult co_create_instance(const Guid& clsid, Unknown* outer, uint32_t clsctx, const Guid& iid,
                           void** out);

// The class-object interface: builds objects of one class, for CoGetClassObject's callers.
struct ClassFactoryObject : Unknown {
  static constexpr Guid kIid{0x6a0b1c07, 0x5e3d, 0x4c71, {0x9a, 0x10, 0x2f, 0x44, 0x81, 0x0c, 0x31, 0x07}};
  virtual HResult create_instance(Unknown* outer, const Guid& iid, void** out) = 0;
  virtual HResult lock_server(bool lock) = 0;

 protected:
  ~ClassFactoryObject() = default;
};

inline constexpr uint32_t kRegclsSingleUse = 0;
inline constexpr uint32_t kRegclsMultipleUse = 1;

// CoRegisterClassObject: makes `object` (which must answer ClassFactoryObject) the class object
// of `clsid` for the contexts in `clsctx`, taking a reference; *cookie names the registration.
// Needs an entered apartment. A second registration of a registered class fails with
// kClassAlreadyRegistered. A "CoRegisterClassObject" fault fails it.
inline constexpr HResult kClassAlreadyRegistered = to_hr(0x8A560008);
HResult co_register_class_object(const Guid& clsid, Unknown* object, uint32_t clsctx, uint32_t flags,
                                 uint32_t* cookie);
// CoRevokeClassObject: drops the registration and its reference.
HResult co_revoke_class_object(uint32_t cookie);
// CoGetClassObject: the registered class object of `clsid` for one of the contexts in `clsctx`,
// asked for `iid` (kClassNotRegistered when there is none). Needs an entered apartment.
HResult co_get_class_object(const Guid& clsid, uint32_t clsctx, const Guid& iid, void** out);

// ----- property variants ---------------------------------------------------------------------

inline constexpr uint16_t kVtEmpty = 0;
inline constexpr uint16_t kVtBlob = 0x41;
inline constexpr uint16_t kVtLpwstr = 0x5C;

struct PropVariant {
  uint16_t vt = kVtEmpty;
  struct {
    uint32_t size = 0;
    uint8_t* data = nullptr;
  } blob;
  char16_t* pwsz = nullptr;  // task memory, zero-terminated
};

// Frees what the variant owns (a text) and empties it.
HResult prop_variant_clear(PropVariant* v);
// A copy of `text` in task memory with a terminating zero.
char16_t* task_u16_dup(std::u16string_view text);

// ----- free-threaded marshaler and weak references --------------------------------------------

// Creates the free-threaded marshaler aggregated into `outer`; *inner is its own (non-delegating)
// identity, which the outer object keeps and asks for Marshal.
HResult co_create_free_threaded_marshaler(Unknown* outer, Unknown** inner);

// The shared block between an object and its weak references. The object calls detach() when
// its count reaches zero; resolve adds a reference only while the count is above zero.
class WeakLink {
 public:
  WeakLink(Unknown* target, std::atomic<uint32_t>* refs) : target_(target), refs_(refs) {}
  void detach();
  HResult resolve(const Guid& iid, void** out);

 private:
  std::mutex mutex_;
  Unknown* target_;
  std::atomic<uint32_t>* refs_;
};
// A weak-reference object over the link.
HResult create_weak_reference(std::shared_ptr<WeakLink> link, WeakReference** out);

// Objects of this module alive now (marshalers, weak references), and misuse counted.
size_t live_objects();
uint64_t misuse_count();
void count_misuse();

// ----- error information --------------------------------------------------------------------

// The system's message for a code ("" when it has none). Stand-ins register their codes.
std::string system_message(HResult hr);
void register_message(HResult hr, std::string text);
// Attaches a message to the calling thread's next error of that code (what a failing platform
// call leaves behind); error_info takes it, or the system message when there is none.
void set_error_info(HResult hr, std::string message);
core::WinError error_info(HResult hr);

}  // namespace vedur::os::com
