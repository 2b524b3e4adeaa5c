// Device creation, texture rules, copies, mapping and multithread protection of the GPU
// stand-in: what the platform accepts works on real memory, what it refuses is refused.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/gpu.h"
#include "os/sim/world.h"
#include "support/quiet.h"
#include "support/wait.h"

using namespace gpu_test;
namespace sim = vedur::os::sim;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kOk = 0;

struct CreateCase {
  const char* name;
  gpu::DriverType driver;
  uint32_t flags;
  std::vector<uint32_t> levels;
  uint32_t sdk;
  uint32_t expect;  // 0: created
};

TEST(DeviceCreation, RefusesWhatThePlatformRefuses) {
  const uint32_t bv = gpu::create_flag::kBgraSupport | gpu::create_flag::kVideoSupport;
  const CreateCase cases[] = {
      {"hardware 11_0", gpu::DriverType::Hardware, bv, {0xB000}, 7, kOk},
      {"wrong SDK version", gpu::DriverType::Hardware, bv, {0xB000}, 6, gpu::hr::kInvalidArg},
      {"debug layer missing", gpu::DriverType::Hardware, bv | gpu::create_flag::kDebug, {0xB000}, 7,
       gpu::hr::kSdkComponentMissing},
      {"unknown driver without adapter", gpu::DriverType::Unknown, bv, {0xB000}, 7, gpu::hr::kInvalidArg},
      {"software rasteriser", gpu::DriverType::Warp, bv, {0xB000}, 7, gpu::hr::kUnsupported},
      {"unknown flag", gpu::DriverType::Hardware, 0x40000000, {0xB000}, 7, gpu::hr::kInvalidArg},
      {"bogus level", gpu::DriverType::Hardware, bv, {0x1234}, 7, gpu::hr::kInvalidArg},
  };
  for (const auto& c : cases) {
    auto r = gpu::create_device(nullptr, c.driver, c.flags, c.levels, c.sdk);
    if (c.expect == kOk) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_TRUE(r->device && r->context) << c.name;
      EXPECT_EQ(r->feature_level, 0xB000u);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().hresult, c.expect) << c.name;
    }
  }
}

TEST(DeviceCreation, AdapterProfileDecidesLevelsVideoAndDescription) {
  gpu::AdapterProfile p;
  p.description = u"  Test Adapter 7  ";
  p.vendor_id = 0x1002;
  p.max_feature_level = 0xA100;
  p.video = false;
  gpu::set_default_adapter(p);
  const uint32_t l11 = 0xB000;
  auto too_high = gpu::create_device(nullptr, gpu::DriverType::Hardware, 0, {&l11, 1}, 7);
  ASSERT_FALSE(too_high);
  EXPECT_EQ(too_high.error().hresult, gpu::hr::kUnsupported);
  auto no_video = gpu::create_device(nullptr, gpu::DriverType::Hardware,
                                     gpu::create_flag::kVideoSupport, {}, 7);
  ASSERT_FALSE(no_video);
  auto plain = gpu::create_device(nullptr, gpu::DriverType::Hardware, 0, {}, 7);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->feature_level, 0xA100u);
  EXPECT_EQ(plain->device->query_video_device().error().hresult, gpu::hr::kNoInterface);
  auto adapter = *(*plain->device->query_dxgi_device())->get_adapter();
  auto d = *adapter->get_desc();
  EXPECT_EQ(d.vendor_id, 0x1002u);
  EXPECT_EQ(d.description, u"  Test Adapter 7  ");
  gpu::clear_default_adapter();
}

TEST(DeviceCreation, TheWorldsGpuSectionDescribesTheDefaultAdapter) {
  auto& world = vedur::os::sim::World::global();
  const auto saved = world.snapshot();
  auto desktop = saved;
  desktop.gpu.description = "Scenario GPU";
  desktop.gpu.vendor_id = 0x8086;
  desktop.gpu.driver_version = (uint64_t(1) << 48) | (uint64_t(2) << 32) | (3u << 16) | 4u;
  desktop.sections["gpu"] = R"({"p010Output": false})";
  world.load(desktop);
  auto p = gpu::default_adapter();
  EXPECT_EQ(p.description, u"Scenario GPU");
  EXPECT_EQ(p.vendor_id, 0x8086u);
  EXPECT_EQ(p.umd_version, (uint64_t(1) << 48) | (uint64_t(2) << 32) | (3u << 16) | 4u);
  EXPECT_FALSE(p.p010_output);
  EXPECT_TRUE(p.video);
  desktop.gpu.driver_version = std::nullopt;
  world.load(desktop);
  auto dev = make_device();
  auto adapter = *(*dev.device->query_dxgi_device())->get_adapter();
  EXPECT_EQ(adapter->check_interface_support_umd_version().error().hresult, gpu::hr::kUnsupported);
  world.load(saved);
}

