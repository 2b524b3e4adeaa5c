// The video processor against libswscale on smooth pictures: the same conversion (BT.709,
// studio-range output, chroma at the centre of each 2x2 block, bilinear scaling) must agree
// within 40 dB PSNR on luma and on chroma, with and without scaling, for NV12 and P010.

#include <gtest/gtest.h>

#include <cmath>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "support/gpu.h"

using namespace gpu_test;

namespace {

// Gradients and slow waves in every channel.
std::vector<uint8_t> smooth_bgra(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const double fx = double(x) / w, fy = double(y) / h;
      uint8_t* p = &px[(size_t(y) * w + x) * 4];
      p[0] = uint8_t(std::lround(128 + 100 * std::sin(3.0 * fx + 1.0 * fy)));
      p[1] = uint8_t(std::lround(30 + 190 * fy));
      p[2] = uint8_t(std::lround(128 + 110 * std::cos(2.0 * fx - 2.5 * fy)));
      p[3] = 255;
    }
  }
  return px;
}

// An NV12 picture of smooth luma and chroma.
std::vector<uint8_t> smooth_nv12(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(size_t(w) * h * 3 / 2);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      px[size_t(y) * w + x] = uint8_t(std::lround(126 + 100 * std::sin(4.0 * x / w + 2.0 * y / h)));
  for (uint32_t y = 0; y < h / 2; ++y)
    for (uint32_t x = 0; x < w / 2; ++x) {
      uint8_t* c = &px[size_t(w) * h + size_t(y) * w + 2 * x];
      c[0] = uint8_t(std::lround(128 + 90 * std::cos(3.0 * x / (w / 2) - 1.0 * y / (h / 2))));
      c[1] = uint8_t(std::lround(128 + 80 * std::sin(2.0 * y / (h / 2) + 1.0 * x / (w / 2))));
    }
  return px;
}

// libswscale's result as planes of codes.
Planes swscale(AVPixelFormat src_fmt, uint32_t sw, uint32_t sh, const std::vector<uint8_t>& src,
               AVPixelFormat dst_fmt, uint32_t dw, uint32_t dh) {
  SwsContext* ctx = sws_alloc_context();
  av_opt_set_int(ctx, "srcw", sw, 0);
  av_opt_set_int(ctx, "srch", sh, 0);
  av_opt_set_int(ctx, "src_format", src_fmt, 0);
  av_opt_set_int(ctx, "dstw", dw, 0);
  av_opt_set_int(ctx, "dsth", dh, 0);
  av_opt_set_int(ctx, "dst_format", dst_fmt, 0);
  av_opt_set_int(ctx, "sws_flags", SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, 0);
  av_opt_set_int(ctx, "src_h_chr_pos", 128, 0);
  av_opt_set_int(ctx, "src_v_chr_pos", 128, 0);
  av_opt_set_int(ctx, "dst_h_chr_pos", 128, 0);
  av_opt_set_int(ctx, "dst_v_chr_pos", 128, 0);
  EXPECT_GE(sws_init_context(ctx, nullptr, nullptr), 0);
  const bool rgb_src = src_fmt == AV_PIX_FMT_BGRA;
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(ctx, bt709, rgb_src ? 1 : 0, bt709, 0, 0, 1 << 16, 1 << 16);
  const int dbps = dst_fmt == AV_PIX_FMT_P010LE ? 2 : 1;
  std::vector<uint8_t> y(size_t(dw) * dh * dbps), uv(size_t(dw) * (dh / 2) * dbps);
  const uint8_t* sp[2] = {src.data(), rgb_src ? nullptr : src.data() + size_t(sw) * sh};
  const int ss[2] = {int(rgb_src ? sw * 4 : sw), rgb_src ? 0 : int(sw)};
  uint8_t* dp[2] = {y.data(), uv.data()};
  const int ds[2] = {int(dw * dbps), int(dw * dbps)};
  sws_scale(ctx, sp, ss, 0, int(sh), dp, ds);
  sws_freeContext(ctx);
  Planes p;
  p.width = dw;
  p.height = dh;
  p.y.resize(size_t(dw) * dh);
  p.uv.resize(size_t(dw) * (dh / 2));
  for (size_t i = 0; i < p.y.size(); ++i)
    p.y[i] = dbps == 2 ? reinterpret_cast<uint16_t*>(y.data())[i] >> 6 : y[i];
  for (size_t i = 0; i < p.uv.size(); ++i)
    p.uv[i] = dbps == 2 ? reinterpret_cast<uint16_t*>(uv.data())[i] >> 6 : uv[i];
  return p;
}

double psnr(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, double peak) {
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  if (se == 0) return 99;
  return 10 * std::log10(peak * peak / (se / double(a.size())));
}

struct ScaleCase {
  const char* name;
  gpu::Format in;
  uint32_t in_w, in_h;
  gpu::Format out;
  uint32_t out_w, out_h;
};

class AgainstSwscale : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(AgainstSwscale, LumaAndChromaAgreeAbove40dB) {
  const ScaleCase& c = GetParam();
  const bool rgb = c.in == gpu::Format::B8G8R8A8Unorm;
  const auto src = rgb ? smooth_bgra(c.in_w, c.in_h) : smooth_nv12(c.in_w, c.in_h);
  Converter conv(c.in_w, c.in_h, c.out_w, c.out_h, c.out, rgb ? 36 : 20, 20);
  Planes ours = conv.run(c.in, c.in_w, c.in_h, src);
  const AVPixelFormat out_fmt = c.out == gpu::Format::P010 ? AV_PIX_FMT_P010LE : AV_PIX_FMT_NV12;
  ASSERT_TRUE(sws_isSupportedOutput(out_fmt));
  Planes ref = swscale(rgb ? AV_PIX_FMT_BGRA : AV_PIX_FMT_NV12, c.in_w, c.in_h, src, out_fmt,
                       c.out_w, c.out_h);
  const double peak = c.out == gpu::Format::P010 ? 1023 : 255;
  const double py = psnr(ours.y, ref.y, peak), puv = psnr(ours.uv, ref.uv, peak);
  EXPECT_GE(py, 40.0);
  EXPECT_GE(puv, 40.0);
  RecordProperty("psnr_y", std::to_string(py));
  RecordProperty("psnr_uv", std::to_string(puv));
}

INSTANTIATE_TEST_SUITE_P(
    Conversions, AgainstSwscale,
    ::testing::Values(
        ScaleCase{"BgraNv12SameSize", gpu::Format::B8G8R8A8Unorm, 320, 180, gpu::Format::NV12, 320, 180},
        ScaleCase{"BgraP010SameSize", gpu::Format::B8G8R8A8Unorm, 320, 180, gpu::Format::P010, 320, 180},
        ScaleCase{"BgraNv12Reduce", gpu::Format::B8G8R8A8Unorm, 480, 270, gpu::Format::NV12, 320, 180},
        ScaleCase{"BgraP010ReduceByFour", gpu::Format::B8G8R8A8Unorm, 640, 360, gpu::Format::P010, 160, 90},
        ScaleCase{"BgraNv12Enlarge", gpu::Format::B8G8R8A8Unorm, 160, 90, gpu::Format::NV12, 320, 180},
        ScaleCase{"BgraOddSizeNv12", gpu::Format::B8G8R8A8Unorm, 321, 181, gpu::Format::NV12, 320, 180},
        ScaleCase{"Nv12Nv12Reduce", gpu::Format::NV12, 320, 180, gpu::Format::NV12, 160, 90},
        ScaleCase{"Nv12P010Enlarge", gpu::Format::NV12, 160, 90, gpu::Format::P010, 256, 144}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
