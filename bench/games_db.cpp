// Reading a synthetic list of 50,000 detectable applications into the games database, against
// nlohmann's DOM parse of the same bytes. Goals: the ratio "ratio_to_dom" (time of the strict
// one-pass reader over the DOM parse; it also builds both indexes) and a peak of heap memory
// during the read of at most 3 times the input ("peak_x_input", from a counting allocator).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capture/games/detectables.h"

namespace {

std::atomic<int64_t> g_live_bytes{0};
std::atomic<int64_t> g_peak_bytes{0};

void note_alloc(void* p) {
  if (!p) return;
  const auto n = static_cast<int64_t>(malloc_usable_size(p));
  const int64_t live = g_live_bytes.fetch_add(n, std::memory_order_relaxed) + n;
  int64_t peak = g_peak_bytes.load(std::memory_order_relaxed);
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
  }
}

void note_free(void* p) {
  if (p) g_live_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

}  // namespace

// Counts the heap bytes in use (live) and their highest mark.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

// A list shaped like the service's: ids, hashes, descriptions and other keys the reader skips,
// one to three executables per application for several platforms, some applications without
// ids or executables.
const std::string& synthetic_list() {
  static const std::string doc = [] {
    std::string out = "[";
    uint64_t x = 0x9E3779B97F4A7C15ull;
    auto next = [&x] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return x;
    };
    for (int i = 0; i < 50'000; ++i) {
      if (i) out += ',';
      const uint64_t r = next();
      out += fmt::format(R"({{"id":"{}","name":"Synthetic Game {:05} – Edition {}",)",
                         1'000'000'000'000'000'000ull + r % 999'999'999'999ull, i, r % 7);
      if (r % 10 != 0) out += fmt::format(R"("icon_hash":"{:016x}{:016x}",)", next(), next());
      out += fmt::format(
          R"("description":"A synthetic game number {} for the benchmark, with some text.",)"
          R"("summary":"","hook":true,"overlay":{},"overlay_methods":null,"type":1,"flags":{},)"
          R"("aliases":["SG {}","Synth {}"],)",
          i, r % 2 ? "true" : "false", r % 64, i, i);
      if (r % 13 != 0) {
        out += R"("executables":[)";
        const int exes = 1 + static_cast<int>(r % 3);
        for (int e = 0; e < exes; ++e) {
          if (e) out += ',';
          const char* os = e == 0 ? "win32" : (e == 1 ? "darwin" : "win32");
          out += fmt::format(R"({{"is_launcher":{},"name":"synth{}/bin/Game{}_{}.exe","os":"{}"}})",
                             e == 2 ? "true" : "false", i, i, e, os);
        }
        out += "],";
      }
      out += fmt::format(
          R"("third_party_skus":[{{"distributor":"steam","id":"{}","sku":"{}"}}]}})", r % 100000,
          r % 100000);
    }
    out += "]";
    return out;
  }();
  return doc;
}

double seconds_of(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The peak heap growth of one call of f, in bytes above what was live before it.
template <class F>
int64_t peak_growth(F&& f) {
  const int64_t before = g_live_bytes.load();
  g_peak_bytes.store(before);
  f();
  return g_peak_bytes.load() - before;
}

void BM_ParseDetectables(benchmark::State& state) {
  const std::string& doc = synthetic_list();
  size_t keys = 0;
  for (auto _ : state) {
    auto db = vedur::capture::games::parse_detectables(doc);
    keys = db ? db->by_exe.size() : 0;
    benchmark::DoNotOptimize(db);
  }
  if (keys == 0) state.SkipWithError("the synthetic list indexed nothing");
  state.counters["executables"] = static_cast<double>(keys);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseDetectables)->Unit(benchmark::kMillisecond);

void BM_NlohmannDomParse(benchmark::State& state) {
  const std::string& doc = synthetic_list();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_NlohmannDomParse)->Unit(benchmark::kMillisecond);

// Both in one loop, alternating, for the ratio and the memory goal.
void BM_DetectablesAgainstDom(benchmark::State& state) {
  const std::string& doc = synthetic_list();
  std::chrono::steady_clock::duration ours{}, dom{};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto db = vedur::capture::games::parse_detectables(doc);
    auto t1 = std::chrono::steady_clock::now();
    auto j = nlohmann::json::parse(doc);
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(db);
    benchmark::DoNotOptimize(j);
    ours += t1 - t0;
    dom += t2 - t1;
  }
  const int64_t peak_ours = peak_growth([&] {
    auto db = vedur::capture::games::parse_detectables(doc);
    benchmark::DoNotOptimize(db);
  });
  const int64_t peak_dom = peak_growth([&] {
    auto j = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(j);
  });
  const double input = static_cast<double>(doc.size());
  state.counters["ratio_to_dom"] = seconds_of(ours) / seconds_of(dom);
  state.counters["input_MB"] = input / 1e6;
  state.counters["peak_x_input"] = static_cast<double>(peak_ours) / input;
  state.counters["dom_peak_x_input"] = static_cast<double>(peak_dom) / input;
  state.SetLabel(static_cast<double>(peak_ours) <= 3 * input ? "peak memory goal met"
                                                             : "PEAK MEMORY GOAL MISSED");
}
BENCHMARK(BM_DetectablesAgainstDom)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
