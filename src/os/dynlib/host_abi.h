#pragma once
// What a stand-in runtime library may ask of the simulated machine that loaded it. The loader
// (dynlib.h) hands every library it loads this table through the library's exported
// "VedurRuntimeAttach", when the library has one; the library keeps the pointer and asks on
// each call, so its answers follow the machine as it changes.
//
// The libraries link no code of the program: this table, written in plain C types, is the
// whole of what they share with it. Fields are only ever added at the end; `size` tells which
// ones a table has.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One encoder runtime of the adapter's driver, as the hardware profile describes it.
typedef struct VedurRuntimeProfile {
  uint32_t size;  // sizeof(VedurRuntimeProfile), set by the caller
  uint32_t present;
  uint64_t version;  // NVENC: (major << 4) | minor; AMF: packed major.minor.release.build
  uint32_t av1;
  uint32_t h264;
  uint32_t ten_bit;
  uint32_t temporal_layers;
  uint32_t reference_invalidation;
  uint32_t max_sessions;  // 0: no limit
  uint32_t adapter_vendor_id;
  uint32_t adapter_device_id;
  uint32_t reported_temporal_layers;  // what a capability query reports; 0: temporal_layers
} VedurRuntimeProfile;

// The fault plan's answers for a call.
enum {
  VEDUR_FAULT_NONE = 0,   // run the call normally (a planned delay or hang was served already)
  VEDUR_FAULT_FAIL = 1,   // fail with the code written to *code
  VEDUR_FAULT_EMPTY = 2,  // report success and hand back nothing
};

// The pixels of a GPU texture as two planes in memory (one for BGRA), read in place under the
// texture's device lock. `format` is the DXGI format number (87 BGRA, 103 NV12, 104 P010).
typedef struct VedurTexturePlanes {
  uint32_t format;
  uint32_t width;
  uint32_t height;
  uint32_t luma_stride;
  const uint8_t* luma;
  uint64_t luma_size;
  const uint8_t* chroma;  // null for BGRA
  uint64_t chroma_size;
  uint32_t chroma_stride;
  uint32_t reserved;
  // Distinct for every texture the process made: a texture made later at the address of a
  // released one has another identity.
  uint64_t identity;
} VedurTexturePlanes;

#define VEDUR_TEXTURE_GONE (-2)

typedef void (*VedurTextureReader)(void* context, const VedurTexturePlanes* planes);

typedef struct VedurHost {
  uint32_t size;  // sizeof(VedurHost) of the loader
  // The profile of the runtime named "nvenc" or "amf"; 0 when written, -1 for another name or
  // a profile too small.
  int32_t (*runtime_profile)(const char* runtime, VedurRuntimeProfile* out);
  // Counts one call of `call` in the fault plan and answers its fault (VEDUR_FAULT_*).
  int32_t (*fault)(const char* call, uint32_t* code);
  // The PCI vendor id of the adapter a D3D11 device (the stand-in's device object) was made
  // on; -1 for no device.
  int64_t (*device_vendor)(void* device);
  // Calls `reader` with the planes of a D3D11 texture (the stand-in's texture object) while
  // holding its device lock; -1 for no texture, a mapped one or a format no encoder takes;
  // VEDUR_TEXTURE_GONE where no texture lives (none was made there, or it was released).
  int32_t (*read_texture)(void* texture, VedurTextureReader reader, void* context);
  // A kernel event handle: with `signal` 0 answers 0 when the handle names an event, with 1
  // sets it (0 when set); -1 otherwise.
  int32_t (*event)(void* handle, int32_t signal);
} VedurHost;

// Exported by a stand-in library. Answers 0 when it accepts the host; anything else makes the
// load fail as a library whose initialisation failed.
typedef int32_t (*VedurRuntimeAttachFn)(const VedurHost* host);
#define VEDUR_RUNTIME_ATTACH "VedurRuntimeAttach"

// Exported by a stand-in library for tests: its live objects and the calls it refused as
// misuse (called out of order, on objects of another context, ...).
typedef struct VedurRuntimeCounters {
  uint32_t size;  // sizeof(VedurRuntimeCounters), set by the caller
  uint64_t live_objects;
  uint64_t misuse;
  uint64_t sessions;  // encoder sessions open now
  char last_misuse[160];
} VedurRuntimeCounters;
typedef int32_t (*VedurRuntimeCountersFn)(VedurRuntimeCounters* out);
#define VEDUR_RUNTIME_READ_COUNTERS "VedurRuntimeReadCounters"

#ifdef __cplusplus
}
#endif
