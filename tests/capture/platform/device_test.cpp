// The D3D11 device bundle, copies and copy textures, and GpuConverter over the GPU stand-in:
// the converter's colour-space and view-cache rules, its size checks, real converted pixels,
// and every failure branch reached through the fault plan.

#include "capture/platform/device.h"

#include <gtest/gtest.h>

#include "os/sim/fault_plan.h"
#include "support/gpu.h"
#include "support/log_capture.h"

namespace vedur::capture::platform {
namespace {

namespace sim = os::sim;
using sim::FaultKind;

class DeviceTest : public ::testing::Test {
 protected:
  DeviceTest() { sim::FaultPlan::global().reset(); }
  ~DeviceTest() override {
    sim::FaultPlan::global().reset();
    gpu::clear_default_adapter();
  }
  void fault(std::string call, FaultKind kind, uint32_t code = 0x80004005) {
    sim::FaultPlan::global().add({.call = std::move(call), .kind = kind, .code = code});
  }

  gpu::Ref<gpu::Texture2D> texture(const D3dDevice& d, uint32_t w, uint32_t h, gpu::Format f) {
    return *d.device->create_texture_2d(gpu_test::desc(w, h, f));
  }
  gpu::Ref<gpu::Texture2D> solid(const D3dDevice& d, uint32_t w, uint32_t h, uint8_t r, uint8_t g,
                                 uint8_t b) {
    return gpu_test::texture_with(*d.device, gpu_test::desc(w, h, gpu::Format::B8G8R8A8Unorm),
                                  gpu_test::solid_bgra(w, h, r, g, b));
  }
};

TEST_F(DeviceTest, CreatesAProtectedHardwareDeviceWithEveryInterface) {
  test::LogCapture log;
  auto d = create_d3d_device();
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_TRUE(d->device && d->context && d->direct3d_device && d->video_device && d->video_context);
  EXPECT_EQ(d->device->feature_level(), 0xB000u);
  EXPECT_EQ(d->device->creation_flags(), 0x820u);
  EXPECT_EQ(d->device->immediate_context(), d->context);
  EXPECT_EQ(d->direct3d_device->device(), d->device);
  EXPECT_TRUE((*d->context->query_multithread())->get_multithread_protected());
  EXPECT_TRUE(log.matching("Multithread").empty());
}

TEST_F(DeviceTest, MissingMultithreadInterfaceWarnsOnceAndStillCreates) {
  for (FaultKind kind : {FaultKind::Fail, FaultKind::Empty}) {
    sim::FaultPlan::global().reset();
    fault("ID3D11DeviceContext::QueryInterface(ID3D11Multithread)", kind);
    test::LogCapture log;
    auto d = create_d3d_device();
    ASSERT_TRUE(d);
    auto lines = log.matching("ID3D11Multithread");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message,
              "[NativeCapture] ID3D11Multithread unavailable — MF encoders may misbehave on AMD");
    EXPECT_EQ(lines[0].level, core::log::Level::Warn);
    EXPECT_EQ(lines[0].target, "app_lib::capture::platform::device");
    sim::FaultPlan::global().reset();
    EXPECT_FALSE((*d->context->query_multithread())->get_multithread_protected());
  }
}

TEST_F(DeviceTest, EveryCreationFailureIsReturnedAndLeavesNothingBehind) {
  struct Case {
    const char* call;
    FaultKind kind;
    uint32_t code;
    const char* text;
  } cases[] = {
      {"D3D11CreateDevice", FaultKind::Fail, 0x887A0004,
       "The specified device interface or feature level is not supported on this system. (0x887A0004)"},
      {"D3D11CreateDevice", FaultKind::Empty, 0, "D3D11CreateDevice returned no device (0xFFFFFFFF)"},
      {"D3D11CreateDevice:context", FaultKind::Empty, 0, "D3D11CreateDevice returned no context (0xFFFFFFFF)"},
      {"ID3D11Device::QueryInterface(IDXGIDevice)", FaultKind::Fail, 0x80004002,
       "No such interface supported (0x80004002)"},
      {"ID3D11Device::QueryInterface(IDXGIDevice)", FaultKind::Empty, 0, "Invalid pointer (0x80004003)"},
      {"CreateDirect3D11DeviceFromDXGIDevice", FaultKind::Fail, 0x8007000E,
       "Not enough memory resources are available to complete this operation. (0x8007000E)"},
      {"CreateDirect3D11DeviceFromDXGIDevice", FaultKind::Empty, 0, "HRESULT(0x80004003)"},
      {"IInspectable::QueryInterface(IDirect3DDevice)", FaultKind::Fail, 0x80004002,
       "No such interface supported (0x80004002)"},
      {"IInspectable::QueryInterface(IDirect3DDevice)", FaultKind::Empty, 0, "Invalid pointer (0x80004003)"},
      {"ID3D11Device::QueryInterface(ID3D11VideoDevice)", FaultKind::Fail, 0x80004002,
       "No such interface supported (0x80004002)"},
      {"ID3D11Device::QueryInterface(ID3D11VideoDevice)", FaultKind::Empty, 0, "Invalid pointer (0x80004003)"},
      {"ID3D11DeviceContext::QueryInterface(ID3D11VideoContext)", FaultKind::Fail, 0x80004005,
       "Unspecified error (0x80004005)"},
      {"ID3D11DeviceContext::QueryInterface(ID3D11VideoContext)", FaultKind::Empty, 0,
       "Invalid pointer (0x80004003)"},
  };
  const int64_t devices = gpu::live(gpu::Kind::Device), wrappers = gpu::live(gpu::Kind::Direct3DDevice);
  for (const auto& c : cases) {
    sim::FaultPlan::global().reset();
    fault(c.call, c.kind, c.code);
    auto d = create_d3d_device();
    ASSERT_FALSE(d) << c.call;
    EXPECT_EQ(d.error().text(), c.text) << c.call;
    EXPECT_EQ(gpu::live(gpu::Kind::Device), devices) << c.call;
    EXPECT_EQ(gpu::live(gpu::Kind::Direct3DDevice), wrappers) << c.call;
  }
}

TEST_F(DeviceTest, HardwareWithoutVideoSupportFailsCreation) {
  auto p = gpu::default_adapter();
  p.video = false;
  gpu::set_default_adapter(p);
  auto d = create_d3d_device();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().hresult, 0x887A0004u);
}