TEST(DeviceCreation, FaultPlanFailsOrEmptiesTheCall) {
  FaultPlanGuard guard;
  auto& plan = sim::FaultPlan::global();
  plan.add({.call = "D3D11CreateDevice", .kind = sim::FaultKind::Fail, .code = 0x887A0004, .nth = 1});
  plan.add({.call = "D3D11CreateDevice", .kind = sim::FaultKind::Empty, .nth = 2});
  plan.add({.call = "D3D11CreateDevice:context", .kind = sim::FaultKind::Empty, .nth = 3});
  const uint32_t l = 0xB000;
  auto first = gpu::create_device(nullptr, gpu::DriverType::Hardware, 0, {&l, 1}, 7);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(),
            "The specified device interface or feature level is not supported on this system. "
            "(0x887A0004)");
  auto second = gpu::create_device(nullptr, gpu::DriverType::Hardware, 0, {&l, 1}, 7);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->device);
  EXPECT_FALSE(second->context);
  auto third = gpu::create_device(nullptr, gpu::DriverType::Hardware, 0, {&l, 1}, 7);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->device);
  EXPECT_FALSE(third->context);
}

struct TextureCase {
  const char* name;
  gpu::TextureDesc desc;
  bool with_data;
  uint32_t expect;
};

TEST(Textures, CreationRules) {
  auto dev = make_device();
  using gpu::Format;
  using gpu::Usage;
  namespace b = gpu::bind;
  namespace c = gpu::cpu_access;
  const TextureCase cases[] = {
      {"bgra render target", desc(1920, 1080, Format::B8G8R8A8Unorm, 0x28), false, kOk},
      {"nv12 render target", desc(1280, 720, Format::NV12, b::kRenderTarget), false, kOk},
      {"p010 render target", desc(64, 32, Format::P010, b::kRenderTarget), false, kOk},
      {"staging read", desc(16, 16, Format::B8G8R8A8Unorm, 0, Usage::Staging, c::kRead), false, kOk},
      {"dynamic write", desc(16, 16, Format::B8G8R8A8Unorm, b::kShaderResource, Usage::Dynamic, c::kWrite), false, kOk},
      {"immutable with data", desc(4, 4, Format::B8G8R8A8Unorm, b::kShaderResource, Usage::Immutable), true, kOk},
      {"zero width", desc(0, 16, Format::B8G8R8A8Unorm), false, gpu::hr::kInvalidArg},
      {"too tall", desc(16, 16385, Format::B8G8R8A8Unorm), false, gpu::hr::kInvalidArg},
      {"odd nv12", desc(1279, 720, Format::NV12, b::kRenderTarget), false, gpu::hr::kInvalidArg},
      {"odd p010 height", desc(64, 33, Format::P010, b::kRenderTarget), false, gpu::hr::kInvalidArg},
      {"unknown format", desc(16, 16, Format(2)), false, gpu::hr::kInvalidArg},
      {"default with cpu access", desc(16, 16, Format::B8G8R8A8Unorm, 0x28, Usage::Default, c::kRead), false, gpu::hr::kInvalidArg},
      {"staging with binds", desc(16, 16, Format::B8G8R8A8Unorm, b::kShaderResource, Usage::Staging, c::kRead), false, gpu::hr::kInvalidArg},
      {"staging without access", desc(16, 16, Format::B8G8R8A8Unorm, 0, Usage::Staging, 0), false, gpu::hr::kInvalidArg},
      {"dynamic render target", desc(16, 16, Format::B8G8R8A8Unorm, b::kRenderTarget, Usage::Dynamic, c::kWrite), false, gpu::hr::kInvalidArg},
      {"immutable without data", desc(4, 4, Format::B8G8R8A8Unorm, b::kShaderResource, Usage::Immutable), false, gpu::hr::kInvalidArg},
      {"vertex buffer bind", desc(16, 16, Format::B8G8R8A8Unorm, b::kVertexBuffer), false, gpu::hr::kInvalidArg},
  };
  std::vector<uint8_t> data(4 * 4 * 4, 7);
  for (auto tc : cases) {
    gpu::InitialData init{data.data(), 16};
    auto r = dev.device->create_texture_2d(tc.desc, tc.with_data ? &init : nullptr);
    if (tc.expect == kOk) {
      ASSERT_TRUE(r && *r) << tc.name;
      EXPECT_EQ((*r)->desc().width, tc.desc.width) << tc.name;
    } else {
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(r.error().hresult, tc.expect) << tc.name;
    }
  }
  gpu::TextureDesc mips = desc(16, 16, Format::B8G8R8A8Unorm);
  mips.mip_levels = 0;
  EXPECT_FALSE(dev.device->create_texture_2d(mips));
}

