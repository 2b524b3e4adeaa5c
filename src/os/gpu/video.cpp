#include "os/gpu/video.h"

#include <fmt/format.h>

#include "core/log.h"
#include "os/gpu/fault.h"

namespace vedur::os::gpu {

namespace {

using detail::refuse;

uint32_t support_flags(const AdapterProfile& adapter, Format format) {
  switch (format) {
    case Format::B8G8R8A8Unorm:
    case Format::R8G8B8A8Unorm:
      return format_support::kInput;
    case Format::NV12:
      return format_support::kInput | format_support::kOutput;
    case Format::P010:
      return format_support::kInput | (adapter.p010_output ? format_support::kOutput : 0);
    default:
      return 0;
  }
}

// What both view kinds ask of their resource and enumerator: a texture and an enumerator of
// this device, the texture in a format the processor takes on that side (`support`, named
// `side` in the refusal).
WinResult<Ref<Texture2D>> view_texture(const Ref<DeviceCore>& core, std::string_view call,
                                       const Ref<Resource>& resource,
                                       const Ref<VideoProcessorEnumerator>& enumerator,
                                       uint32_t support, std::string_view side) {
  auto texture = std::dynamic_pointer_cast<Texture2D>(resource);
  if (!texture || texture->device_core() != core) return refuse(hr::kInvalidArg, call, "resource");
  if (!enumerator || enumerator->core() != core) {
    return refuse(hr::kInvalidArg, call, "enumerator");
  }
  const Format format = texture->desc().format;
  if (!(support_flags(core->adapter, format) & support)) {
    return refuse(hr::kInvalidArg, call, fmt::format("{} is no {} format", format_name(format), side));
  }
  return texture;
}

pixels::Image image_of(Texture2D& t) {
  return {t.desc().format, t.desc().width, t.desc().height, t.memory(), t.pitch()};
}

}  // namespace

WinResult<uint32_t> VideoProcessorEnumerator::check_video_processor_format(Format format) const {
  auto f = detail::inject("ID3D11VideoProcessorEnumerator::CheckVideoProcessorFormat");
  if (f.fail) return core::WinErr(f.error);
  return support_flags(core_->adapter, format);
}

WinResult<Ref<VideoProcessorEnumerator>> VideoDevice::create_video_processor_enumerator(
    const VideoContentDesc& d) {
  constexpr const char* kCall = "ID3D11VideoDevice::CreateVideoProcessorEnumerator";
  auto f = detail::inject(kCall);
  if (f.fail) return core::WinErr(f.error);
  if (uint32_t r = core_->removed_reason.load()) return core::WinErr(r);
  auto bad = [](uint32_t v) { return v == 0 || v > kMaxTextureDimension; };
  if (bad(d.input_width) || bad(d.input_height) || bad(d.output_width) ||
      bad(d.output_height)) {
    return refuse(hr::kInvalidArg, kCall, "content size");
  }
  if (d.input_frame_format != FrameFormat::Progressive) {
    return refuse(hr::kInvalidArg, kCall, "this processor does not deinterlace");
  }
  if (uint32_t(d.usage) > uint32_t(VideoUsage::OptimalQuality)) {
    return refuse(hr::kInvalidArg, kCall, "usage");
  }
  if (f.empty) return Ref<VideoProcessorEnumerator>();
  return std::make_shared<VideoProcessorEnumerator>(core_, d);
}

WinResult<Ref<VideoProcessor>> VideoDevice::create_video_processor(
    const Ref<VideoProcessorEnumerator>& enumerator, uint32_t rate_conversion_index) {
  constexpr const char* kCall = "ID3D11VideoDevice::CreateVideoProcessor";
  auto f = detail::inject(kCall);
  if (f.fail) return core::WinErr(f.error);
  if (uint32_t r = core_->removed_reason.load()) return core::WinErr(r);
  if (!enumerator || enumerator->core() != core_) {
    return refuse(hr::kInvalidArg, kCall, "enumerator");
  }
  if (rate_conversion_index != 0) {
    return refuse(hr::kInvalidArg, kCall, "one rate conversion is offered");
  }
  if (f.empty) return Ref<VideoProcessor>();
  return std::make_shared<VideoProcessor>(core_, enumerator);
}

WinResult<Ref<VideoProcessorInputView>> VideoDevice::create_video_processor_input_view(
    const Ref<Resource>& resource, const Ref<VideoProcessorEnumerator>& enumerator,
    const InputViewDesc& desc) {
  constexpr const char* kCall = "ID3D11VideoDevice::CreateVideoProcessorInputView";
  auto f = detail::inject(kCall);
  if (f.fail) return core::WinErr(f.error);
  if (uint32_t r = core_->removed_reason.load()) return core::WinErr(r);
  auto texture =
      view_texture(core_, kCall, resource, enumerator, format_support::kInput, "input");
  if (!texture) return tl::unexpected(texture.error());
  const TextureDesc& d = (*texture)->desc();
  if (d.usage != Usage::Default) return refuse(hr::kInvalidArg, kCall, "not a GPU texture");
  if (desc.fourcc != 0 || desc.dimension != InputViewDimension::Texture2D ||
      desc.mip_slice >= d.mip_levels || desc.array_slice >= d.array_size) {
    return refuse(hr::kInvalidArg, kCall, "view description");
  }
  if (f.empty) return Ref<VideoProcessorInputView>();
  return std::make_shared<VideoProcessorInputView>(std::move(*texture), desc);
}

WinResult<Ref<VideoProcessorOutputView>> VideoDevice::create_video_processor_output_view(
    const Ref<Resource>& resource, const Ref<VideoProcessorEnumerator>& enumerator,
    const OutputViewDesc& desc) {
  constexpr const char* kCall = "ID3D11VideoDevice::CreateVideoProcessorOutputView";
  auto f = detail::inject(kCall);
  if (f.fail) return core::WinErr(f.error);
  if (uint32_t r = core_->removed_reason.load()) return core::WinErr(r);
  auto texture =
      view_texture(core_, kCall, resource, enumerator, format_support::kOutput, "output");
  if (!texture) return tl::unexpected(texture.error());
  const TextureDesc& d = (*texture)->desc();
  if (!(d.bind_flags & bind::kRenderTarget) || d.usage != Usage::Default) {
    return refuse(hr::kInvalidArg, kCall, "the texture is not a render target");
  }
  if (desc.dimension != OutputViewDimension::Texture2D || desc.mip_slice >= d.mip_levels) {
    return refuse(hr::kInvalidArg, kCall, "view description");
  }
  if (f.empty) return Ref<VideoProcessorOutputView>();
  return std::make_shared<VideoProcessorOutputView>(std::move(*texture), desc);
}

void VideoContext::video_processor_set_output_color_space(const Ref<VideoProcessor>& processor,
                                                          ColorSpace cs) {
  constexpr const char* kCall = "ID3D11VideoContext::VideoProcessorSetOutputColorSpace";
  ContextGuard guard(*core_, kCall);
  if (!processor || processor->core() != core_) {
    return detail::note_misuse(fmt::format("{}: not a processor of this device", kCall));
  }
  processor->output_cs_ = cs;
}

void VideoContext::video_processor_set_stream_color_space(const Ref<VideoProcessor>& processor,
                                                          uint32_t stream, ColorSpace cs) {
  constexpr const char* kCall = "ID3D11VideoContext::VideoProcessorSetStreamColorSpace";
  ContextGuard guard(*core_, kCall);
  if (!processor || processor->core() != core_ || stream >= kMaxInputStreams) {
    return detail::note_misuse(fmt::format("{}: no such processor stream", kCall));
  }
  processor->stream_cs_[stream] = cs;
  ++processor->stream_cs_sets_;
}

WinStatus VideoContext::video_processor_blt(const Ref<VideoProcessor>& processor,
                                            const Ref<VideoProcessorOutputView>& view,
                                            uint32_t /*output_frame*/,
                                            std::span<const VideoProcessorStream> streams) {
  constexpr const char* kCall = "ID3D11VideoContext::VideoProcessorBlt";
  ContextGuard guard(*core_, kCall);
  auto f = detail::inject(kCall);
  if (f.fail) return core::WinErr(f.error);
  if (uint32_t r = core_->removed_reason.load()) return core::WinErr(r);
  if (!processor || processor->core() != core_) return refuse(hr::kInvalidArg, kCall, "processor");
  if (!view || view->texture()->device_core() != core_) {
    return refuse(hr::kInvalidArg, kCall, "output view");
  }
  if (streams.empty() || streams.size() > kMaxInputStreams) {
    return refuse(hr::kInvalidArg, kCall, "stream count");
  }
  Texture2D& out = *view->texture();
  if (out.mapped()) {
    detail::note_misuse(fmt::format("{}: the output texture is mapped", kCall));
    return core::WinErr(hr::kInvalidArg);
  }
  const VideoProcessorStream& s = streams[0];
  if (!s.enable) {
    pixels::fill_black(image_of(out), processor->output_cs_);
    ++processor->blits_;
    return {};
  }
  if (!s.input_surface || s.input_surface->texture()->device_core() != core_) {
    return refuse(hr::kInvalidArg, kCall, "input surface");
  }
  if (s.output_index != 0 || s.past_frames != 0 || s.future_frames != 0) {
    return refuse(hr::kInvalidArg, kCall, "reference frames are not kept");
  }
  Texture2D& in = *s.input_surface->texture();
  if (&in == &out) return refuse(hr::kInvalidArg, kCall, "input and output are one texture");
  if (in.mapped()) {
    detail::note_misuse(fmt::format("{}: the input texture is mapped", kCall));
    return core::WinErr(hr::kInvalidArg);
  }
  pixels::convert(image_of(in), processor->stream_cs_[0], image_of(out), processor->output_cs_,
                  processor->scratch_);
  ++processor->blits_;
  return {};
}

}  // namespace vedur::os::gpu
