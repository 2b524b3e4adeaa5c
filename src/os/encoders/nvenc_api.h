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

// The parameter records of the entries.
typedef struct VnvGuid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
} VnvGuid;

// Codecs, the preset, the H.264 profiles.
static const VnvGuid VNV_CODEC_H264_GUID = {0x6bc82762, 0x4e63, 0x4ca4, {0xaa, 0x85, 0x1e, 0x50, 0xf3, 0x21, 0xf6, 0xbf}};
static const VnvGuid VNV_CODEC_AV1_GUID = {0x0a352289, 0x0aa7, 0x4759, {0x86, 0x2d, 0x5d, 0x15, 0xcd, 0x16, 0xd2, 0x54}};
static const VnvGuid VNV_PRESET_P4_GUID = {0x90a7b826, 0xdf06, 0x4862, {0xb9, 0xd2, 0xcd, 0x6d, 0x73, 0xa0, 0x86, 0x81}};
static const VnvGuid VNV_H264_PROFILE_BASELINE_GUID = {0x0727bcaa, 0x78c4, 0x4c83, {0x8c, 0x2f, 0xef, 0x3d, 0xff, 0x26, 0x7c, 0x6a}};
static const VnvGuid VNV_H264_PROFILE_HIGH_GUID = {0xe7cbc309, 0x4f7a, 0x4b89, {0xaf, 0x2a, 0xd5, 0x37, 0xc9, 0x2b, 0xe3, 0x10}};

enum { VNV_TUNING_ULTRA_LOW_LATENCY = 3 };
enum { VNV_DEVICE_TYPE_DIRECTX = 0 };
enum { VNV_RESOURCE_TYPE_DIRECTX = 0 };
enum { VNV_BUFFER_USAGE_INPUT_IMAGE = 0 };
enum { VNV_PIC_STRUCT_FRAME = 1 };

// Input buffer formats.
enum {
  VNV_BUFFER_FORMAT_UNDEFINED = 0,
  VNV_BUFFER_FORMAT_NV12 = 0x00000001,
  VNV_BUFFER_FORMAT_YUV420_10BIT = 0x00010000,
  VNV_BUFFER_FORMAT_ARGB = 0x01000000,
};

// Picture flags of an encode call.
enum {
  VNV_PIC_FLAG_FORCEINTRA = 0x1,
  VNV_PIC_FLAG_FORCEIDR = 0x2,
  VNV_PIC_FLAG_OUTPUT_SPSPPS = 0x4,
  VNV_PIC_FLAG_EOS = 0x8,
};

// Picture types a lock reports.
enum {
  VNV_PIC_TYPE_P = 0,
  VNV_PIC_TYPE_IDR = 3,
};

// Capabilities (the numbers a caps query names).
enum {
  VNV_CAPS_NUM_MAX_TEMPORAL_LAYERS = 10,
  VNV_CAPS_SUPPORT_TEMPORAL_SVC = 18,
  VNV_CAPS_SUPPORT_REF_PIC_INVALIDATION = 28,
  VNV_CAPS_SUPPORT_10BIT_ENCODE = 30,
  VNV_CAPS_NUM_MAX_LTR_FRAMES = 40,
};

// Structure version words.
#define VNV_OPEN_SESSION_PARAMS_VER VNV_STRUCT_VERSION(1)
#define VNV_PRESET_CONFIG_VER VNV_STRUCT_VERSION_HIGH(5)
#define VNV_CONFIG_VER VNV_STRUCT_VERSION_HIGH(9)
#define VNV_RC_PARAMS_VER VNV_STRUCT_VERSION(1)
#define VNV_INITIALIZE_PARAMS_VER VNV_STRUCT_VERSION_HIGH(7)
#define VNV_REGISTER_RESOURCE_VER VNV_STRUCT_VERSION(5)
#define VNV_CREATE_BITSTREAM_BUFFER_VER VNV_STRUCT_VERSION(1)
#define VNV_MAP_INPUT_RESOURCE_VER VNV_STRUCT_VERSION(4)
#define VNV_PIC_PARAMS_VER VNV_STRUCT_VERSION_HIGH(7)
#define VNV_LOCK_BITSTREAM_VER VNV_STRUCT_VERSION_HIGH(2)
#define VNV_EVENT_PARAMS_VER VNV_STRUCT_VERSION(2)
#define VNV_CAPS_PARAM_VER VNV_STRUCT_VERSION(1)
#define VNV_RECONFIGURE_PARAMS_VER VNV_STRUCT_VERSION_HIGH(2)

typedef struct VnvOpenSessionParams {
  uint32_t version;
  uint32_t device_type;  // VNV_DEVICE_TYPE_DIRECTX: `device` is the D3D11 device
  void* device;
  uint32_t api_version;  // VNV_API_VERSION
  uint32_t reserved;
} VnvOpenSessionParams;

typedef struct VnvCapsParam {
  uint32_t version;
  uint32_t caps_to_query;  // VNV_CAPS_*
} VnvCapsParam;

typedef struct VnvRcParams {
  uint32_t version;
  uint32_t rate_control_mode;  // 2: constant bitrate
  uint32_t average_bit_rate;
  uint32_t max_bit_rate;
  uint32_t vbv_buffer_size;
  uint32_t vbv_initial_delay;
  uint32_t enable_min_qp;
  uint32_t enable_aq;
  uint32_t zero_reorder_delay;
  uint32_t enable_lookahead;
  uint32_t enable_temporal_aq;
  uint32_t lookahead_depth;
  uint32_t multi_pass;
  uint32_t min_qp_p, min_qp_b, min_qp_i;
} VnvRcParams;