TEST(Textures, LayoutHasAlignedRowsAndTheChromaPlaneAfterTheLuma) {
  auto dev = make_device();
  auto nv12 = *dev.device->create_texture_2d(desc(100, 50, gpu::Format::NV12, gpu::bind::kRenderTarget));
  EXPECT_EQ(nv12->pitch(), 256u);
  EXPECT_EQ(nv12->rows(), 75u);
  auto p010 = *dev.device->create_texture_2d(desc(200, 2, gpu::Format::P010, gpu::bind::kRenderTarget));
  EXPECT_EQ(p010->pitch(), 512u);
  auto bgra = *dev.device->create_texture_2d(desc(64, 1, gpu::Format::B8G8R8A8Unorm));
  EXPECT_EQ(bgra->pitch(), 256u);
  // Initial data honours the caller's pitch.
  std::vector<uint8_t> rows(2 * 300, 0);
  for (int i = 0; i < 256; ++i) rows[300 + i] = uint8_t(i);
  gpu::InitialData init{rows.data(), 300};
  auto t = *dev.device->create_texture_2d(desc(64, 2, gpu::Format::B8G8R8A8Unorm), &init);
  auto packed = gpu::download_packed(*t);
  EXPECT_EQ(packed[256 + 5], 5);
}

TEST(Copies, CopyResourceCopiesPixelsAndDropsMismatches) {
  auto dev = make_device();
  auto src = texture_with(*dev.device, desc(8, 4, gpu::Format::B8G8R8A8Unorm), solid_bgra(8, 4, 1, 2, 3));
  auto dst = *dev.device->create_texture_2d(desc(8, 4, gpu::Format::B8G8R8A8Unorm));
  const uint64_t misuse0 = gpu::misuse_count();
  dev.context->copy_resource(dst, src);
  EXPECT_EQ(gpu::download_packed(*dst), solid_bgra(8, 4, 1, 2, 3));
  EXPECT_EQ(gpu::misuse_count(), misuse0);

  auto other_size = *dev.device->create_texture_2d(desc(8, 6, gpu::Format::B8G8R8A8Unorm));
  auto other_format = *dev.device->create_texture_2d(desc(8, 4, gpu::Format::R8G8B8A8Unorm));
  auto other_device = *make_device().device->create_texture_2d(desc(8, 4, gpu::Format::B8G8R8A8Unorm));
  struct {
    gpu::Ref<gpu::Texture2D> dst;
    const char* name;
  } bad[] = {{other_size, "size"}, {other_format, "format"}, {other_device, "device"}, {src, "self"}};
  for (auto& b : bad) {
    const uint64_t before = gpu::misuse_count();
    dev.context->copy_resource(b.dst, src);
    EXPECT_EQ(gpu::misuse_count(), before + 1) << b.name;
  }
  EXPECT_EQ(gpu::download_packed(*other_size), std::vector<uint8_t>(8 * 6 * 4, 0)) << "dropped";
}

