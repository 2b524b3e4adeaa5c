// The software video cores behind the encoder stand-ins encoding 1280x720 screen-like content
// (flat window areas, lines of text-like detail, a region that scrolls and a moving cursor-sized
// block) at 2.5 Mbit/s and 30 frames per second, one thread each. Reported as frames per second
// ("fps"); the 10-bit AV1 and the L1T3 AV1 sessions are listed next to the plain one.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "os/encoders/soft/av1_core.h"
#include "os/encoders/soft/h264_core.h"

namespace enc = vedur::os::encoders;
namespace gpu = vedur::os::gpu;

namespace {

constexpr uint32_t kW = 1280, kH = 720, kRate = 2'500'000;
constexpr int kFrames = 60;  // a loop of pictures encoded over and over

// One screen picture: a desktop with two windows whose text area scrolls by `t` rows.
std::vector<uint8_t> screen(int t, bool ten_bit) {
  const uint32_t bytes = ten_bit ? 2 : 1;
  const uint32_t pitch = kW * bytes;
  std::vector<uint8_t> px(size_t(pitch) * (kH + kH / 2));
  auto put = [&](size_t offset, uint32_t v8) {
    if (ten_bit) {
      const uint16_t w = uint16_t((v8 << 2) << 6);
      px[offset] = uint8_t(w & 0xFF);
      px[offset + 1] = uint8_t(w >> 8);
    } else {
      px[offset] = uint8_t(v8);
    }
  };
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) {
      uint32_t v = 60 + (y * 40) / kH;                                     // wallpaper
      if (x > 80 && x < 760 && y > 60 && y < 660) {                        // text window
        v = 235;
        const uint32_t line = (y + uint32_t(t) * 3) % 18;
        if (line > 4 && line < 14 && ((x * 7 + (y + uint32_t(t) * 3) / 18 * 13) % 11) < 6) v = 40;
      }
      if (x > 800 && x < 1220 && y > 120 && y < 500) v = 180 + (x / 40) % 2 * 20;  // panel
      const uint32_t cx = 300 + uint32_t(t) * 7 % 600, cy = 200 + uint32_t(t) * 5 % 300;
      if (x >= cx && x < cx + 16 && y >= cy && y < cy + 16) v = 16;        // cursor
      put((size_t(y) * kW + x) * bytes, v);
    }
  }
  for (uint32_t y = 0; y < kH / 2; ++y) {
    for (uint32_t x = 0; x < kW / 2; ++x) {
      const size_t o = size_t(kH + y) * pitch + size_t(x) * 2 * bytes;
      put(o, x > 400 ? 140 : 120);
      put(o + bytes, y > 60 && y < 250 ? 110 : 130);
    }
  }
  return px;
}

enc::FrameView view_of(const std::vector<uint8_t>& px, bool ten_bit) {
  const uint32_t pitch = kW * (ten_bit ? 2 : 1);
  const size_t luma = size_t(pitch) * kH;
  return {ten_bit ? gpu::Format::P010 : gpu::Format::NV12,
          kW,
          kH,
          std::span<const uint8_t>(px.data(), luma),
          pitch,
          std::span<const uint8_t>(px.data() + luma, px.size() - luma),
          pitch};
}

std::vector<std::vector<uint8_t>> pictures(bool ten_bit) {
  std::vector<std::vector<uint8_t>> out;
  for (int t = 0; t < kFrames; ++t) out.push_back(screen(t, ten_bit));
  return out;
}

template <class Core>
void run(benchmark::State& state, Core& core, const std::vector<std::vector<uint8_t>>& pics,
         bool ten_bit) {
  uint64_t n = 0, bytes = 0;
  for (auto _ : state) {
    auto unit = core.encode(view_of(pics[n % pics.size()], ten_bit), n, n == 0);
    if (!unit) {
      state.SkipWithError(unit.error().c_str());
      break;
    }
    bytes += unit->data.size();
    ++n;
  }
  state.counters["fps"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
  state.counters["kbit_per_frame"] = n ? double(bytes) * 8 / 1000 / double(n) : 0;
}

// Creates a core with the benchmark's size, rate and frame rate (and what `c` already holds)
// and encodes the picture loop with it.
template <class Core, class Config>
void encode_with(benchmark::State& state, Config c, bool ten_bit) {
  const auto pics = pictures(ten_bit);
  c.width = kW;
  c.height = kH;
  c.fps = 30;
  c.bitrate_bps = kRate;
  auto core = Core::create(c);
  if (!core) {
    state.SkipWithError(core.error().c_str());
    return;
  }
  run(state, **core, pics, ten_bit);
}

void Av1Encode(benchmark::State& state, bool ten_bit, bool layers) {
  enc::Av1Config c;
  c.ten_bit = ten_bit;
  c.temporal_layers = layers;
  encode_with<enc::Av1Core>(state, c, ten_bit);
}

void H264Encode(benchmark::State& state, bool baseline) {
  enc::H264Config c;
  c.baseline = baseline;
  encode_with<enc::H264Core>(state, c, false);
}

}  // namespace

BENCHMARK_CAPTURE(Av1Encode, Nv12_720p, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Av1Encode, Nv12_720p_L1T3, false, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Av1Encode, P010_720p, true, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(H264Encode, Baseline_720p, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(H264Encode, Main_720p, false)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