TEST_F(DeviceTest, CopyTextureCopiesAndReportsQueryFailuresSourceFirst) {
  auto d = *create_d3d_device();
  auto src = solid(d, 16, 8, 10, 20, 30);
  auto dst = *create_copy_texture(d.device, 16, 8);
  ASSERT_TRUE(copy_texture(d.context, src, dst));
  EXPECT_EQ(gpu::download_packed(*dst), gpu::download_packed(*src));

  const std::string query = "ID3D11Texture2D::QueryInterface(ID3D11Resource)";
  sim::FaultPlan::global().reset();
  sim::FaultPlan::global().add({.call = query, .kind = FaultKind::Fail, .code = 0x80004002, .nth = 1});
  auto failed = copy_texture(d.context, src, dst);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().hresult, 0x80004002u);
  EXPECT_EQ(sim::FaultPlan::global().calls(query), 1u) << "the destination is not asked after";
  sim::FaultPlan::global().reset();
  sim::FaultPlan::global().add({.call = query, .kind = FaultKind::Empty, .nth = 2});
  auto empty = copy_texture(d.context, src, dst);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "Invalid pointer (0x80004003)");
}

TEST_F(DeviceTest, CopyTextureDescriptionAndFailures) {
  auto d = *create_d3d_device();
  auto t = create_copy_texture(d.device, 1280, 720);
  ASSERT_TRUE(t);
  const auto& desc = (*t)->desc();
  EXPECT_EQ(desc.format, gpu::Format::B8G8R8A8Unorm);
  EXPECT_EQ(desc.bind_flags, 0x28u);
  EXPECT_EQ(desc.usage, gpu::Usage::Default);
  EXPECT_EQ(desc.cpu_access_flags, 0u);
  EXPECT_EQ(desc.mip_levels, 1u);
  EXPECT_EQ((*t)->desc().width, 1280u);

  auto zero = create_copy_texture(d.device, 0, 720);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), "The parameter is incorrect. (0x80070057)");
  fault("ID3D11Device::CreateTexture2D", FaultKind::Empty);
  auto none = create_copy_texture(d.device, 64, 64);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "create_copy_texture: CreateTexture2D returned no texture (0xFFFFFFFF)");
}

