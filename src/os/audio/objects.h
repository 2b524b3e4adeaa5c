#pragma once
// Internal to the audio stand-in: the reference-counted object base and the client factory.

#include <atomic>
#include <string>

#include "os/audio/audio.h"
#include "os/audio/engine.h"

namespace vedur::os::audio::detail {

// One object implementing one interface, counted in an engine counter while alive.
template <class Itf>
class Object : public Itf {
 public:
  explicit Object(std::atomic<size_t>& live) : live_(live) { ++live_; }
  virtual ~Object() { --live_; }

  HResult query_interface(const Guid& iid, void** out) override {
    if (!out) return com::kPointer;
    *out = nullptr;
    if (!(iid == com::Unknown::kIid || iid == Itf::kIid)) return com::kNoInterface;
    *out = static_cast<Itf*>(this);
    add_ref();
    return com::kOk;
  }
  uint32_t add_ref() override { return ++refs_; }
  uint32_t release() override {
    uint32_t n = --refs_;
    if (n == 0) delete this;
    if (n == UINT32_MAX) Engine::global().count_misuse();  // released once too often
    return n;
  }

 private:
  std::atomic<size_t>& live_;
  std::atomic<uint32_t> refs_{1};
};

struct ClientTarget {
  bool process_loopback = false;
  std::string endpoint_id;  // endpoint clients
  uint32_t pid = 0;         // process loopback
  bool include_tree = true;
};

// A new audio client (one reference for the caller).
AudioClient* create_client(ClientTarget target);

// Fault plan shorthand: the code of a Fail, 0 for Empty (success with nothing), none otherwise.
std::optional<HResult> fault_code(std::string_view call, bool* empty);

}  // namespace vedur::os::audio::detail
