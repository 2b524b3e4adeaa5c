#pragma once
// The GPU layer under every video path: the D3D11 device bundle that graphics capture
// delivers frames on, BGRA copy textures, and GpuConverter, a video-processor colour converter
// from a captured BGRA (or NV12 / P010) texture of one fixed size into an NV12 (or P010 for
// 10-bit output) texture of another fixed size.
//
// Errors are Windows errors (core::WinError): the code of the failing call with the system's
// message, or 0xFFFFFFFF with a text for this module's own checks.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/winerr.h"
#include "os/gpu/device.h"
#include "os/gpu/video.h"
#include "os/gpu/winrt.h"

namespace vedur::capture::platform {

namespace gpu = os::gpu;
using core::WinError;
using core::WinResult;
using core::WinStatus;

// One device per capture, replay or probe context. Every member is a reference released when
// the bundle is dropped.
struct D3dDevice {
  gpu::Ref<gpu::Device> device;
  gpu::Ref<gpu::DeviceContext> context;
  // The WinRT device wrapping the same device (frame pools are made with it).
  gpu::Ref<gpu::Direct3DDevice> direct3d_device;
  gpu::Ref<gpu::VideoDevice> video_device;
  gpu::Ref<gpu::VideoContext> video_context;
};

// A hardware device on the system's default adapter at feature level 11_0 with BGRA and video
// support, multithread protection on its immediate context when available.
WinResult<D3dDevice> create_d3d_device();

// Copies the whole source texture into the destination on `context`.
WinStatus copy_texture(const gpu::Ref<gpu::DeviceContext>& context,
                       const gpu::Ref<gpu::Texture2D>& source,
                       const gpu::Ref<gpu::Texture2D>& destination);

// A BGRA texture of default usage, bound as shader resource and render target.
WinResult<gpu::Ref<gpu::Texture2D>> create_copy_texture(const gpu::Ref<gpu::Device>& device,
                                                        uint32_t width, uint32_t height);

// A video-processor output view (2D texture, mip slice 0) of `texture`.
WinResult<gpu::Ref<gpu::VideoProcessorOutputView>> create_output_view(
    const gpu::Ref<gpu::VideoDevice>& video_device,
    const gpu::Ref<gpu::VideoProcessorEnumerator>& enumerator,
    const gpu::Ref<gpu::Texture2D>& texture);

// The error for a texture of the wrong size: "{what} is {w}x{h}, converter expects {ew}x{eh}".
WinError converter_size_error(std::string_view what, uint32_t width, uint32_t height,
                              uint32_t expected_width, uint32_t expected_height);

inline constexpr uint32_t kColorSpaceYuvStudio709 = 20;  // BT.709, 16-235
inline constexpr uint32_t kColorSpaceRgbFull = 36;       // full-range RGB

// The stream colour space last set on input stream 0.
enum class InputColorState : uint8_t { Rgb = 0, Yuv = 1, NotSet = 2 };

// Used by one thread at a time; no locking of its own.
class GpuConverter {
 public:
  using InputViewCache =
      std::vector<std::pair<gpu::Ref<gpu::Texture2D>, gpu::Ref<gpu::VideoProcessorInputView>>>;
  using OutputViewCache =
      std::vector<std::pair<gpu::Ref<gpu::Texture2D>, gpu::Ref<gpu::VideoProcessorOutputView>>>;

  // At most this many cached views of each kind; a miss with a full cache empties it.
  static constexpr size_t kViewCacheLimit = 12;

  // Builds the converter for one input size, output size, frame rate and bit depth.
  static WinResult<GpuConverter> create(const D3dDevice& device, uint32_t input_width,
                                        uint32_t input_height, uint32_t output_width,
                                        uint32_t output_height, uint32_t fps, bool ten_bit);

  // The input view of a source texture (cached per texture). Sets the stream colour space
  // to match the texture's format first.
  WinResult<gpu::Ref<gpu::VideoProcessorInputView>> input_view(
      const gpu::Ref<gpu::Texture2D>& texture);

  // Converts (and scales) the whole source into `output_texture`, which it answers.
  WinResult<gpu::Ref<gpu::Texture2D>> convert(const gpu::Ref<gpu::Texture2D>& texture);

  // The cache of input views, keyed by texture identity.
  InputViewCache input_views;
  // Output views the encoders make for their own input textures (the converter never fills
  // it).
  OutputViewCache output_views;
  gpu::Ref<gpu::VideoDevice> video_device;
  gpu::Ref<gpu::VideoContext> video_context;
  gpu::Ref<gpu::VideoProcessorEnumerator> enumerator;
  gpu::Ref<gpu::VideoProcessor> processor;
  gpu::Ref<gpu::Texture2D> output_texture;
  gpu::Ref<gpu::VideoProcessorOutputView> output_view;
  uint32_t input_width = 0;
  uint32_t input_height = 0;
  uint32_t output_width = 0;
  uint32_t output_height = 0;
  // gpu::Format::NV12 (103) or gpu::Format::P010 (104).
  uint32_t output_format = 0;
  InputColorState input_color_state = InputColorState::NotSet;
};

}  // namespace vedur::capture::platform