TEST_F(DeviceTest, ConverterIsBuiltForItsSizesAndDepth) {
  auto d = *create_d3d_device();
  for (bool ten_bit : {false, true}) {
    auto c = GpuConverter::create(d, 1920, 1080, 1280, 720, 60, ten_bit);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->output_format, ten_bit ? 104u : 103u);
    const auto& out = c->output_texture->desc();
    EXPECT_EQ(out.width, 1280u);
    EXPECT_EQ(out.height, 720u);
    EXPECT_EQ(out.bind_flags, gpu::bind::kRenderTarget);
    EXPECT_EQ(c->processor->output_color_space().bits, 20u);
    EXPECT_EQ(c->processor->stream_color_space_sets(), 0u) << "the input side waits for a source";
    EXPECT_EQ(c->input_color_state, InputColorState::NotSet);
    EXPECT_TRUE(c->input_views.empty());
    EXPECT_TRUE(c->output_views.empty());
    const auto& cd = c->enumerator->content_desc();
    EXPECT_EQ(cd.input_width, 1920u);
    EXPECT_EQ(cd.output_height, 720u);
    EXPECT_EQ(cd.input_frame_rate.numerator, 60u);
    EXPECT_EQ(cd.output_frame_rate.denominator, 1u);
  }
}

TEST_F(DeviceTest, TenBitNeedsP010OutputAndEightBitAsksNothing) {
  auto p = gpu::default_adapter();
  p.p010_output = false;
  gpu::set_default_adapter(p);
  auto d = *create_d3d_device();
  auto ten = GpuConverter::create(d, 640, 360, 640, 360, 30, true);
  ASSERT_FALSE(ten);
  EXPECT_EQ(ten.error().text(), "VideoProcessor cannot output P010 (0xFFFFFFFF)");
  const std::string check = "ID3D11VideoProcessorEnumerator::CheckVideoProcessorFormat";
  const uint64_t checks = sim::FaultPlan::global().calls(check);
  EXPECT_TRUE(GpuConverter::create(d, 640, 360, 640, 360, 30, false));
  EXPECT_EQ(sim::FaultPlan::global().calls(check), checks);
  fault(check, FaultKind::Fail, 0x80070057);
  gpu::clear_default_adapter();
  auto failed = GpuConverter::create(d, 640, 360, 640, 360, 30, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().hresult, 0x80070057u);
}

