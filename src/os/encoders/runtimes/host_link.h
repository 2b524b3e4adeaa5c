#pragma once
// How a stand-in runtime library holds the host table the loader hands it (dynlib/host_abi.h)
// and asks the simulated machine through it. Each library compiles its own copy.

#include <atomic>
#include <cstdint>

#include "os/dynlib/host_abi.h"

#define VEDUR_RUNTIME_EXPORT extern "C" __attribute__((visibility("default")))

namespace vedur_runtime {

inline std::atomic<const VedurHost*> g_host{nullptr};

// Keeps the host table when it has every entry this library uses.
inline int32_t attach(const VedurHost* host) {
  if (!host || host->size < sizeof(VedurHost) || !host->runtime_profile || !host->fault) return -1;
  g_host.store(host, std::memory_order_release);
  return 0;
}

// The runtime's profile; false when no host is attached or it has none for that name.
inline bool profile(const char* runtime, VedurRuntimeProfile& out) {
  const VedurHost* host = g_host.load(std::memory_order_acquire);
  out = VedurRuntimeProfile{};
  out.size = sizeof(VedurRuntimeProfile);
  return host && host->runtime_profile(runtime, &out) == 0;
}

struct Fault {
  int32_t kind = VEDUR_FAULT_NONE;
  uint32_t code = 0;
};

// The fault plan's answer for one call of this runtime (none without a host).
inline Fault fault(const char* call) {
  Fault f;
  if (const VedurHost* host = g_host.load(std::memory_order_acquire)) f.kind = host->fault(call, &f.code);
  return f;
}

// The PCI vendor of the adapter a D3D11 device the program handed over was made on; -1 without
// a host or for no device.
inline int64_t device_vendor(void* device) {
  const VedurHost* host = g_host.load(std::memory_order_acquire);
  return host && host->device_vendor ? host->device_vendor(device) : -1;
}

// Calls `reader` with the planes of a D3D11 texture while the host holds its device lock; false
// without a host, for no texture, a mapped one or a format no encoder takes.
inline bool read_texture(void* texture, VedurTextureReader reader, void* context) {
  const VedurHost* host = g_host.load(std::memory_order_acquire);
  return host && host->read_texture && host->read_texture(texture, reader, context) == 0;
}

}  // namespace vedur_runtime
