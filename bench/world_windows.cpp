// Listing the capture targets of a desktop with many top-level windows: every window is looked
// up by handle several times (title, class, styles, process), so the cost per window must not
// grow with the number of windows. The counter "per_window" (time per window) should stay flat across sizes.

#include <benchmark/benchmark.h>

#include "capture/platform/targets.h"
#include "os/sim/world.h"

using namespace vedur;

namespace {

os::sim::Desktop many_windows(int64_t count) {
  os::sim::Desktop d;
  os::sim::Monitor m;
  m.handle = 1;
  m.rect = {0, 0, 1920, 1080};
  m.work = m.rect;
  m.primary = true;
  d.monitors.push_back(m);
  os::sim::Process p;
  p.pid = 100;
  p.image_path = u"C:\\Apps\\app.exe";
  d.processes.push_back(p);
  for (int64_t i = 0; i < count; ++i) {
    os::sim::Window w;
    w.pid = 100;
    w.class_name = u"AppWindow";
    w.title = u"Document " + std::u16string(1, char16_t(u'A' + i % 26));
    w.rect = {10, 10, 810, 610};
    d.windows.push_back(std::move(w));
  }
  return d;
}

void BM_ListManyWindows(benchmark::State& state) {
  os::sim::World::global().load(many_windows(state.range(0)));
  size_t listed = 0;
  for (auto _ : state) {
    auto targets = capture::platform::enumerate_targets_task();
    listed = targets.size();
    benchmark::DoNotOptimize(targets.data());
  }
  state.counters["listed"] = static_cast<double>(listed);
  state.counters["per_window"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ListManyWindows)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
