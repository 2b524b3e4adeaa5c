// The video processor's objects: enumerator and view rules, the blit's refusals, black fill for
// a disabled stream, and a same-space copy that changes nothing.

#include <gtest/gtest.h>

#include "support/gpu.h"

using namespace gpu_test;

namespace {

struct Video {
  gpu::CreatedDevice dev = make_device();
  gpu::Ref<gpu::VideoDevice> vd = *dev.device->query_video_device();
  gpu::Ref<gpu::VideoContext> vc = *dev.context->query_video_context();

  gpu::Ref<gpu::VideoProcessorEnumerator> enumerator(uint32_t w = 64, uint32_t h = 32) {
    gpu::VideoContentDesc cd;
    cd.input_width = cd.output_width = w;
    cd.input_height = cd.output_height = h;
    cd.input_frame_rate = cd.output_frame_rate = {30, 1};
    return *vd->create_video_processor_enumerator(cd);
  }
};

TEST(VideoProcessor, EnumeratorAndProcessorRules) {
  Video v;
  gpu::VideoContentDesc cd;
  cd.input_width = 64;
  cd.input_height = 32;
  cd.output_width = 0;
  cd.output_height = 32;
  EXPECT_EQ(v.vd->create_video_processor_enumerator(cd).error().hresult, gpu::hr::kInvalidArg);
  cd.output_width = 64;
  cd.input_frame_format = gpu::FrameFormat::InterlacedTopFieldFirst;
  EXPECT_FALSE(v.vd->create_video_processor_enumerator(cd)) << "no deinterlacing here";
  auto en = v.enumerator();
  EXPECT_EQ(v.vd->create_video_processor(en, 1).error().hresult, gpu::hr::kInvalidArg);
  EXPECT_TRUE(v.vd->create_video_processor(en, 0));

  EXPECT_EQ(*en->check_video_processor_format(gpu::Format::B8G8R8A8Unorm), gpu::format_support::kInput);
  EXPECT_EQ(*en->check_video_processor_format(gpu::Format::NV12),
            gpu::format_support::kInput | gpu::format_support::kOutput);
  EXPECT_EQ(*en->check_video_processor_format(gpu::Format(2)), 0u);
}

TEST(VideoProcessor, P010OutputFollowsTheAdapter) {
  auto p = gpu::default_adapter();
  p.p010_output = false;
  gpu::set_default_adapter(p);
  {
    Video v;
    auto en = v.enumerator();
    EXPECT_EQ(*en->check_video_processor_format(gpu::Format::P010), gpu::format_support::kInput);
    auto tex = *v.dev.device->create_texture_2d(desc(64, 32, gpu::Format::P010, gpu::bind::kRenderTarget));
    EXPECT_FALSE(v.vd->create_video_processor_output_view(tex, en, {}));
  }
  gpu::clear_default_adapter();
}

TEST(VideoProcessor, ViewRules) {
  Video v;
  auto en = v.enumerator();
  auto& dev = *v.dev.device;
  struct ViewCase {
    const char* name;
    gpu::TextureDesc d;
    bool input_ok, output_ok;
  } cases[] = {
      {"bgra target", desc(64, 32, gpu::Format::B8G8R8A8Unorm), true, false},
      {"nv12 render target", desc(64, 32, gpu::Format::NV12, gpu::bind::kRenderTarget), true, true},
      {"nv12 shader resource only", desc(64, 32, gpu::Format::NV12, gpu::bind::kShaderResource), true, false},
      {"staging bgra", desc(64, 32, gpu::Format::B8G8R8A8Unorm, 0, gpu::Usage::Staging, gpu::cpu_access::kRead), false, false},
  };
  for (auto& c : cases) {
    auto t = *dev.create_texture_2d(c.d);
    EXPECT_EQ(bool(v.vd->create_video_processor_input_view(t, en, {})), c.input_ok) << c.name;
    EXPECT_EQ(bool(v.vd->create_video_processor_output_view(t, en, {})), c.output_ok) << c.name;
  }
  auto t = *dev.create_texture_2d(desc(64, 32, gpu::Format::NV12, gpu::bind::kRenderTarget));
  gpu::InputViewDesc bad_in;
  bad_in.mip_slice = 1;
  EXPECT_FALSE(v.vd->create_video_processor_input_view(t, en, bad_in));
  gpu::OutputViewDesc bad_out;
  bad_out.dimension = gpu::OutputViewDimension::Texture2DArray;
  EXPECT_FALSE(v.vd->create_video_processor_output_view(t, en, bad_out));
  auto foreign = *make_device().device->create_texture_2d(desc(64, 32, gpu::Format::NV12, gpu::bind::kRenderTarget));
  EXPECT_FALSE(v.vd->create_video_processor_output_view(foreign, en, {}));
}

TEST(VideoProcessor, BlitRefusals) {
  Video v;
  auto en = v.enumerator();
  auto proc = *v.vd->create_video_processor(en, 0);
  auto& dev = *v.dev.device;
  auto in = texture_with(dev, desc(64, 32, gpu::Format::NV12, gpu::bind::kRenderTarget),
                         std::vector<uint8_t>(64 * 48, 100));
  auto out = *dev.create_texture_2d(desc(64, 32, gpu::Format::NV12, gpu::bind::kRenderTarget));
  auto in_view = *v.vd->create_video_processor_input_view(in, en, {});
  auto out_view = *v.vd->create_video_processor_output_view(out, en, {});
  auto self_out = *v.vd->create_video_processor_output_view(in, en, {});
  gpu::VideoProcessorStream s;
  s.enable = true;
  s.input_surface = in_view;
  EXPECT_FALSE(v.vc->video_processor_blt(proc, out_view, 0, {})) << "no stream";
  EXPECT_FALSE(v.vc->video_processor_blt(proc, self_out, 0, {&s, 1})) << "input is the output";
  auto past = s;
  past.past_frames = 1;
  EXPECT_FALSE(v.vc->video_processor_blt(proc, out_view, 0, {&past, 1}));
  auto empty = s;
  empty.input_surface = nullptr;
  EXPECT_FALSE(v.vc->video_processor_blt(proc, out_view, 0, {&empty, 1}));
  EXPECT_EQ(proc->blits(), 0u);

  // A texture mapped on the CPU cannot be written by the processor.
  auto staging = *dev.create_texture_2d(desc(64, 32, gpu::Format::NV12, 0, gpu::Usage::Staging,
                                             gpu::cpu_access::kRead | gpu::cpu_access::kWrite));
  ASSERT_TRUE(v.dev.context->map(staging, 0, gpu::MapType::ReadWrite, 0));
  EXPECT_FALSE(v.vd->create_video_processor_input_view(staging, en, {})) << "staging is CPU memory";
  v.dev.context->unmap(staging, 0);
}

TEST(VideoProcessor, DisabledStreamFillsBlackAndSameSpaceCopyIsExact) {
  Video v;
  auto en = v.enumerator(16, 8);
  auto proc = *v.vd->create_video_processor(en, 0);
  auto& dev = *v.dev.device;
  std::vector<uint8_t> px(16 * 12);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(16 + (i * 37) % 220);
  auto in = texture_with(dev, desc(16, 8, gpu::Format::NV12, gpu::bind::kRenderTarget), px);
  auto out = texture_with(dev, desc(16, 8, gpu::Format::NV12, gpu::bind::kRenderTarget),
                          std::vector<uint8_t>(16 * 12, 77));
  auto out_view = *v.vd->create_video_processor_output_view(out, en, {});
  v.vc->video_processor_set_output_color_space(proc, {20});
  v.vc->video_processor_set_stream_color_space(proc, 0, {20});
  gpu::VideoProcessorStream s;
  s.enable = false;
  ASSERT_TRUE(v.vc->video_processor_blt(proc, out_view, 0, {&s, 1}));
  Planes black = planes_of(*out);
  EXPECT_EQ(black.Y(5, 5), 16);
  EXPECT_EQ(black.U(3, 3), 128);
  s.enable = true;
  s.input_surface = *v.vd->create_video_processor_input_view(in, en, {});
  ASSERT_TRUE(v.vc->video_processor_blt(proc, out_view, 0, {&s, 1}));
  EXPECT_EQ(gpu::download_packed(*out), px);
  EXPECT_EQ(proc->stream_color_space_sets(), 1u);
  EXPECT_EQ(proc->blits(), 2u);
}

}  // namespace
