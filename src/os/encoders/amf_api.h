#pragma once
// Our own declarations of the AMF-shaped runtime "amfrt64.dll": the two entry points the
// program resolves by name, the result numbers, and the objects the factory makes (context,
// encoder component, surfaces, buffers, caps, each with its typed property storage). Names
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

// --- values ------------------------------------------------------------------------------------

// Surface formats.
enum { VAMF_SURFACE_NV12 = 1, VAMF_SURFACE_P010 = 10 };

// Device kinds a context initialises for (InitDX11's version argument).
enum { VAMF_DX11_0 = 110, VAMF_DX11_1 = 111 };

// Acceleration a component's caps report.
enum { VAMF_ACCEL_HARDWARE = 0, VAMF_ACCEL_SOFTWARE = 1 };

// What a data object is.
enum { VAMF_DATA_BUFFER = 0, VAMF_DATA_SURFACE = 1 };

// Variant types of the property storage.
typedef enum VamfVariantType {
  VAMF_VARIANT_EMPTY = 0,
  VAMF_VARIANT_BOOL = 1,
  VAMF_VARIANT_INT64 = 2,
  VAMF_VARIANT_SIZE = 3,   // width, height
  VAMF_VARIANT_RATE = 4,   // numerator, denominator
  VAMF_VARIANT_RATIO = 5,  // numerator, denominator
} VamfVariantType;

typedef struct VamfSize {
  int32_t width, height;
} VamfSize;
typedef struct VamfRate {
  uint32_t num, den;
} VamfRate;
typedef struct VamfRatio {
  uint32_t num, den;
} VamfRatio;

typedef struct VamfVariant {
  int32_t type;  // VamfVariantType
  union {
    uint8_t bool_value;
    int64_t int64_value;
    VamfSize size_value;
    VamfRate rate_value;
    VamfRatio ratio_value;
  };
} VamfVariant;

// Interface ids for query_interface.
typedef struct VamfGuid {
  uint32_t a;
  uint16_t b, c;
  uint8_t d[8];
} VamfGuid;
#define VAMF_IID_DATA {0x76a0d001, 0x5e1d, 0x4d00, {0x9a, 0x11, 0, 0, 0, 0, 0, 1}}
#define VAMF_IID_BUFFER {0x76a0d001, 0x5e1d, 0x4d00, {0x9a, 0x11, 0, 0, 0, 0, 0, 2}}
#define VAMF_IID_SURFACE {0x76a0d001, 0x5e1d, 0x4d00, {0x9a, 0x11, 0, 0, 0, 0, 0, 3}}

// --- objects -------------------------------------------------------------------------------------
// Every object is a pointer to its table of entries; each entry takes the object first. Objects
// count references: acquire adds one, release drops one and destroys the object with the last.
// A buffer or a surface is also a data object (its table starts with the data entries), and a
// data object, a context, a component and caps are also property storages.

#define VAMF_INTERFACE_ENTRIES(Self)                                  \
  int32_t (*acquire)(Self * self);                                    \
  int32_t (*release)(Self * self);                                    \
  VamfResult (*query_interface)(Self * self, const VamfGuid* iid, void** out);

#define VAMF_PROPERTY_STORAGE_ENTRIES(Self)                                        \
  VamfResult (*set_property)(Self * self, const char16_t* name, VamfVariant value); \
  VamfResult (*get_property)(Self * self, const char16_t* name, VamfVariant* value);

#define VAMF_DATA_ENTRIES(Self)                    \
  VAMF_INTERFACE_ENTRIES(Self)                     \
  VAMF_PROPERTY_STORAGE_ENTRIES(Self)              \
  int32_t (*get_data_type)(Self * self);           \
  void (*set_pts)(Self * self, int64_t pts);       \
  int64_t (*get_pts)(Self * self);                 \
  void (*set_duration)(Self * self, int64_t dur);  \
  int64_t (*get_duration)(Self * self);

struct VamfData;
struct VamfBuffer;
struct VamfSurface;
struct VamfCaps;
struct VamfContext;
struct VamfComponent;
struct VamfFactory;

typedef struct VamfDataVtbl {
  VAMF_DATA_ENTRIES(struct VamfData)
} VamfDataVtbl;
typedef struct VamfData {
  const VamfDataVtbl* vtbl;
} VamfData;

// Encoded output: the bytes of one access unit.
typedef struct VamfBufferVtbl {
  VAMF_DATA_ENTRIES(struct VamfBuffer)
  uint64_t (*get_size)(struct VamfBuffer* self);
  void* (*get_native)(struct VamfBuffer* self);
} VamfBufferVtbl;
typedef struct VamfBuffer {
  const VamfBufferVtbl* vtbl;
} VamfBuffer;