TEST_F(DeviceTest, ConverterCreationFailuresReleaseWhatWasBuilt) {
  struct Case {
    const char* call;
    FaultKind kind;
    uint32_t nth;
    const char* text;
  } cases[] = {
      {"ID3D11VideoDevice::CreateVideoProcessorEnumerator", FaultKind::Fail, 0, "Unspecified error (0x80004005)"},
      {"ID3D11VideoDevice::CreateVideoProcessorEnumerator", FaultKind::Empty, 0, "HRESULT(0x80004003)"},
      {"ID3D11VideoDevice::CreateVideoProcessor", FaultKind::Fail, 0, "Unspecified error (0x80004005)"},
      {"ID3D11VideoDevice::CreateVideoProcessor", FaultKind::Empty, 0, "HRESULT(0x80004003)"},
      {"ID3D11Device::CreateTexture2D", FaultKind::Fail, 0, "Unspecified error (0x80004005)"},
      {"ID3D11Device::CreateTexture2D", FaultKind::Empty, 0, "CreateTexture2D returned no NV12 texture (0xFFFFFFFF)"},
      {"ID3D11Texture2D::QueryInterface(ID3D11Resource)", FaultKind::Empty, 0, "Invalid pointer (0x80004003)"},
      {"ID3D11VideoDevice::CreateVideoProcessorOutputView", FaultKind::Fail, 0, "Unspecified error (0x80004005)"},
      {"ID3D11VideoDevice::CreateVideoProcessorOutputView", FaultKind::Empty, 0,
       "CreateVideoProcessorOutputView returned None (0xFFFFFFFF)"},
  };
  auto d = *create_d3d_device();
  const int64_t textures = gpu::live(gpu::Kind::Texture), enumerators = gpu::live(gpu::Kind::Enumerator),
                processors = gpu::live(gpu::Kind::Processor);
  for (const auto& c : cases) {
    sim::FaultPlan::global().reset();
    fault(c.call, c.kind);
    auto conv = GpuConverter::create(d, 320, 180, 160, 90, 30, false);
    ASSERT_FALSE(conv) << c.call;
    EXPECT_EQ(conv.error().text(), c.text) << c.call;
    EXPECT_EQ(gpu::live(gpu::Kind::Texture), textures) << c.call;
    EXPECT_EQ(gpu::live(gpu::Kind::Enumerator), enumerators) << c.call;
    EXPECT_EQ(gpu::live(gpu::Kind::Processor), processors) << c.call;
  }
  // The same text when a P010 texture is missing.
  sim::FaultPlan::global().reset();
  fault("ID3D11Device::CreateTexture2D", FaultKind::Empty);
  EXPECT_EQ(GpuConverter::create(d, 320, 180, 160, 90, 30, true).error().text(),
            "CreateTexture2D returned no NV12 texture (0xFFFFFFFF)");
}

TEST_F(DeviceTest, WrongSourceSizeFailsThatConversionOnlyAndTouchesNothing) {
  auto d = *create_d3d_device();
  auto c = *GpuConverter::create(d, 64, 36, 32, 18, 30, false);
  for (auto [w, h] : {std::pair{63u, 36u}, std::pair{64u, 37u}}) {
    auto wrong = solid(d, w, h, 1, 2, 3);
    auto r = c.convert(wrong);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), fmt::format("source is {}x{}, converter expects 64x36 (0xFFFFFFFF)", w, h));
  }
  EXPECT_TRUE(c.input_views.empty());
  EXPECT_EQ(c.processor->stream_color_space_sets(), 0u);
  EXPECT_EQ(c.input_color_state, InputColorState::NotSet);
  EXPECT_EQ(converter_size_error("target", 1, 2, 3, 4).text(),
            "target is 1x2, converter expects 3x4 (0xFFFFFFFF)");
  // Still usable.
  EXPECT_TRUE(c.convert(solid(d, 64, 36, 1, 2, 3)));
}

TEST_F(DeviceTest, StreamColourSpaceIsSetOnEveryChangeOfKindOnly) {
  auto d = *create_d3d_device();
  auto c = *GpuConverter::create(d, 64, 36, 64, 36, 30, false);
  auto bgra1 = solid(d, 64, 36, 1, 2, 3), bgra2 = solid(d, 64, 36, 4, 5, 6);
  auto nv12 = texture(d, 64, 36, gpu::Format::NV12), p010 = texture(d, 64, 36, gpu::Format::P010);
  struct Step {
    gpu::Ref<gpu::Texture2D> tex;
    uint64_t sets;
    uint32_t cs;
    InputColorState state;
  } steps[] = {
      {bgra1, 1, 36, InputColorState::Rgb}, {bgra2, 1, 36, InputColorState::Rgb},
      {nv12, 2, 20, InputColorState::Yuv},  {p010, 2, 20, InputColorState::Yuv},
      {bgra1, 3, 36, InputColorState::Rgb}, {nv12, 4, 20, InputColorState::Yuv},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    ASSERT_TRUE(c.input_view(steps[i].tex)) << i;
    EXPECT_EQ(c.processor->stream_color_space_sets(), steps[i].sets) << i;
    EXPECT_EQ(c.processor->stream_color_space(0).bits, steps[i].cs) << i;
    EXPECT_EQ(c.input_color_state, steps[i].state) << i;
  }
}