TEST(Copies, UpdateSubresourceWritesRowsAtTheCallersPitchAndDropsMisuse) {
  auto dev = make_device();
  auto t = *dev.device->create_texture_2d(desc(8, 4, gpu::Format::NV12));
  // Rows of 10 bytes (8 used), the chroma rows after the luma rows.
  std::vector<uint8_t> data(10 * 6);
  std::vector<uint8_t> want;
  for (size_t r = 0; r < 6; ++r) {
    for (size_t c = 0; c < 10; ++c) data[r * 10 + c] = uint8_t(r * 16 + c);
    for (size_t c = 0; c < 8; ++c) want.push_back(uint8_t(r * 16 + c));
  }
  const uint64_t misuse0 = gpu::misuse_count();
  dev.context->update_subresource(t, 0, nullptr, data.data(), 10, 0);
  EXPECT_EQ(gpu::download_packed(*t), want);
  EXPECT_EQ(gpu::misuse_count(), misuse0);
  auto fresh = *dev.device->create_texture_2d(desc(8, 4, gpu::Format::NV12));
  dev.context->update_subresource(fresh, 0, nullptr, data.data(), 4, 0);  // pitch below a row
  dev.context->update_subresource(fresh, 1, nullptr, data.data(), 10, 0);
  EXPECT_EQ(gpu::misuse_count(), misuse0 + 2);
  EXPECT_EQ(gpu::download_packed(*fresh), std::vector<uint8_t>(8 * 6, 0)) << "dropped";
}

TEST(Copies, SubresourceRegionCopiesABoxAndKeepsChromaBlocksWhole) {
  auto dev = make_device();
  std::vector<uint8_t> px(8 * 8 * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i);
  auto src = texture_with(*dev.device, desc(8, 8, gpu::Format::B8G8R8A8Unorm), px);
  auto dst = *dev.device->create_texture_2d(desc(4, 4, gpu::Format::B8G8R8A8Unorm));
  gpu::Box box{2, 3, 0, 5, 5, 1};
  dev.context->copy_subresource_region(dst, 0, 1, 1, 0, src, 0, &box);
  auto out = gpu::download_packed(*dst);
  EXPECT_EQ(out[(1 * 4 + 1) * 4], px[(3 * 8 + 2) * 4]);
  EXPECT_EQ(out[(2 * 4 + 3) * 4 + 2], px[(4 * 8 + 4) * 4 + 2]);
  EXPECT_EQ(out[0], 0);

  std::vector<uint8_t> nv(8 * 8 * 3 / 2);
  for (size_t i = 0; i < nv.size(); ++i) nv[i] = uint8_t(i + 1);
  auto nsrc = texture_with(*dev.device, desc(8, 8, gpu::Format::NV12, gpu::bind::kRenderTarget), nv);
  auto ndst = *dev.device->create_texture_2d(desc(4, 4, gpu::Format::NV12, gpu::bind::kRenderTarget));
  gpu::Box nbox{4, 2, 0, 8, 6, 1};
  dev.context->copy_subresource_region(ndst, 0, 0, 0, 0, nsrc, 0, &nbox);
  Planes p = planes_of(*ndst);
  EXPECT_EQ(p.Y(0, 0), nv[2 * 8 + 4]);
  EXPECT_EQ(p.U(1, 1), nv[64 + 2 * 8 + 6]) << "chroma row 2, pair 3 of the source";
  const uint64_t before = gpu::misuse_count();
  gpu::Box odd{1, 0, 0, 3, 2, 1};
  dev.context->copy_subresource_region(ndst, 0, 0, 0, 0, nsrc, 0, &odd);
  gpu::Box outside{0, 0, 0, 9, 2, 1};
  dev.context->copy_subresource_region(dst, 0, 0, 0, 0, src, 0, &outside);
  EXPECT_EQ(gpu::misuse_count(), before + 2);
}

TEST(Mapping, StagingReadbackAndTheMappingRules) {
  auto dev = make_device();
  auto src = texture_with(*dev.device, desc(4, 2, gpu::Format::B8G8R8A8Unorm), solid_bgra(4, 2, 9, 8, 7));
  auto staging = *dev.device->create_texture_2d(
      desc(4, 2, gpu::Format::B8G8R8A8Unorm, 0, gpu::Usage::Staging, gpu::cpu_access::kRead));
  dev.context->copy_resource(staging, src);
  auto m = dev.context->map(staging, 0, gpu::MapType::Read, 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->row_pitch, 256u);
  EXPECT_EQ(m->data[256 + 2], 9) << "second row, red";
  const uint64_t before = gpu::misuse_count();
  // Mapped again, copied into or converted from while mapped: refused.
  auto again = dev.context->map(staging, 0, gpu::MapType::Read, 0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().hresult, gpu::hr::kInvalidArg);
  dev.context->copy_resource(staging, src);
  EXPECT_EQ(gpu::misuse_count(), before + 2);
  dev.context->unmap(staging, 0);
  dev.context->unmap(staging, 0);
  EXPECT_EQ(gpu::misuse_count(), before + 3) << "unmapping what is not mapped";

  // Access types must match the texture.
  EXPECT_FALSE(dev.context->map(staging, 0, gpu::MapType::Write, 0));
  EXPECT_FALSE(dev.context->map(src, 0, gpu::MapType::Read, 0)) << "default usage has no CPU access";
  auto dynamic = *dev.device->create_texture_2d(desc(4, 4, gpu::Format::B8G8R8A8Unorm,
                                                     gpu::bind::kShaderResource, gpu::Usage::Dynamic,
                                                     gpu::cpu_access::kWrite));
  EXPECT_FALSE(dev.context->map(dynamic, 0, gpu::MapType::Write, 0));
  ASSERT_TRUE(dev.context->map(dynamic, 0, gpu::MapType::WriteDiscard, 0));
  dev.context->unmap(dynamic, 0);
}

