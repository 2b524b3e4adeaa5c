#pragma once
// Values of the GPU stand-in: pixel formats, usages, bind and access flags, texture
// descriptions, colour spaces and the status codes its calls fail with.

#include <cstdint>
#include <memory>
#include <string>

#include "core/winerr.h"

namespace vedur::os::gpu {

template <class T>
using Ref = std::shared_ptr<T>;

using core::WinError;
using core::WinResult;
using core::WinStatus;

// Status codes the stand-in's calls fail with.
namespace hr {
inline constexpr uint32_t kNotImpl = 0x80004001;
inline constexpr uint32_t kNoInterface = 0x80004002;
inline constexpr uint32_t kPointer = 0x80004003;
inline constexpr uint32_t kFail = 0x80004005;
inline constexpr uint32_t kOutOfMemory = 0x8007000E;
inline constexpr uint32_t kInvalidArg = 0x80070057;
inline constexpr uint32_t kInvalidCall = 0x887A0001;
inline constexpr uint32_t kUnsupported = 0x887A0004;
inline constexpr uint32_t kDeviceRemoved = 0x887A0005;
inline constexpr uint32_t kSdkComponentMissing = 0x887A002D;
}  // namespace hr

// The largest width or height of a texture or a video processor's content.
inline constexpr uint32_t kMaxTextureDimension = 16384;

// Pixel formats (the numbering of the platform's format list).
enum class Format : uint32_t {
  Unknown = 0,
  R8G8B8A8Unorm = 28,
  B8G8R8A8Unorm = 87,
  NV12 = 103,
  P010 = 104,
};

// True for the formats the stand-in can hold in a texture.
bool format_known(Format f);
// Two-plane 4:2:0 formats (luma plane, then interleaved chroma at half resolution).
inline bool format_is_yuv(Format f) { return f == Format::NV12 || f == Format::P010; }
// Bytes per sample of the first plane (4 for the RGB formats).
uint32_t format_bytes_per_pixel(Format f);
const char* format_name(Format f);

enum class Usage : uint32_t { Default = 0, Immutable = 1, Dynamic = 2, Staging = 3 };

namespace bind {
inline constexpr uint32_t kVertexBuffer = 0x1;
inline constexpr uint32_t kIndexBuffer = 0x2;
inline constexpr uint32_t kConstantBuffer = 0x4;
inline constexpr uint32_t kShaderResource = 0x8;
inline constexpr uint32_t kStreamOutput = 0x10;
inline constexpr uint32_t kRenderTarget = 0x20;
inline constexpr uint32_t kDepthStencil = 0x40;
inline constexpr uint32_t kUnorderedAccess = 0x80;
inline constexpr uint32_t kDecoder = 0x200;
inline constexpr uint32_t kVideoEncoder = 0x400;
}  // namespace bind

namespace cpu_access {
inline constexpr uint32_t kWrite = 0x10000;
inline constexpr uint32_t kRead = 0x20000;
}  // namespace cpu_access

struct SampleDesc {
  uint32_t count = 1;
  uint32_t quality = 0;
};

struct TextureDesc {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t mip_levels = 1;
  uint32_t array_size = 1;
  Format format = Format::Unknown;
  SampleDesc sample;
  Usage usage = Usage::Default;
  uint32_t bind_flags = 0;
  uint32_t cpu_access_flags = 0;
  uint32_t misc_flags = 0;
};

// Initial contents of a texture: rows of `pitch` bytes (for the two-plane formats the chroma
// rows follow the luma rows at the same pitch).
struct InitialData {
  const void* data = nullptr;
  uint32_t pitch = 0;
};

enum class MapType : uint32_t { Read = 1, Write = 2, ReadWrite = 3, WriteDiscard = 4 };

struct MappedSubresource {
  uint8_t* data = nullptr;
  uint32_t row_pitch = 0;
  uint32_t depth_pitch = 0;
};

struct Box {
  uint32_t left = 0, top = 0, front = 0, right = 0, bottom = 0, back = 1;
};

// A video-processor colour space: a word of bit fields (bit 0 usage, bit 1 RGB range
// (0 full, 1 studio 16-235), bit 2 YCbCr matrix (0 BT.601, 1 BT.709), bit 3 xvYCC, bits 4-5
// nominal range (0 undefined, 1 16-235, 2 0-255)).
struct ColorSpace {
  uint32_t bits = 0;

  bool rgb_studio() const { return (bits >> 1) & 1; }
  bool bt709() const { return (bits >> 2) & 1; }
  uint32_t nominal_range() const { return (bits >> 4) & 3; }
  // YCbCr is full range only when nominal range says 0-255; undefined counts as 16-235.
  bool yuv_full() const { return nominal_range() == 2; }
};

}  // namespace vedur::os::gpu
