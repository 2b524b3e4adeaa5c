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

typedef struct VedurHost {
  uint32_t size;  // sizeof(VedurHost) of the loader
  // The profile of the runtime named "nvenc" or "amf"; 0 when written, -1 for another name or
  // a profile too small.
  int32_t (*runtime_profile)(const char* runtime, VedurRuntimeProfile* out);
  // Counts one call of `call` in the fault plan and answers its fault (VEDUR_FAULT_*).
  int32_t (*fault)(const char* call, uint32_t* code);
} VedurHost;

// Exported by a stand-in library. Answers 0 when it accepts the host; anything else makes the
// load fail as a library whose initialisation failed.
typedef int32_t (*VedurRuntimeAttachFn)(const VedurHost* host);
#define VEDUR_RUNTIME_ATTACH "VedurRuntimeAttach"

#ifdef __cplusplus
}
#endif