typedef struct VnvVui {
  uint32_t video_signal_type_present;
  uint32_t video_format;
  uint32_t video_full_range;
  uint32_t colour_description_present;
  uint32_t colour_primaries, transfer_characteristics, colour_matrix;
} VnvVui;

typedef struct VnvH264Config {
  uint32_t level;
  uint32_t idr_period;
  uint32_t enable_intra_refresh;
  uint32_t repeat_sps_pps;
  uint32_t single_slice_intra_refresh;
  uint32_t max_num_ref_frames;
  uint32_t intra_refresh_period;
  uint32_t intra_refresh_cnt;
  uint32_t entropy_coding_mode;  // 1 CABAC, 2 CAVLC
  uint32_t chroma_format_idc;
  uint32_t input_bit_depth, output_bit_depth;
  VnvVui vui;
} VnvH264Config;

typedef struct VnvAv1Config {
  uint32_t idr_period;
  uint32_t max_num_ref_frames_in_dpb;
  uint32_t disable_seq_hdr;
  uint32_t repeat_seq_hdr;
  uint32_t enable_intra_refresh;
  uint32_t chroma_format_idc;
  uint32_t intra_refresh_period;
  uint32_t intra_refresh_cnt;
  uint32_t enable_temporal_svc;
  uint32_t num_temporal_layers;
  uint32_t max_temporal_layers_minus1;
  uint32_t colour_primaries, transfer_characteristics, matrix_coefficients;
  uint32_t colour_range;
  uint32_t chroma_sample_position;
  uint32_t input_bit_depth, output_bit_depth;
} VnvAv1Config;

typedef struct VnvEncodeConfig {
  uint32_t version;  // VNV_CONFIG_VER
  VnvGuid profile_guid;
  uint32_t gop_length;
  int32_t frame_interval_p;
  VnvRcParams rc;
  VnvH264Config h264;  // read for H.264 sessions
  VnvAv1Config av1;    // read for AV1 sessions
} VnvEncodeConfig;

typedef struct VnvPresetConfig {
  uint32_t version;  // VNV_PRESET_CONFIG_VER
  uint32_t reserved;
  VnvEncodeConfig preset_cfg;  // its version word set by the caller too
} VnvPresetConfig;

typedef struct VnvInitializeParams {
  uint32_t version;
  VnvGuid encode_guid;
  VnvGuid preset_guid;
  uint32_t encode_width, encode_height;
  uint32_t dar_width, dar_height;
  uint32_t frame_rate_num, frame_rate_den;
  uint32_t enable_encode_async;
  uint32_t enable_ptd;
  VnvEncodeConfig* encode_config;
  uint32_t max_encode_width, max_encode_height;
  uint32_t tuning_info;
  uint32_t reserved;
} VnvInitializeParams;

typedef struct VnvCreateBitstreamBuffer {
  uint32_t version;
  uint32_t reserved;
  void* bitstream_buffer;  // out
} VnvCreateBitstreamBuffer;

typedef struct VnvRegisterResource {
  uint32_t version;
  uint32_t resource_type;  // VNV_RESOURCE_TYPE_DIRECTX: the D3D11 texture
  uint32_t width, height, pitch;
  uint32_t buffer_format;  // VNV_BUFFER_FORMAT_*
  void* resource_to_register;
  void* registered_resource;  // out
  uint32_t buffer_usage;      // VNV_BUFFER_USAGE_INPUT_IMAGE
  uint32_t reserved;
} VnvRegisterResource;

typedef struct VnvEventParams {
  uint32_t version;
  uint32_t reserved;
  void* completion_event;  // a kernel event handle
} VnvEventParams;

typedef struct VnvMapInputResource {
  uint32_t version;
  uint32_t reserved;
  void* registered_resource;
  void* mapped_resource;       // out
  uint32_t mapped_buffer_fmt;  // out
  uint32_t reserved2;
} VnvMapInputResource;

typedef struct VnvPicParams {
  uint32_t version;
  uint32_t input_width, input_height, input_pitch;
  uint32_t encode_pic_flags;  // VNV_PIC_FLAG_*
  uint32_t frame_idx;
  uint64_t input_time_stamp;
  void* input_buffer;  // a mapped resource
  void* output_bitstream;
  void* completion_event;  // a registered event
  uint32_t buffer_fmt;
  uint32_t picture_struct;  // VNV_PIC_STRUCT_FRAME
} VnvPicParams;

typedef struct VnvLockBitstream {
  uint32_t version;
  uint32_t do_not_wait;
  void* output_bitstream;
  void* bitstream_buffer_ptr;  // out: valid until the unlock
  uint32_t bitstream_size_in_bytes;
  uint32_t frame_idx;
  uint64_t output_time_stamp;
  uint32_t picture_type;  // VNV_PIC_TYPE_*
  uint32_t frame_avg_qp;
  uint32_t temporal_id;
  uint32_t reserved;
} VnvLockBitstream;

typedef struct VnvReconfigureParams {
  uint32_t version;
  uint32_t reserved;
  VnvInitializeParams reinit_encode_params;
  uint32_t reset_encoder;
  uint32_t force_idr;
} VnvReconfigureParams;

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
