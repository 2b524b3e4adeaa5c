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
} VedurRuntimeProfile;

// The fault plan's answers for a call.
enum {
  VEDUR_FAULT_NONE = 0,   // run the call normally (a planned delay or hang was served already)
  VEDUR_FAULT_FAIL = 1,   // fail with the code written to *code
  VEDUR_FAULT_EMPTY = 2,  // report success and hand back nothing
};

// A D3D11 device or texture of the GPU stand-in, as a runtime is handed one (the platform's
// ID3D11Device and ID3D11Texture2D pointers; here the stand-in's Device and Texture2D).
typedef struct VedurDeviceInfo {
  uint32_t size;  // sizeof(VedurDeviceInfo), set by the caller
  uint32_t vendor_id;
  uint32_t device_id;
  uint32_t removed_reason;  // 0 while the device works
  uint64_t token;           // the same for a device and every texture made on it
} VedurDeviceInfo;

typedef struct VedurTextureInfo {
  uint32_t size;  // sizeof(VedurTextureInfo), set by the caller
  uint32_t width, height;
  uint32_t format;      // the platform's format number (NV12 103, P010 104, ...)
  uint32_t pitch;       // bytes per row
  uint32_t rows;        // rows in memory (two-plane formats: luma rows, then chroma rows)
  uint32_t bind_flags;
  uint32_t usage;
  uint32_t mapped;
  uint64_t token;       // the device's token
} VedurTextureInfo;

typedef struct VedurHost {
  uint32_t size;  // sizeof(VedurHost) of the loader
  // The profile of the runtime named "nvenc" or "amf"; 0 when written, -1 for another name or
  // a profile too small.
  int32_t (*runtime_profile)(const char* runtime, VedurRuntimeProfile* out);
  // Counts one call of `call` in the fault plan and answers its fault (VEDUR_FAULT_*).
  int32_t (*fault)(const char* call, uint32_t* code);
  // What a device or a texture is; 0 when written, -1 for a null pointer or a record too small.
  int32_t (*d3d11_device_info)(const void* device, VedurDeviceInfo* out);
  int32_t (*d3d11_texture_info)(const void* texture, VedurTextureInfo* out);
  // Copies a texture's memory (pitch x rows bytes, as its info says) under its device's lock;
  // 0 when copied, -1 when `capacity` is too small or the texture is mapped.
  int32_t (*d3d11_texture_read)(const void* texture, uint8_t* out, uint64_t capacity);
} VedurHost;

// Exported by a stand-in library for tests: its live objects and the calls it refused as
// misuse (called out of order, on objects of another device or context, ...).
typedef struct VedurRuntimeCounters {
  uint32_t size;  // sizeof(VedurRuntimeCounters), set by the caller
  uint64_t live_objects;
  uint64_t misuse;
  uint64_t sessions;  // encoder sessions open now
  char last_misuse[160];
} VedurRuntimeCounters;
typedef int32_t (*VedurRuntimeCountersFn)(VedurRuntimeCounters* out);
#define VEDUR_RUNTIME_READ_COUNTERS "VedurRuntimeReadCounters"

// Exported by a stand-in library. Answers 0 when it accepts the host; anything else makes the
// load fail as a library whose initialisation failed.
typedef int32_t (*VedurRuntimeAttachFn)(const VedurHost* host);
#define VEDUR_RUNTIME_ATTACH "VedurRuntimeAttach"

#ifdef __cplusplus
}
#endif
