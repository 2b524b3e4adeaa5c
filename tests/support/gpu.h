#pragma once
// Small helpers for tests over the GPU stand-in: a device, textures with given pixels, a
// processor set up for one conversion, and plane access.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "os/gpu/device.h"
#include "os/gpu/video.h"
#include "os/sim/fault_plan.h"

namespace gpu_test {

namespace gpu = vedur::os::gpu;

inline gpu::CreatedDevice make_device() {
  const uint32_t level = gpu::kFeatureLevel11_0;
  auto created = gpu::create_device(nullptr, gpu::DriverType::Hardware,
                                    gpu::create_flag::kBgraSupport | gpu::create_flag::kVideoSupport,
                                    {&level, 1}, gpu::kSdkVersion);
  EXPECT_TRUE(created) << created.error().text();
  return *created;
}

inline gpu::TextureDesc desc(uint32_t w, uint32_t h, gpu::Format f,
                             uint32_t bind = gpu::bind::kRenderTarget | gpu::bind::kShaderResource,
                             gpu::Usage usage = gpu::Usage::Default, uint32_t cpu = 0) {
  gpu::TextureDesc d;
  d.width = w;
  d.height = h;
  d.format = f;
  d.bind_flags = bind;
  d.usage = usage;
  d.cpu_access_flags = cpu;
  return d;
}

// A texture holding `packed` (tight rows; chroma rows after luma rows for the two-plane
// formats).
inline gpu::Ref<gpu::Texture2D> texture_with(gpu::Device& device, const gpu::TextureDesc& d,
                                             const std::vector<uint8_t>& packed) {
  auto t = device.create_texture_2d(d);
  EXPECT_TRUE(t && *t);
  gpu::upload_packed(**t, packed.data());
  return *t;
}

// A BGRA image of one colour.
inline std::vector<uint8_t> solid_bgra(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    px[4 * i] = b;
    px[4 * i + 1] = g;
    px[4 * i + 2] = r;
    px[4 * i + 3] = 255;
  }
  return px;
}

// Planes of a two-plane texture as sample codes (P010 words shifted down to 10 bits).
struct Planes {
  uint32_t width = 0, height = 0;
  std::vector<uint16_t> y, uv;  // uv interleaved, (width / 2) pairs per row
  uint16_t Y(uint32_t x, uint32_t row) const { return y[size_t(row) * width + x]; }
  uint16_t U(uint32_t cx, uint32_t crow) const { return uv[(size_t(crow) * (width / 2) + cx) * 2]; }
  uint16_t V(uint32_t cx, uint32_t crow) const { return uv[(size_t(crow) * (width / 2) + cx) * 2 + 1]; }
};

inline Planes planes_of(const gpu::Texture2D& t) {
  const auto& d = t.desc();
  auto packed = gpu::download_packed(t);
  Planes p;
  p.width = d.width;
  p.height = d.height;
  const size_t luma = size_t(d.width) * d.height, chroma = size_t(d.width) * (d.height / 2);
  p.y.resize(luma);
  p.uv.resize(chroma);
  if (d.format == gpu::Format::P010) {
    const auto* w = reinterpret_cast<const uint16_t*>(packed.data());
    for (size_t i = 0; i < luma; ++i) p.y[i] = w[i] >> 6;
    for (size_t i = 0; i < chroma; ++i) p.uv[i] = w[luma + i] >> 6;
  } else {
    for (size_t i = 0; i < luma; ++i) p.y[i] = packed[i];
    for (size_t i = 0; i < chroma; ++i) p.uv[i] = packed[luma + i];
  }
  return p;
}

// A processor converting textures of the input size to the output size, with its output view
// and colour spaces.
struct Converter {
  gpu::CreatedDevice dev;
  gpu::Ref<gpu::VideoDevice> video_device;
  gpu::Ref<gpu::VideoContext> video_context;
  gpu::Ref<gpu::VideoProcessorEnumerator> enumerator;
  gpu::Ref<gpu::VideoProcessor> processor;
  gpu::Ref<gpu::Texture2D> output;
  gpu::Ref<gpu::VideoProcessorOutputView> output_view;

  Converter(uint32_t in_w, uint32_t in_h, uint32_t out_w, uint32_t out_h, gpu::Format out_format,
            uint32_t input_cs, uint32_t output_cs) {
    dev = make_device();
    video_device = *dev.device->query_video_device();
    video_context = *dev.context->query_video_context();
    gpu::VideoContentDesc cd;
    cd.input_width = in_w;
    cd.input_height = in_h;
    cd.output_width = out_w;
    cd.output_height = out_h;
    cd.input_frame_rate = cd.output_frame_rate = {60, 1};
    enumerator = *video_device->create_video_processor_enumerator(cd);
    processor = *video_device->create_video_processor(enumerator, 0);
    output = *dev.device->create_texture_2d(desc(out_w, out_h, out_format, gpu::bind::kRenderTarget));
    output_view = *video_device->create_video_processor_output_view(output, enumerator, {});
    video_context->video_processor_set_output_color_space(processor, {output_cs});
    video_context->video_processor_set_stream_color_space(processor, 0, {input_cs});
  }

  // Converts a texture made of `packed` pixels.
  Planes run(gpu::Format in_format, uint32_t in_w, uint32_t in_h, const std::vector<uint8_t>& packed) {
    auto in = texture_with(*dev.device, desc(in_w, in_h, in_format), packed);
    auto view = video_device->create_video_processor_input_view(in, enumerator, {});
    EXPECT_TRUE(view && *view);
    gpu::VideoProcessorStream s;
    s.enable = true;
    s.input_surface = *view;
    auto r = video_context->video_processor_blt(processor, output_view, 0, {&s, 1});
    EXPECT_TRUE(r) << r.error().text();
    return planes_of(*output);
  }
};

// Clears the process-wide fault plan around a test.
class FaultPlanGuard {
 public:
  FaultPlanGuard() { vedur::os::sim::FaultPlan::global().reset(); }
  ~FaultPlanGuard() { vedur::os::sim::FaultPlan::global().reset(); }
};

}  // namespace gpu_test