TEST_F(DeviceTest, InputViewCacheHoldsTwelveAndEmptiesOnTheThirteenth) {
  auto d = *create_d3d_device();
  auto c = *GpuConverter::create(d, 32, 18, 32, 18, 30, false);
  std::vector<gpu::Ref<gpu::Texture2D>> textures;
  for (int i = 0; i < 13; ++i) textures.push_back(solid(d, 32, 18, uint8_t(i), 0, 0));
  auto first = *c.input_view(textures[0]);
  EXPECT_EQ(*c.input_view(textures[0]), first) << "a repeated texture reuses its view";
  for (int i = 1; i < 12; ++i) ASSERT_TRUE(c.input_view(textures[i]));
  EXPECT_EQ(c.input_views.size(), 12u);
  const int64_t views = gpu::live(gpu::Kind::InputView);
  first.reset();
  ASSERT_TRUE(c.input_view(textures[12]));
  ASSERT_EQ(c.input_views.size(), 1u);
  EXPECT_EQ(c.input_views[0].first, textures[12]);
  EXPECT_EQ(gpu::live(gpu::Kind::InputView), views - 11) << "the twelve old views are released";
  EXPECT_NE(*c.input_view(textures[0]), nullptr);
  EXPECT_EQ(c.input_views.size(), 2u);
}

TEST_F(DeviceTest, InputViewFailures) {
  auto d = *create_d3d_device();
  auto c = *GpuConverter::create(d, 32, 18, 32, 18, 30, false);
  auto t = solid(d, 32, 18, 0, 0, 0);
  fault("ID3D11VideoDevice::CreateVideoProcessorInputView", FaultKind::Empty);
  auto none = c.input_view(t);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "VPIV returned None (0xFFFFFFFF)");
  sim::FaultPlan::global().reset();
  fault("ID3D11VideoDevice::CreateVideoProcessorInputView", FaultKind::Fail, 0x80070057);
  EXPECT_EQ(c.convert(t).error().hresult, 0x80070057u);
  EXPECT_TRUE(c.input_views.empty());
  sim::FaultPlan::global().reset();
  fault("ID3D11VideoContext::VideoProcessorBlt", FaultKind::Fail, 0x887A0005);
  EXPECT_EQ(c.convert(t).error().hresult, 0x887A0005u);
}

TEST_F(DeviceTest, ConvertWritesBt709StudioPixelsScaledToTheOutput) {
  auto d = *create_d3d_device();
  auto c = *GpuConverter::create(d, 64, 36, 32, 18, 60, false);
  auto out = c.convert(solid(d, 64, 36, 255, 0, 0));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, c.output_texture);
  auto px = gpu::download_packed(**out);
  const size_t luma = 32 * 18;
  EXPECT_EQ(px[5 * 32 + 7], 63);
  EXPECT_EQ(px[luma + 2 * 32 + 4], 102);
  EXPECT_EQ(px[luma + 2 * 32 + 5], 240);

  auto ten = *GpuConverter::create(d, 64, 36, 64, 36, 60, true);
  auto white = *ten.convert(solid(d, 64, 36, 255, 255, 255));
  auto words = gpu::download_packed(*white);
  EXPECT_EQ(reinterpret_cast<const uint16_t*>(words.data())[100], 940 << 6);

  // NV12 input (the converter's own output) goes through as studio-range BT.709 unchanged.
  auto again = *GpuConverter::create(d, 32, 18, 32, 18, 60, false);
  auto copy = *again.convert(c.output_texture);
  EXPECT_EQ(gpu::download_packed(*copy), px);
  EXPECT_EQ(gpu::misuse_count(), 0u);
}

}  // namespace
}  // namespace vedur::capture::platform
