// The stand-in video processor converting a 1920x1080 BGRA frame to NV12 (and P010, and with
// scaling), against libswscale doing the same conversion (BT.709, studio range, chroma at the
// centre of each 2x2 block) on the same pixels, single-threaded, in the same run.
//
// Goal: the processor takes at most twice libswscale's time for 1080p BGRA to NV12.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "os/gpu/device.h"
#include "os/gpu/video.h"

namespace gpu = vedur::os::gpu;

namespace {

constexpr uint32_t kW = 1920, kH = 1080;

// A frame with gradients, soft shapes and some fine texture, as a desktop might show.
std::vector<uint8_t> make_frame(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t(y) * w + x) * 4];
      const double fx = double(x) / w, fy = double(y) / h;
      p[0] = uint8_t(127 + 120 * std::sin(6.0 * fx + 2.0 * fy));
      p[1] = uint8_t(255 * fy);
      p[2] = uint8_t(((x ^ y) & 31) * 4 + 100 * fx);
      p[3] = 255;
    }
  }
  return px;
}

struct Processor {
  gpu::Ref<gpu::Device> device;
  gpu::Ref<gpu::DeviceContext> context;
  gpu::Ref<gpu::VideoContext> video_context;
  gpu::Ref<gpu::VideoProcessor> processor;
  gpu::Ref<gpu::VideoProcessorInputView> input;
  gpu::Ref<gpu::VideoProcessorOutputView> output;
};

Processor make_processor(uint32_t ow, uint32_t oh, gpu::Format out_format) {
  Processor p;
  const uint32_t level = gpu::kFeatureLevel11_0;
  auto created = gpu::create_device(nullptr, gpu::DriverType::Hardware,
                                     gpu::create_flag::kBgraSupport | gpu::create_flag::kVideoSupport,
                                     {&level, 1}, gpu::kSdkVersion);
  p.device = created->device;
  p.context = created->context;
  auto vdev = *p.device->query_video_device();
  p.video_context = *p.context->query_video_context();
  gpu::VideoContentDesc cd;
  cd.input_width = kW;
  cd.input_height = kH;
  cd.output_width = ow;
  cd.output_height = oh;
  cd.input_frame_rate = cd.output_frame_rate = {60, 1};
  auto en = *vdev->create_video_processor_enumerator(cd);
  p.processor = *vdev->create_video_processor(en, 0);
  gpu::TextureDesc in_desc;
  in_desc.width = kW;
  in_desc.height = kH;
  in_desc.format = gpu::Format::B8G8R8A8Unorm;
  in_desc.bind_flags = gpu::bind::kRenderTarget | gpu::bind::kShaderResource;
  auto frame = make_frame(kW, kH);
  gpu::InitialData init{frame.data(), kW * 4};
  auto in_tex = *p.device->create_texture_2d(in_desc, &init);
  gpu::TextureDesc out_desc;
  out_desc.width = ow;
  out_desc.height = oh;
  out_desc.format = out_format;
  out_desc.bind_flags = gpu::bind::kRenderTarget;
  auto out_tex = *p.device->create_texture_2d(out_desc);
  p.input = *vdev->create_video_processor_input_view(in_tex, en, {});
  p.output = *vdev->create_video_processor_output_view(out_tex, en, {});
  p.video_context->video_processor_set_output_color_space(p.processor, {20});
  p.video_context->video_processor_set_stream_color_space(p.processor, 0, {36});
  return p;
}

void ProcessorConvert(benchmark::State& state, uint32_t ow, uint32_t oh, gpu::Format format) {
  Processor p = make_processor(ow, oh, format);
  gpu::VideoProcessorStream stream;
  stream.enable = true;
  stream.input_surface = p.input;
  for (auto _ : state) {
    auto r = p.video_context->video_processor_blt(p.processor, p.output, 0, {&stream, 1});
    if (!r) state.SkipWithError("blit failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void SwscaleConvert(benchmark::State& state, uint32_t ow, uint32_t oh, AVPixelFormat format) {
  SwsContext* ctx = sws_alloc_context();
  av_opt_set_int(ctx, "srcw", kW, 0);
  av_opt_set_int(ctx, "srch", kH, 0);
  av_opt_set_int(ctx, "src_format", AV_PIX_FMT_BGRA, 0);
  av_opt_set_int(ctx, "dstw", ow, 0);
  av_opt_set_int(ctx, "dsth", oh, 0);
  av_opt_set_int(ctx, "dst_format", format, 0);
  av_opt_set_int(ctx, "sws_flags", SWS_BILINEAR, 0);
  av_opt_set_int(ctx, "dst_h_chr_pos", 128, 0);
  av_opt_set_int(ctx, "dst_v_chr_pos", 128, 0);
  if (sws_init_context(ctx, nullptr, nullptr) < 0) {
    state.SkipWithError("swscale refused the conversion");
    return;
  }
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(ctx, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  auto frame = make_frame(kW, kH);
  const int bps = format == AV_PIX_FMT_P010LE ? 2 : 1;
  std::vector<uint8_t> y(size_t(ow) * oh * bps), uv(size_t(ow) * (oh / 2) * bps);
  const uint8_t* src[1] = {frame.data()};
  const int src_stride[1] = {int(kW * 4)};
  uint8_t* dst[2] = {y.data(), uv.data()};
  const int dst_stride[2] = {int(ow * bps), int(ow * bps)};
  for (auto _ : state) {
    sws_scale(ctx, src, src_stride, 0, kH, dst, dst_stride);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations());
  sws_freeContext(ctx);
}

}  // namespace

BENCHMARK_CAPTURE(SwscaleConvert, Nv12_1080p, kW, kH, AV_PIX_FMT_NV12)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ProcessorConvert, Nv12_1080p, kW, kH, gpu::Format::NV12)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SwscaleConvert, P010_1080p, kW, kH, AV_PIX_FMT_P010LE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ProcessorConvert, P010_1080p, kW, kH, gpu::Format::P010)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SwscaleConvert, Nv12_to_720p, 1280u, 720u, AV_PIX_FMT_NV12)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ProcessorConvert, Nv12_to_720p, 1280u, 720u, gpu::Format::NV12)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
