#pragma once
// Fixtures for the software video core tests: a synthetic moving picture held as a texture
// would hold it (padded rows, garbage in the padding), the stream parsers the checks need
// (AV1 OBU headers, H.264 NAL unit types) and PSNR against decoded pictures.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "av1_deep_decoder.h"
#include "os/encoders/soft/frame.h"
#include "os/gpu/device.h"
#include "os/gpu/texture.h"
#include "video_decoders.h"

namespace enc_test {

namespace enc = vedur::os::encoders;
namespace gpu = vedur::os::gpu;

// A two-plane picture (NV12 or P010) with rows padded by 24 bytes of 0xEE.
struct Picture {
  gpu::Format format = gpu::Format::NV12;
  uint32_t width = 0, height = 0, stride = 0;
  std::vector<uint8_t> luma, chroma;
  // The sample values written, at full precision (8 or 10 bits), tightly packed.
  std::vector<uint16_t> y, u, v;

  enc::FrameView view() const {
    return {format, width, height, luma, stride, chroma, stride};
  }
};

// Frame `t` of a moving test picture: a diagonal gradient, a bright square moving right and
// down, and fine detail (a checker texture with noise-like variation) so rate control matters.
// 10-bit pictures use the full ten bits (values not multiples of four).
inline Picture moving_picture(uint32_t w, uint32_t h, int t, bool ten_bit = false,
                              bool detail = false) {
  Picture p;
  p.format = ten_bit ? gpu::Format::P010 : gpu::Format::NV12;
  p.width = w;
  p.height = h;
  const uint32_t bytes = ten_bit ? 2 : 1;
  p.stride = w * bytes + 24;
  p.luma.assign(size_t(p.stride) * h, 0xEE);
  p.chroma.assign(size_t(p.stride) * (h / 2), 0xEE);
  const int maxv = ten_bit ? 1023 : 255;
  const double scale = ten_bit ? 4.0 : 1.0;
  auto put = [&](std::vector<uint8_t>& plane, size_t offset, int value) {
    if (ten_bit) {
      const uint16_t word = uint16_t(value << 6);
      plane[offset] = uint8_t(word & 0xFF);
      plane[offset + 1] = uint8_t(word >> 8);
    } else {
      plane[offset] = uint8_t(value);
    }
  };
  const int sq = int(h / 3);
  const int sx = (t * 5) % int(w - sq), sy = (t * 3) % int(h - sq);
  p.y.resize(size_t(w) * h);
  for (uint32_t r = 0; r < h; ++r) {
    for (uint32_t c = 0; c < w; ++c) {
      double v = 30.0 + 160.0 * (double(c) + double(r)) / double(w + h);
      if (int(c) >= sx && int(c) < sx + sq && int(r) >= sy && int(r) < sy + sq) v = 220.0;
      if (detail) v += ((c / 2 + r / 2) % 2 ? 14.0 : -14.0) + double((c * 7 + r * 13 + uint32_t(t) * 3) % 17);
      int s = int(std::lround(v * scale + (ten_bit ? double((c + r) % 4) : 0.0)));
      s = std::clamp(s, 0, maxv);
      p.y[size_t(r) * w + c] = uint16_t(s);
      put(p.luma, size_t(r) * p.stride + size_t(c) * bytes, s);
    }
  }
  const uint32_t cw = w / 2, ch = h / 2;
  p.u.resize(size_t(cw) * ch);
  p.v.resize(size_t(cw) * ch);
  for (uint32_t r = 0; r < ch; ++r) {
    for (uint32_t c = 0; c < cw; ++c) {
      const int u = std::clamp(int(std::lround((90.0 + 80.0 * c / cw) * scale)), 0, maxv);
      const int v = std::clamp(int(std::lround((170.0 - 60.0 * r / ch + (t % 8)) * scale)), 0, maxv);
      p.u[size_t(r) * cw + c] = uint16_t(u);
      p.v[size_t(r) * cw + c] = uint16_t(v);
      put(p.chroma, size_t(r) * p.stride + size_t(c) * 2 * bytes, u);
      put(p.chroma, size_t(r) * p.stride + size_t(c) * 2 * bytes + bytes, v);
    }
  }
  return p;
}

// Writes a two-plane picture into a texture of its size and format, row by row at the
// texture's pitch.
inline void upload_picture(gpu::Texture2D& texture, const Picture& pic) {
  gpu::PixelAccess access(texture);
  const size_t row = size_t(pic.width) * (pic.format == gpu::Format::P010 ? 2 : 1);
  for (uint32_t y = 0; y < pic.height; ++y) {
    std::memcpy(access.data() + size_t(y) * access.pitch(), pic.luma.data() + size_t(y) * pic.stride, row);
  }
  for (uint32_t y = 0; y < pic.height / 2; ++y) {
    std::memcpy(access.data() + size_t(pic.height + y) * access.pitch(),
                pic.chroma.data() + size_t(y) * pic.stride, row);
  }
}

// A new NV12 texture of `w` x `h` (a render target, as a converted capture is) holding frame
// `t` of the moving picture; null, failing the test, when the device cannot make it.
inline gpu::Ref<gpu::Texture2D> moving_nv12_texture(gpu::Device& device, uint32_t w, uint32_t h, int t) {
  gpu::TextureDesc desc;
  desc.width = w;
  desc.height = h;
  desc.format = gpu::Format::NV12;
  desc.bind_flags = gpu::bind::kRenderTarget;
  auto tex = device.create_texture_2d(desc);
  EXPECT_TRUE(tex);
  if (!tex) return nullptr;
  upload_picture(**tex, moving_picture(w, h, t));
  return *tex;
}

// Frame `t` of a BGRA picture of `w` x `h`: a colour gradient with a grey square moving right.
inline void upload_moving_bgra(gpu::Texture2D& texture, uint32_t w, uint32_t h, int t) {
  gpu::PixelAccess access(texture);
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = access.data() + size_t(y) * access.pitch();
    for (uint32_t x = 0; x < w; ++x) {
      const bool square = x >= uint32_t(4 * t) % w && x < uint32_t(4 * t) % w + 24 && y >= 30 && y < 54;
      row[4 * x + 0] = square ? 200 : uint8_t(x);
      row[4 * x + 1] = square ? 200 : uint8_t(y * 2);
      row[4 * x + 2] = square ? 200 : uint8_t(255 - x);
      row[4 * x + 3] = 255;
    }
  }
}

