// What the simulated desktop costs per captured frame: drawing a 1920 x 1080 monitor of the
// built-in desktop (background, the moving game picture, the windows over it) and a GDI
// thumbnail of it. The reference in the same run is a plain copy of a frame of that size; the
// "frame_pct_144hz" counter is the drawing's share of a 144 Hz frame interval.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "capture/platform/thumbnail.h"
#include "os/sim/scenario.h"
#include "os/sim/world.h"

using namespace vedur;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

void BM_CopyFrame(benchmark::State& state) {
  std::vector<uint8_t> src(size_t(kWidth) * kHeight * 4, 7), dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_CopyFrame);

void BM_DrawMonitor(benchmark::State& state) {
  os::sim::World world(os::sim::default_desktop());
  std::vector<uint8_t> frame(size_t(kWidth) * kHeight * 4);
  int64_t t = 0;
  for (auto _ : state) {
    world.render_screen({0, 0, kWidth, kHeight}, std::chrono::milliseconds(t += 7), frame.data(), kWidth * 4);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
  // Seconds per frame times 144 frames a second, in per cent.
  state.counters["frame_pct_144hz"] = benchmark::Counter(
      double(state.iterations()) / (144.0 * 100.0),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DrawMonitor)->Unit(benchmark::kMillisecond);

void BM_MonitorThumbnail(benchmark::State& state) {
  os::sim::World::global().load(os::sim::default_desktop());
  for (auto _ : state) {
    auto url = capture::platform::thumbnail_task("monitor:65537");
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_MonitorThumbnail)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
