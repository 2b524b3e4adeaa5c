#pragma once
// The video processor of the GPU stand-in: enumerators describing a conversion, processors,
// input and output views of textures, colour spaces, and the blit that converts and scales
// the input texture into the output texture for real (see convert.h).

#include <array>
#include <cstdint>
#include <mutex>
#include <span>

#include "os/gpu/convert.h"
#include "os/gpu/device.h"

namespace vedur::os::gpu {

struct Rational {
  uint32_t numerator = 0;
  uint32_t denominator = 1;
};

enum class FrameFormat : uint32_t { Progressive = 0, InterlacedTopFieldFirst = 1, InterlacedBottomFieldFirst = 2 };
enum class VideoUsage : uint32_t { PlaybackNormal = 0, OptimalSpeed = 1, OptimalQuality = 2 };

struct VideoContentDesc {
  FrameFormat input_frame_format = FrameFormat::Progressive;
  Rational input_frame_rate;
  uint32_t input_width = 0, input_height = 0;
  Rational output_frame_rate;
  uint32_t output_width = 0, output_height = 0;
  VideoUsage usage = VideoUsage::PlaybackNormal;
};

namespace format_support {
inline constexpr uint32_t kInput = 0x1;
inline constexpr uint32_t kOutput = 0x2;
}  // namespace format_support

enum class InputViewDimension : uint32_t { Unknown = 0, Texture2D = 1 };
enum class OutputViewDimension : uint32_t { Unknown = 0, Texture2D = 1, Texture2DArray = 2 };

struct InputViewDesc {
  uint32_t fourcc = 0;
  InputViewDimension dimension = InputViewDimension::Texture2D;
  uint32_t mip_slice = 0;
  uint32_t array_slice = 0;
};

struct OutputViewDesc {
  OutputViewDimension dimension = OutputViewDimension::Texture2D;
  uint32_t mip_slice = 0;
  uint32_t first_array_slice = 0;
  uint32_t array_size = 0;
};

class VideoProcessorEnumerator final {
 public:
  VideoProcessorEnumerator(Ref<DeviceCore> core, const VideoContentDesc& desc)
      : core_(std::move(core)), desc_(desc) {}
  // The support flags (format_support) of a format; 0 when unsupported.
  WinResult<uint32_t> check_video_processor_format(Format format) const;
  const VideoContentDesc& content_desc() const { return desc_; }
  const Ref<DeviceCore>& core() const { return core_; }

 private:
  Ref<DeviceCore> core_;
  VideoContentDesc desc_;
  detail::LiveToken<Kind::Enumerator> live_;
};

// What the processor supports: one input stream, no reference frames, one rate conversion.
inline constexpr uint32_t kMaxInputStreams = 1;

class VideoProcessor final {
 public:
  VideoProcessor(Ref<DeviceCore> core, Ref<VideoProcessorEnumerator> enumerator)
      : core_(std::move(core)), enumerator_(std::move(enumerator)) {}

  ColorSpace output_color_space() const { return output_cs_; }
  ColorSpace stream_color_space(uint32_t stream) const { return stream_cs_.at(stream); }
  // How many times the stream colour space was set (so a caller's economy can be checked).
  uint64_t stream_color_space_sets() const { return stream_cs_sets_; }
  uint64_t blits() const { return blits_; }
  const Ref<DeviceCore>& core() const { return core_; }

 private:
  friend class VideoContext;
  Ref<DeviceCore> core_;
  Ref<VideoProcessorEnumerator> enumerator_;
  ColorSpace output_cs_{};
  std::array<ColorSpace, kMaxInputStreams> stream_cs_{};
  uint64_t stream_cs_sets_ = 0;
  uint64_t blits_ = 0;
  pixels::Scratch scratch_;
  detail::LiveToken<Kind::Processor> live_;
};

class VideoProcessorInputView final {
 public:
  VideoProcessorInputView(Ref<Texture2D> texture, const InputViewDesc& desc)
      : texture_(std::move(texture)), desc_(desc) {}
  const Ref<Texture2D>& texture() const { return texture_; }
  const InputViewDesc& desc() const { return desc_; }

 private:
  Ref<Texture2D> texture_;
  InputViewDesc desc_;
  detail::LiveToken<Kind::InputView> live_;
};

class VideoProcessorOutputView final {
 public:
  VideoProcessorOutputView(Ref<Texture2D> texture, const OutputViewDesc& desc)
      : texture_(std::move(texture)), desc_(desc) {}
  const Ref<Texture2D>& texture() const { return texture_; }
  const OutputViewDesc& desc() const { return desc_; }

 private:
  Ref<Texture2D> texture_;
  OutputViewDesc desc_;
  detail::LiveToken<Kind::OutputView> live_;
};

class VideoDevice final {
 public:
  explicit VideoDevice(Ref<DeviceCore> core) : core_(std::move(core)) {}

  WinResult<Ref<VideoProcessorEnumerator>> create_video_processor_enumerator(
      const VideoContentDesc& desc);
  WinResult<Ref<VideoProcessor>> create_video_processor(
      const Ref<VideoProcessorEnumerator>& enumerator, uint32_t rate_conversion_index);
  WinResult<Ref<VideoProcessorInputView>> create_video_processor_input_view(
      const Ref<Resource>& resource, const Ref<VideoProcessorEnumerator>& enumerator,
      const InputViewDesc& desc);
  WinResult<Ref<VideoProcessorOutputView>> create_video_processor_output_view(
      const Ref<Resource>& resource, const Ref<VideoProcessorEnumerator>& enumerator,
      const OutputViewDesc& desc);

 private:
  Ref<DeviceCore> core_;
  detail::LiveToken<Kind::VideoDevice> live_;
};

struct VideoProcessorStream {
  bool enable = false;
  uint32_t output_index = 0;
  uint32_t input_frame_or_field = 0;
  uint32_t past_frames = 0;
  uint32_t future_frames = 0;
  Ref<VideoProcessorInputView> input_surface;
};

class VideoContext final {
 public:
  explicit VideoContext(Ref<DeviceCore> core) : core_(std::move(core)) {}

  void video_processor_set_output_color_space(const Ref<VideoProcessor>& processor,
                                              ColorSpace cs);
  void video_processor_set_stream_color_space(const Ref<VideoProcessor>& processor,
                                              uint32_t stream, ColorSpace cs);
  // Converts the enabled stream's whole input into the whole output, or fills the output with
  // black when no stream is enabled.
  WinStatus video_processor_blt(const Ref<VideoProcessor>& processor,
                                const Ref<VideoProcessorOutputView>& view, uint32_t output_frame,
                                std::span<const VideoProcessorStream> streams);

 private:
  Ref<DeviceCore> core_;
  detail::LiveToken<Kind::VideoContext> live_;
};

}  // namespace vedur::os::gpu
