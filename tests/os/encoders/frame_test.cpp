// Encoding straight from a texture of the GPU stand-in: the view reads the texture's memory at
// its pitch, and a picture written by the video processor comes back out of the decoder.

#include <gtest/gtest.h>

#include "os/encoders/soft/h264_core.h"
#include "os/encoders/pictures.h"
#include "support/gpu.h"

using namespace enc_test;

namespace {

TEST(FrameView, EncodesATextureInPlace) {
  auto dev = gpu_test::make_device();
  // 150 pixels wide, so the pitch is padded beyond the row.
  auto pic = moving_picture(150, 96, 3);
  std::vector<uint8_t> packed;
  for (uint32_t r = 0; r < 96; ++r) {
    packed.insert(packed.end(), pic.luma.begin() + r * pic.stride,
                  pic.luma.begin() + r * pic.stride + 150);
  }
  for (uint32_t r = 0; r < 48; ++r) {
    packed.insert(packed.end(), pic.chroma.begin() + r * pic.stride,
                  pic.chroma.begin() + r * pic.stride + 150);
  }
  auto tex = gpu_test::texture_with(*dev.device, gpu_test::desc(150, 96, gpu::Format::NV12), packed);
  ASSERT_GT(tex->pitch(), 150u);
  auto view = enc::frame_view_of(*tex);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->luma_stride, tex->pitch());

  enc::H264Config c;
  c.width = 150;
  c.height = 96;
  c.bitrate_bps = 800'000;
  auto core = enc::H264Core::create(c);
  ASSERT_TRUE(core) << core.error();
  auto unit = (*core)->encode(*view, 0, false);
  ASSERT_TRUE(unit) << unit.error();
  auto decoded = vedur_peers::decode_h264({unit->data});
  ASSERT_EQ(decoded.error, "");
  ASSERT_EQ(decoded.pictures.size(), 1u);
  EXPECT_GT(luma_psnr(decoded.pictures[0], pic), 32.0);

  // Formats an encoder does not take are refused.
  auto rgba = dev.device->create_texture_2d(gpu_test::desc(64, 64, gpu::Format::R8G8B8A8Unorm));
  ASSERT_TRUE(rgba);
  EXPECT_FALSE(enc::frame_view_of(**rgba));
}

}  // namespace
