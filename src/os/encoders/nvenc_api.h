#pragma once
// Our own declarations of the NVENC-shaped encode API that the driver library
// "nvEncodeAPI64.dll" exports: the two entry points the program resolves by name, the status
// numbers, the structure version words and the function list that NvEncodeAPICreateInstance
// fills. Names and values not fixed by the program's own needs are ours.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t VnvStatus;

enum {
  VNV_SUCCESS = 0,
  VNV_ERR_NO_ENCODE_DEVICE = 1,
  VNV_ERR_UNSUPPORTED_DEVICE = 2,
  VNV_ERR_INVALID_ENCODERDEVICE = 3,
  VNV_ERR_INVALID_DEVICE = 4,
  VNV_ERR_DEVICE_NOT_EXIST = 5,
  VNV_ERR_INVALID_PTR = 6,
  VNV_ERR_INVALID_EVENT = 7,
  VNV_ERR_INVALID_PARAM = 8,
  VNV_ERR_INVALID_CALL = 9,
  VNV_ERR_OUT_OF_MEMORY = 10,
  VNV_ERR_ENCODER_NOT_INITIALIZED = 11,
  VNV_ERR_UNSUPPORTED_PARAM = 12,
  VNV_ERR_LOCK_BUSY = 13,
  VNV_ERR_NOT_ENOUGH_BUFFER = 14,
  VNV_ERR_INVALID_VERSION = 15,
  VNV_ERR_MAP_FAILED = 16,
  VNV_ERR_NEED_MORE_INPUT = 17,
  VNV_ERR_ENCODER_BUSY = 18,
  // What an entry of this runtime that does not do its work yet answers.
  VNV_ERR_UNIMPLEMENTED = 22,
};

// The API version this program is written against, 13.0, as (major << 4) | minor: the form
// in which NvEncodeAPIGetMaxSupportedVersion reports the driver's highest version.
#define VNV_API_MAJOR 13u
#define VNV_API_MINOR 0u
#define VNV_API_VERSION ((VNV_API_MAJOR << 4) | VNV_API_MINOR)

// The version word of a structure passed to the API: the API version in the low 16 bits, the
// structure's own version in bits 16-27, and bit 31 for the structures that carry it.
#define VNV_STRUCT_VERSION(v) (VNV_API_VERSION | ((uint32_t)(v) << 16))
#define VNV_STRUCT_VERSION_HIGH(v) (VNV_STRUCT_VERSION(v) | 0x80000000u)
#define VNV_VERSION_API(word) ((uint32_t)(word) & 0xFFFFu)
#define VNV_VERSION_STRUCT(word) (((uint32_t)(word) >> 16) & 0xFFFu)

#define VNV_FUNCTION_LIST_VERSION VNV_STRUCT_VERSION(2)

// The parameter records of the entries; their layouts belong with the sessions that use them.
typedef struct VnvGuid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
} VnvGuid;
struct VnvOpenSessionParams;
struct VnvCapsParam;
struct VnvPresetConfig;
struct VnvInitializeParams;
struct VnvCreateBitstreamBuffer;
struct VnvRegisterResource;
struct VnvEventParams;
struct VnvMapInputResource;
struct VnvPicParams;
struct VnvLockBitstream;
struct VnvReconfigureParams;

// The function list, filled by NvEncodeAPICreateInstance. Its first field is the version word
// (VNV_FUNCTION_LIST_VERSION); an entry the runtime lacks stays null.
typedef struct VnvFunctionList {
  uint32_t version;
  uint32_t reserved;
  VnvStatus (*open_encode_session_ex)(struct VnvOpenSessionParams* params, void** encoder);
  VnvStatus (*get_encode_caps)(void* encoder, VnvGuid codec, struct VnvCapsParam* caps, int32_t* value);
  VnvStatus (*get_encode_preset_config_ex)(void* encoder, VnvGuid codec, VnvGuid preset,
                                            uint32_t tuning, struct VnvPresetConfig* config);
  VnvStatus (*initialize_encoder)(void* encoder, struct VnvInitializeParams* params);
  VnvStatus (*create_bitstream_buffer)(void* encoder, struct VnvCreateBitstreamBuffer* params);
  VnvStatus (*destroy_bitstream_buffer)(void* encoder, void* buffer);
  VnvStatus (*register_resource)(void* encoder, struct VnvRegisterResource* params);
  VnvStatus (*unregister_resource)(void* encoder, void* registered);
  VnvStatus (*register_async_event)(void* encoder, struct VnvEventParams* params);
  VnvStatus (*unregister_async_event)(void* encoder, struct VnvEventParams* params);
  VnvStatus (*map_input_resource)(void* encoder, struct VnvMapInputResource* params);
  VnvStatus (*unmap_input_resource)(void* encoder, void* mapped);
  VnvStatus (*encode_picture)(void* encoder, struct VnvPicParams* params);
  VnvStatus (*lock_bitstream)(void* encoder, struct VnvLockBitstream* params);
  VnvStatus (*unlock_bitstream)(void* encoder, void* buffer);
  VnvStatus (*reconfigure_encoder)(void* encoder, struct VnvReconfigureParams* params);
  VnvStatus (*invalidate_ref_frames)(void* encoder, uint64_t timestamp);
  const char* (*get_last_error_string)(void* encoder);
  VnvStatus (*destroy_encoder)(void* encoder);
} VnvFunctionList;

// The exported entry points, by the names the program resolves.
typedef VnvStatus (*VnvGetMaxSupportedVersionFn)(uint32_t* version);
typedef VnvStatus (*VnvCreateInstanceFn)(VnvFunctionList* functions);
#define VNV_GET_MAX_SUPPORTED_VERSION "NvEncodeAPIGetMaxSupportedVersion"
#define VNV_CREATE_INSTANCE "NvEncodeAPICreateInstance"

// The name the program loads the runtime by.
#define VNV_LIBRARY_NAME u"nvEncodeAPI64.dll"

#ifdef __cplusplus
}
#endif