TEST(Multithread, UnprotectedConcurrentUseIsMisuseAndProtectionSerialises) {
  FaultPlanGuard guard;
  auto& plan = sim::FaultPlan::global();
  for (bool protect : {false, true}) {
    plan.reset();
    auto dev = make_device();
    auto mt = *dev.context->query_multithread();
    EXPECT_FALSE(mt->set_multithread_protected(protect));
    auto staging = *dev.device->create_texture_2d(
        desc(4, 4, gpu::Format::B8G8R8A8Unorm, 0, gpu::Usage::Staging, gpu::cpu_access::kRead));
    auto a = *dev.device->create_texture_2d(desc(4, 4, gpu::Format::B8G8R8A8Unorm));
    auto b = *dev.device->create_texture_2d(desc(4, 4, gpu::Format::B8G8R8A8Unorm));
    // One thread stalls inside a context call; another uses the context meanwhile.
    plan.add({.call = "ID3D11DeviceContext::Map", .kind = sim::FaultKind::Hang});
    std::thread stalled([&] {
      auto m = dev.context->map(staging, 0, gpu::MapType::Read, 0);
      if (m) dev.context->unmap(staging, 0);
    });
    EXPECT_TRUE(vedur::test::eventually([&] { return plan.calls("ID3D11DeviceContext::Map") != 0; }));
    const uint64_t before = gpu::misuse_count();
    std::atomic<bool> copied{false};
    std::thread other([&] {
      dev.context->copy_resource(a, b);
      copied = true;
    });
    if (protect) {
      EXPECT_TRUE(vedur::test::settle());
      EXPECT_FALSE(copied.load()) << "the protected context waits for the stalled call";
    } else {
      EXPECT_TRUE(vedur::test::eventually([&] { return gpu::misuse_count() != before; }));
    }
    plan.clear();
    stalled.join();
    other.join();
    EXPECT_TRUE(copied.load());
    EXPECT_EQ(gpu::misuse_count(), before + (protect ? 0 : 1)) << "protected " << protect;
  }
}

TEST(LiveObjects, EverythingCreatedIsReleased) {
  const int64_t textures = gpu::live(gpu::Kind::Texture), bytes = gpu::live_texture_bytes();
  const int64_t devices = gpu::live(gpu::Kind::Device), views = gpu::live(gpu::Kind::InputView);
  {
    Converter conv(16, 16, 8, 8, gpu::Format::NV12, 36, 20);
    conv.run(gpu::Format::B8G8R8A8Unorm, 16, 16, solid_bgra(16, 16, 1, 2, 3));
    EXPECT_GT(gpu::live(gpu::Kind::Texture), textures);
    EXPECT_EQ(gpu::live(gpu::Kind::Device), devices + 1);
  }
  EXPECT_EQ(gpu::live(gpu::Kind::Texture), textures);
  EXPECT_EQ(gpu::live_texture_bytes(), bytes);
  EXPECT_EQ(gpu::live(gpu::Kind::Device), devices);
  EXPECT_EQ(gpu::live(gpu::Kind::InputView), views);
  EXPECT_EQ(gpu::live(gpu::Kind::Processor), 0);
}

TEST(DeviceRemoval, LostDeviceFailsCallsWithItsReason) {
  auto dev = make_device();
  dev.device->remove();
  auto t = dev.device->create_texture_2d(desc(4, 4, gpu::Format::B8G8R8A8Unorm));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().hresult, gpu::hr::kDeviceRemoved);
  EXPECT_EQ(dev.device->removed_reason(), gpu::hr::kDeviceRemoved);
}

}  // namespace