// An input picture over a D3D11 texture.
typedef struct VamfSurfaceVtbl {
  VAMF_DATA_ENTRIES(struct VamfSurface)
  int32_t (*get_format)(struct VamfSurface* self);
} VamfSurfaceVtbl;
typedef struct VamfSurface {
  const VamfSurfaceVtbl* vtbl;
} VamfSurface;

// What a component can do.
typedef struct VamfCapsVtbl {
  VAMF_INTERFACE_ENTRIES(struct VamfCaps)
  VAMF_PROPERTY_STORAGE_ENTRIES(struct VamfCaps)
  int32_t (*get_acceleration_type)(struct VamfCaps* self);
} VamfCapsVtbl;
typedef struct VamfCaps {
  const VamfCapsVtbl* vtbl;
} VamfCaps;

// The device side: a context opened on the program's D3D11 device. `device` is the platform's
// ID3D11Device (here the GPU stand-in's device), `texture` its ID3D11Texture2D, NV12 or P010;
// it must stay alive until the surface is submitted or released (its pixels are read when the
// surface is submitted).
typedef struct VamfContextVtbl {
  VAMF_INTERFACE_ENTRIES(struct VamfContext)
  VAMF_PROPERTY_STORAGE_ENTRIES(struct VamfContext)
  VamfResult (*terminate)(struct VamfContext* self);
  VamfResult (*init_dx11)(struct VamfContext* self, void* device, int32_t version);
  VamfResult (*create_surface_from_dx11_native)(struct VamfContext* self, void* texture,
                                                struct VamfSurface** surface);
} VamfContextVtbl;
typedef struct VamfContext {
  const VamfContextVtbl* vtbl;
} VamfContext;

// An encoder. Properties configure it before init and steer it afterwards; submit_input takes a
// surface, query_output hands back buffers in submission order.
typedef struct VamfComponentVtbl {
  VAMF_INTERFACE_ENTRIES(struct VamfComponent)
  VAMF_PROPERTY_STORAGE_ENTRIES(struct VamfComponent)
  VamfResult (*init)(struct VamfComponent* self, int32_t format, int32_t width, int32_t height);
  VamfResult (*reinit)(struct VamfComponent* self, int32_t width, int32_t height);
  VamfResult (*terminate)(struct VamfComponent* self);
  VamfResult (*drain)(struct VamfComponent* self);
  VamfResult (*flush)(struct VamfComponent* self);
  VamfResult (*submit_input)(struct VamfComponent* self, struct VamfData* input);
  VamfResult (*query_output)(struct VamfComponent* self, struct VamfData** output);
  VamfResult (*get_caps)(struct VamfComponent* self, struct VamfCaps** caps);
} VamfComponentVtbl;
typedef struct VamfComponent {
  const VamfComponentVtbl* vtbl;
} VamfComponent;

// The runtime's factory, one per process (it counts no references).
typedef struct VamfFactoryVtbl {
  VamfResult (*create_context)(struct VamfFactory* self, struct VamfContext** context);
  VamfResult (*create_component)(struct VamfFactory* self, struct VamfContext* context,
                                 const char16_t* id, struct VamfComponent** component);
} VamfFactoryVtbl;
typedef struct VamfFactory {
  const VamfFactoryVtbl* vtbl;
} VamfFactory;

// Component ids.
#define VAMF_ENCODER_AV1 u"AMFVideoEncoderHW_AV1"
#define VAMF_ENCODER_AVC u"AMFVideoEncoderVCE_AVC"

// Output properties of an encoded buffer (names and values ours): the picture type, and for
// AV1 the temporal layer of the picture. The average quantiser comes under the codec's
// statistics name ("StatisticsFeedbackAvgQP", "Av1StatisticsFeedbackAvgQIndex") when the
// picture asked for statistics.
#define VAMF_OUTPUT_PICTURE_TYPE u"OutputPictureType"
#define VAMF_AV1_OUTPUT_PICTURE_TYPE u"Av1OutputPictureType"
#define VAMF_AV1_OUTPUT_TEMPORAL_ID u"Av1OutputTemporalId"
enum { VAMF_PICTURE_KEY = 0, VAMF_PICTURE_INTER = 1 };

typedef VamfResult (*VamfQueryVersionFn)(uint64_t* version);
typedef VamfResult (*VamfInitFn)(uint64_t version, VamfFactory** factory);
#define VAMF_QUERY_VERSION "AMFQueryVersion"
#define VAMF_INIT "AMFInit"

// The name the program loads the runtime by.
#define VAMF_LIBRARY_NAME u"amfrt64.dll"

#ifdef __cplusplus
}
#endif