template <class A, class B>
double psnr(const std::vector<A>& a, const std::vector<B>& b, double peak) {
  EXPECT_EQ(a.size(), b.size());
  double se = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  if (se == 0) return 99.0;
  return 10.0 * std::log10(peak * peak / (se / double(a.size())));
}

// Luma PSNR of a decoded 8-bit picture against the picture that was encoded.
inline double luma_psnr(const vedur_peers::DecodedPicture& d, const Picture& p) {
  return psnr(d.y, p.y, 255.0);
}

// --- driving a core ----------------------------------------------------------------------------

using Units = std::vector<std::vector<uint8_t>>;

// The settings a core test starts from: a size, a rate and 30 frames per second.
template <class Config>
Config config_of(uint32_t w, uint32_t h, uint32_t bps, uint32_t fps = 30) {
  Config c;
  c.width = w;
  c.height = h;
  c.fps = fps;
  c.bitrate_bps = bps;
  return c;
}

// Creates a core, failing the test (and returning null) when it refuses.
template <class Core, class Config>
std::unique_ptr<Core> make_core(const Config& c) {
  auto core = Core::create(c);
  EXPECT_TRUE(core) << core.error();
  return core ? std::move(*core) : nullptr;
}

// A session a core must refuse to create.
struct RefusedConfig {
  const char* name;
  uint32_t w, h, fps, bps;
};

template <class Core, class Config, size_t N>
void expect_refused(const RefusedConfig (&rows)[N]) {
  for (const auto& row : rows) {
    EXPECT_FALSE(Core::create(config_of<Config>(row.w, row.h, row.bps, row.fps))) << row.name;
  }
}

// Encodes frames [from, to) of the moving picture, forcing key pictures at `keys`.
template <class Core>
std::vector<enc::EncodedUnit> run(Core& core, int from, int to, std::set<int> keys = {},
                                  bool detail = false, bool ten_bit = false) {
  std::vector<enc::EncodedUnit> out;
  const auto& c = core.config();
  for (int t = from; t < to; ++t) {
    auto pic = moving_picture(c.width, c.height, t, ten_bit, detail);
    auto unit = core.encode(pic.view(), uint64_t(t), keys.count(t) > 0);
    EXPECT_TRUE(unit) << unit.error();
    if (!unit) break;
    out.push_back(std::move(*unit));
  }
  return out;
}

