// Running-game detection over a busy desktop (300 top-level windows of qualifying size, 2,000
// processes, none of them a known game, the launchers' install list already scanned) against the
// bare enumeration it cannot avoid: EnumWindows with an empty callback plus one walk of a process
// snapshot. The counter "ratio_to_enumeration" is detection's time over the bare enumeration's,
// measured alternately in one loop.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "capture/games/detection.h"
#include "core/clock.h"
#include "os/sim/world.h"
#include "os/win/process.h"
#include "os/win/window.h"

using namespace vedur;
namespace win = os::win;

namespace {

constexpr int kWindows = 300;
constexpr int kProcesses = 2000;

std::u16string u16_of(const std::string& s) { return std::u16string(s.begin(), s.end()); }

os::sim::Desktop busy_desktop() {
  os::sim::Desktop d;
  os::sim::Monitor m;
  m.handle = 1;
  m.rect = {0, 0, 1920, 1080};
  m.work = m.rect;
  m.primary = true;
  d.monitors.push_back(m);
  for (int i = 0; i < kProcesses; ++i) {
    os::sim::Process p;
    p.pid = 1000 + static_cast<uint32_t>(i);
    p.image_path = u16_of("C:\\Program Files\\Vendor " + std::to_string(i) + "\\bin\\tool_" + std::to_string(i) + ".exe");
    d.processes.push_back(std::move(p));
  }
  for (int i = 0; i < kWindows; ++i) {
    os::sim::Window w;
    w.pid = 1000 + static_cast<uint32_t>(i * (kProcesses / kWindows));
    w.class_name = u"AppWindow";
    w.title = u"Window";
    w.rect = {10, 10, 1210, 910};
    d.windows.push_back(std::move(w));
  }
  return d;
}

std::vector<capture::games::InstalledGame> installed_games() {
  std::vector<capture::games::InstalledGame> games;
  for (int i = 0; i < 200; ++i) {
    games.push_back({"Installed " + std::to_string(i),
                     "d:/steamlibrary/steamapps/common/installed " + std::to_string(i) + "/"});
  }
  return games;
}

bool count_window(win::Hwnd, intptr_t count) {
  ++*reinterpret_cast<size_t*>(count);
  return true;
}

size_t bare_enumeration() {
  size_t seen = 0;
  (void)win::EnumWindows(count_window, reinterpret_cast<intptr_t>(&seen));
  const win::Handle snap = win::CreateToolhelp32Snapshot(win::kTh32csSnapProcess, 0);
  win::ProcessEntry32 entry;
  if (win::Process32FirstW(snap, &entry)) {
    do {
      seen += entry.exe_file[0] != u'\0';
    } while (win::Process32NextW(snap, &entry));
  }
  (void)win::CloseHandle(snap);
  return seen;
}

void BM_DetectionAgainstEnumeration(benchmark::State& state) {
  os::sim::World::global().load(busy_desktop());
  core::VirtualClock clock;  // never advances: the scan stays warm
  capture::games::LauncherScanCache cache(clock, [] { return installed_games(); });
  capture::games::DetectionSources sources;
  sources.launchers = &cache;
  if (capture::games::scan_running_games(sources)) state.SkipWithError("a game was found");
  std::chrono::steady_clock::duration detect{}, bare{};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto found = capture::games::scan_running_games(sources);
    auto t1 = std::chrono::steady_clock::now();
    size_t seen = bare_enumeration();
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(seen);
    detect += t1 - t0;
    bare += t2 - t1;
  }
  state.counters["ratio_to_enumeration"] =
      std::chrono::duration<double>(detect).count() / std::chrono::duration<double>(bare).count();
  state.counters["scans"] = static_cast<double>(cache.scans());
}
BENCHMARK(BM_DetectionAgainstEnumeration)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
