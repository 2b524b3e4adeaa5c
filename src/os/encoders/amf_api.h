#pragma once
// Our own declarations of the AMF-shaped runtime "amfrt64.dll": the two entry points the
// program resolves by name, the result numbers and the factory that AMFInit hands out. Names
// and values not fixed by the program's own needs are ours.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t VamfResult;

enum {
  VAMF_OK = 0,
  VAMF_FAIL = 1,
  VAMF_UNEXPECTED = 2,
  VAMF_ACCESS_DENIED = 3,
  VAMF_INVALID_ARG = 4,
  VAMF_OUT_OF_RANGE = 5,
  VAMF_OUT_OF_MEMORY = 6,
  VAMF_INVALID_POINTER = 7,
  VAMF_NO_INTERFACE = 8,
  VAMF_NOT_IMPLEMENTED = 9,
  VAMF_NOT_SUPPORTED = 10,
  VAMF_NOT_FOUND = 11,
  VAMF_ALREADY_INITIALIZED = 12,
  VAMF_NOT_INITIALIZED = 13,
  VAMF_INVALID_FORMAT = 14,
  VAMF_WRONG_STATE = 15,
  VAMF_NO_DEVICE = 17,
  VAMF_DIRECTX_FAILED = 18,
  VAMF_EOF = 23,
  VAMF_REPEAT = 24,
  VAMF_INPUT_FULL = 25,
  VAMF_INVALID_DATA_TYPE = 28,
  VAMF_INVALID_RESOLUTION = 29,
  VAMF_CODEC_NOT_SUPPORTED = 30,
  VAMF_SURFACE_FORMAT_NOT_SUPPORTED = 31,
  VAMF_SURFACE_MUST_BE_SHARED = 32,
  VAMF_ENCODER_NOT_PRESENT = 36,
  VAMF_NEED_MORE_INPUT = 44,
};

// A version packed as major in bits 48-63, minor 32-47, release 16-31 and build 0-15.
#define VAMF_VERSION(major, minor, release, build)                                  \
  (((uint64_t)(major) << 48) | ((uint64_t)(minor) << 32) | ((uint64_t)(release) << 16) | \
   (uint64_t)(build))

struct VamfContext;
struct VamfComponent;

// The runtime's factory, one per process. Its entries take the factory itself first.
typedef struct VamfFactory {
  uint32_t size;  // sizeof(VamfFactory) of the runtime
  VamfResult (*create_context)(struct VamfFactory* factory, struct VamfContext** context);
  VamfResult (*create_component)(struct VamfFactory* factory, struct VamfContext* context,
                                 const char16_t* id, struct VamfComponent** component);
} VamfFactory;

typedef VamfResult (*VamfQueryVersionFn)(uint64_t* version);
typedef VamfResult (*VamfInitFn)(uint64_t version, VamfFactory** factory);
#define VAMF_QUERY_VERSION "AMFQueryVersion"
#define VAMF_INIT "AMFInit"

// The name the program loads the runtime by.
#define VAMF_LIBRARY_NAME u"amfrt64.dll"

#ifdef __cplusplus
}
#endif