// The data of units [from, end) without those in `drop`.
inline Units data_of(const std::vector<enc::EncodedUnit>& units, size_t from = 0,
                     const std::set<size_t>& drop = {}) {
  Units out;
  for (size_t i = from; i < units.size(); ++i) {
    if (!drop.count(i)) out.push_back(units[i].data);
  }
  return out;
}

// Switches a 320x180 core made by `make(rate)` from 400 kbit/s at 30 frames per second to each
// row of a table of rates and frame rates, and checks the output of the last 30 of 90 frames
// after the switch (the first frames settle the rate control and its buffer): bytes per frame
// near rate / fps, clearly growing with it, and the reported quantiser falling as it grows.
template <class Make>
void check_rate_table(Make make) {
  struct Row {
    uint32_t rate, fps;
  };
  // Each row doubles the bytes a frame may take.
  const Row rows[] = {{100'000, 30}, {200'000, 30}, {400'000, 30}, {400'000, 15}};
  std::vector<double> sizes, qps;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.rate << " bit/s at " << row.fps << " fps");
    auto core = make(400'000u);
    run(*core, 0, 30, {}, true);
    ASSERT_TRUE(core->reconfigure(row.rate, row.fps));
    EXPECT_EQ(core->config().bitrate_bps, row.rate);
    EXPECT_EQ(core->config().fps, row.fps);
    auto units = run(*core, 30, 120, {}, true);
    ASSERT_EQ(units.size(), 90u);
    double bytes = 0, qp = 0;
    for (size_t i = 60; i < units.size(); ++i) {
      bytes += double(units[i].data.size());
      qp += units[i].qp;
    }
    sizes.push_back(bytes / 30);
    qps.push_back(qp / 30);
    const double target = row.rate / 8.0 / row.fps;
    EXPECT_GT(sizes.back(), target * 0.5);
    EXPECT_LT(sizes.back(), target * 1.5);
  }
  for (size_t i = 1; i < sizes.size(); ++i) {
    EXPECT_GT(sizes[i], sizes[i - 1] * 1.5) << "row " << i;
    EXPECT_GT(qps[i - 1], qps[i]) << "row " << i;
  }
}

// --- AV1 OBUs ----------------------------------------------------------------------------------

struct Obu {
  int type = 0;
  bool has_extension = false;
  int temporal_id = 0;
};

inline std::vector<Obu> parse_obus(const std::vector<uint8_t>& tu) {
  std::vector<Obu> out;
  size_t i = 0;
  while (i < tu.size()) {
    Obu o;
    const uint8_t h = tu[i++];
    o.type = (h >> 3) & 0xF;
    o.has_extension = (h & 0x04) != 0;
    if (o.has_extension) {
      if (i >= tu.size()) break;
      o.temporal_id = tu[i++] >> 5;
    }
    EXPECT_TRUE(h & 0x02) << "OBU without a size field";
    uint64_t size = 0;
    for (int k = 0; k < 8 && i < tu.size(); ++k) {
      const uint8_t b = tu[i++];
      size |= uint64_t(b & 0x7F) << (7 * k);
      if (!(b & 0x80)) break;
    }
    i += size_t(size);
    out.push_back(o);
  }
  EXPECT_EQ(i, tu.size()) << "OBUs overrun the temporal unit";
  return out;
}

inline constexpr int kObuSequenceHeader = 1;
inline constexpr int kObuTemporalDelimiter = 2;

inline bool has_obu(const std::vector<uint8_t>& tu, int type) {
  for (const auto& o : parse_obus(tu)) {
    if (o.type == type) return true;
  }
  return false;
}

// --- H.264 NAL units ---------------------------------------------------------------------------

inline std::vector<int> nal_types(const std::vector<uint8_t>& au) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      types.push_back(au[i + 3] & 0x1F);
      i += 3;
    }
  }
  return types;
}

inline bool has_nal(const std::vector<uint8_t>& au, int type) {
  for (int t : nal_types(au)) {
    if (t == type) return true;
  }
  return false;
}

}  // namespace enc_test
