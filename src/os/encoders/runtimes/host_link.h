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

// A D3D11 device or texture the program handed the runtime; false without a host or for a
// pointer the host does not take.
inline bool device_info(const void* device, VedurDeviceInfo& out) {
  const VedurHost* host = g_host.load(std::memory_order_acquire);
  out = VedurDeviceInfo{};
  out.size = sizeof(VedurDeviceInfo);
  return host && host->d3d11_device_info && host->d3d11_device_info(device, &out) == 0;
}

inline bool texture_info(const void* texture, VedurTextureInfo& out) {
  const VedurHost* host = g_host.load(std::memory_order_acquire);
  out = VedurTextureInfo{};
  out.size = sizeof(VedurTextureInfo);
  return host && host->d3d11_texture_info && host->d3d11_texture_info(texture, &out) == 0;
}

// Copies the texture's memory (pitch x rows bytes).
inline bool texture_read(const void* texture, uint8_t* out, uint64_t capacity) {
  const VedurHost* host = g_host.load(std::memory_order_acquire);
  return host && host->d3d11_texture_read && host->d3d11_texture_read(texture, out, capacity) == 0;
}

}  // namespace vedur_runtime
