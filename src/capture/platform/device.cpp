#include "capture/platform/device.h"

#include <fmt/format.h>

#include "capture/platform/platform_error.h"
#include "core/log.h"

namespace vedur::capture::platform {

namespace {

constexpr const char* kLogTarget = "app_lib::capture::platform::device";

}  // namespace

WinResult<D3dDevice> create_d3d_device() {
  const uint32_t level = gpu::kFeatureLevel11_0;
  auto created = gpu::create_device(nullptr, gpu::DriverType::Hardware,
                                    gpu::create_flag::kBgraSupport | gpu::create_flag::kVideoSupport,
                                    {&level, 1}, gpu::kSdkVersion);
  if (!created) return core::WinErr(created.error());
  if (!created->device) return core::OwnErr("D3D11CreateDevice returned no device");
  if (!created->context) return core::OwnErr("D3D11CreateDevice returned no context");
  D3dDevice out;
  out.device = std::move(created->device);
  out.context = std::move(created->context);

  // Encoders on other threads share the device; the context must serialise their calls.
  auto multithread = out.context->query_multithread();
  if (multithread && *multithread) {
    (*multithread)->set_multithread_protected(true);
  } else {
    LOG_WARN(kLogTarget,
             "[NativeCapture] ID3D11Multithread unavailable — MF encoders may misbehave on AMD");
  }

  {
    auto dxgi = out.device->query_dxgi_device();
    if (!dxgi) return core::WinErr(dxgi.error());
    if (!*dxgi) return core::WinErr(no_interface());
    auto inspectable = gpu::create_direct3d11_device_from_dxgi_device(*dxgi);
    if (!inspectable) return core::WinErr(inspectable.error());
    if (!*inspectable) return core::WinErr(no_object());
    auto direct3d = gpu::query_direct3d_device(*inspectable);
    if (!direct3d) return core::WinErr(direct3d.error());
    if (!*direct3d) return core::WinErr(no_interface());
    out.direct3d_device = std::move(*direct3d);
  }  // the DXGI device reference goes here; the WinRT device keeps its own

  auto video_device = out.device->query_video_device();
  if (!video_device) return core::WinErr(video_device.error());
  if (!*video_device) return core::WinErr(no_interface());
  out.video_device = std::move(*video_device);
  auto video_context = out.context->query_video_context();
  if (!video_context) return core::WinErr(video_context.error());
  if (!*video_context) return core::WinErr(no_interface());
  out.video_context = std::move(*video_context);
  return out;
}

WinStatus copy_texture(const gpu::Ref<gpu::DeviceContext>& context,
                       const gpu::Ref<gpu::Texture2D>& source,
                       const gpu::Ref<gpu::Texture2D>& destination) {
  auto src = gpu::query_resource(source);
  if (!src) return core::WinErr(src.error());
  if (!*src) return core::WinErr(no_interface());
  auto dst = gpu::query_resource(destination);
  if (!dst) return core::WinErr(dst.error());
  if (!*dst) return core::WinErr(no_interface());
  context->copy_resource(*dst, *src);
  return {};
}

WinResult<gpu::Ref<gpu::Texture2D>> create_copy_texture(const gpu::Ref<gpu::Device>& device,
                                                        uint32_t width, uint32_t height) {
  gpu::TextureDesc d;
  d.width = width;
  d.height = height;
  d.mip_levels = 1;
  d.array_size = 1;
  d.format = gpu::Format::B8G8R8A8Unorm;
  d.sample = {1, 0};
  d.usage = gpu::Usage::Default;
  d.bind_flags = gpu::bind::kShaderResource | gpu::bind::kRenderTarget;
  d.cpu_access_flags = 0;
  d.misc_flags = 0;
  auto texture = device->create_texture_2d(d);
  if (!texture) return core::WinErr(texture.error());
  if (!*texture) return core::OwnErr("create_copy_texture: CreateTexture2D returned no texture");
  return std::move(*texture);
}

WinResult<gpu::Ref<gpu::VideoProcessorOutputView>> create_output_view(
    const gpu::Ref<gpu::VideoDevice>& video_device,
    const gpu::Ref<gpu::VideoProcessorEnumerator>& enumerator,
    const gpu::Ref<gpu::Texture2D>& texture) {
  auto resource = gpu::query_resource(texture);
  if (!resource) return core::WinErr(resource.error());
  if (!*resource) return core::WinErr(no_interface());
  gpu::OutputViewDesc desc;
  desc.dimension = gpu::OutputViewDimension::Texture2D;
  desc.mip_slice = 0;
  auto view = video_device->create_video_processor_output_view(*resource, enumerator, desc);
  if (!view) return core::WinErr(view.error());
  if (!*view) return core::OwnErr("CreateVideoProcessorOutputView returned None");
  return std::move(*view);
}

WinError converter_size_error(std::string_view what, uint32_t width, uint32_t height,
                              uint32_t expected_width, uint32_t expected_height) {
  return WinError::own(fmt::format("{} is {}x{}, converter expects {}x{}", what, width, height,
                                   expected_width, expected_height));
}

WinResult<GpuConverter> GpuConverter::create(const D3dDevice& device, uint32_t input_width,
                                             uint32_t input_height, uint32_t output_width,
                                             uint32_t output_height, uint32_t fps,
                                             bool ten_bit) {
  GpuConverter c;
  c.video_device = device.video_device;
  c.video_context = device.video_context;
  c.input_width = input_width;
  c.input_height = input_height;
  c.output_width = output_width;
  c.output_height = output_height;

  gpu::VideoContentDesc content;
  content.input_frame_format = gpu::FrameFormat::Progressive;
  content.input_frame_rate = {fps, 1};
  content.input_width = input_width;
  content.input_height = input_height;
  content.output_frame_rate = {fps, 1};
  content.output_width = output_width;
  content.output_height = output_height;
  content.usage = gpu::VideoUsage::PlaybackNormal;
  auto enumerator = c.video_device->create_video_processor_enumerator(content);
  if (!enumerator) return core::WinErr(enumerator.error());
  if (!*enumerator) return core::WinErr(no_object());
  c.enumerator = std::move(*enumerator);

  gpu::Format format = gpu::Format::NV12;
  if (ten_bit) {
    auto support = c.enumerator->check_video_processor_format(gpu::Format::P010);
    if (!support) return core::WinErr(support.error());
    if (!(*support & gpu::format_support::kOutput)) {
      return core::OwnErr("VideoProcessor cannot output P010");
    }
    format = gpu::Format::P010;
  }
  c.output_format = static_cast<uint32_t>(format);

  auto processor = c.video_device->create_video_processor(c.enumerator, 0);
  if (!processor) return core::WinErr(processor.error());
  if (!*processor) return core::WinErr(no_object());
  c.processor = std::move(*processor);
  c.video_context->video_processor_set_output_color_space(c.processor,
                                                          {kColorSpaceYuvStudio709});

  gpu::TextureDesc d;
  d.width = output_width;
  d.height = output_height;
  d.mip_levels = 1;
  d.array_size = 1;
  d.format = format;
  d.sample = {1, 0};
  d.usage = gpu::Usage::Default;
  d.bind_flags = gpu::bind::kRenderTarget;
  auto texture = device.device->create_texture_2d(d);
  if (!texture) return core::WinErr(texture.error());
  if (!*texture) return core::OwnErr("CreateTexture2D returned no NV12 texture");
  c.output_texture = std::move(*texture);

  auto view = create_output_view(c.video_device, c.enumerator, c.output_texture);
  if (!view) return core::WinErr(view.error());
  c.output_view = std::move(*view);
  return c;
}

WinResult<gpu::Ref<gpu::VideoProcessorInputView>> GpuConverter::input_view(
    const gpu::Ref<gpu::Texture2D>& texture) {
  const gpu::TextureDesc& d = texture->desc();
  if (d.width != input_width || d.height != input_height) {
    return core::WinErr(
        converter_size_error("source", d.width, d.height, input_width, input_height));
  }

  const bool yuv = d.format == gpu::Format::NV12 || d.format == gpu::Format::P010;
  const InputColorState kind = yuv ? InputColorState::Yuv : InputColorState::Rgb;
  if (input_color_state != kind) {
    video_context->video_processor_set_stream_color_space(
        processor, 0, {yuv ? kColorSpaceYuvStudio709 : kColorSpaceRgbFull});
    input_color_state = kind;
  }

  for (const auto& [cached, view] : input_views) {
    if (cached == texture) return view;
  }
  if (input_views.size() >= kViewCacheLimit) input_views.clear();

  auto resource = gpu::query_resource(texture);
  if (!resource) return core::WinErr(resource.error());
  if (!*resource) return core::WinErr(no_interface());
  gpu::InputViewDesc desc;
  desc.fourcc = 0;
  desc.dimension = gpu::InputViewDimension::Texture2D;
  desc.mip_slice = 0;
  desc.array_slice = 0;
  auto view = video_device->create_video_processor_input_view(*resource, enumerator, desc);
  if (!view) return core::WinErr(view.error());
  if (!*view) return core::OwnErr("VPIV returned None");
  input_views.emplace_back(texture, *view);
  return std::move(*view);
}

WinResult<gpu::Ref<gpu::Texture2D>> GpuConverter::convert(const gpu::Ref<gpu::Texture2D>& texture) {
  auto view = input_view(texture);
  if (!view) return core::WinErr(view.error());
  gpu::VideoProcessorStream stream;
  stream.enable = true;
  stream.output_index = 0;
  stream.input_frame_or_field = 0;
  stream.past_frames = 0;
  stream.future_frames = 0;
  stream.input_surface = std::move(*view);
  auto blt = video_context->video_processor_blt(processor, output_view, 0, {&stream, 1});
  if (!blt) return core::WinErr(blt.error());
  return output_texture;
}

}  // namespace vedur::capture::platform
