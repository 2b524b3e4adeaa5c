// Decoding a control line's raw body (base64 text, up to 2 GiB of it in one line): ours against
// OpenSSL's block decoder and a plain copy of the same text, measured in the same run.
//
//   BodyDecodeInto/MIB        core::base64_decode_into of MIB MiB of text into a buffer kept
//                             from one round to the next: the decoding alone
//   MessageBody/MIB           the control line's message_body of the same text: the body's own
//                             buffer made anew each round (its pages first touched), the decoding
//                             into it, and the looks at the exit's flag between pieces
// Counters of both:
//   ratio_to_openssl          its time over EVP_DecodeBlock's for the same text into a kept buffer
//                             (goal: at most 1.5 for BodyDecodeInto, at most 2.5 for MessageBody)
//   ratio_to_memcpy           its time over a memcpy of the text into a kept buffer
// 700 MiB is the real size of a long clip's line; 16 MiB shows the same from the cache's side.
//
//   cmake --build build --target bench_body_decode && build/bench_body_decode

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/memory.h"
#include "os/shell/headless/control_line.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// Large blocks get pages of their own each time, as in the program (core::keep_large_blocks_apart).
const bool kBlocksApart = (vedur::core::keep_large_blocks_apart(), true);

// Canonical base64 of `mib` MiB of text: bytes of every value, so no symbol is favoured.
const std::string& text_of(size_t mib) {
  static std::string text;
  static size_t made = 0;
  if (made != mib) {
    std::vector<uint8_t> bytes(((mib << 20) / 4) * 3);
    uint32_t x = 2463534242u;
    for (auto& b : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<uint8_t>(x);
    }
    text = vedur::core::base64_encode(bytes);
    made = mib;
  }
  return text;
}

// The best of a few runs of `work`, in seconds.
template <class F>
double best_of(F&& work) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = SteadyClock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(SteadyClock::now() - t0).count());
  }
  return best;
}

struct References {
  double openssl_s = 0;
  double memcpy_s = 0;
};

References references(const std::string& text) {
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  std::vector<char> copy(text.size());
  References r;
  r.openssl_s = best_of([&] {
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    benchmark::DoNotOptimize(n);
  });
  r.memcpy_s = best_of([&] {
    std::memcpy(copy.data(), text.data(), text.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  });
  return r;
}

void report(benchmark::State& state, const std::string& text, const References& refs, double seconds) {
  const double per = seconds / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  if (refs.openssl_s > 0) state.counters["ratio_to_openssl"] = per / refs.openssl_s;
  if (refs.memcpy_s > 0) state.counters["ratio_to_memcpy"] = per / refs.memcpy_s;
}

void BM_BodyDecodeInto(benchmark::State& state) {
  const std::string& text = text_of(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> out(vedur::core::base64_decoded_most(text.size()));
  const References refs = references(text);
  const auto t0 = SteadyClock::now();
  for (auto _ : state) {
    auto n = vedur::core::base64_decode_into(text, vedur::core::Base64Padding::Canonical, out);
    if (!n) {
      state.SkipWithError(n.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  report(state, text, refs, std::chrono::duration<double>(SteadyClock::now() - t0).count());
}
BENCHMARK(BM_BodyDecodeInto)->Arg(16)->Arg(700)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MessageBody(benchmark::State& state) {
  const std::string& text = text_of(static_cast<size_t>(state.range(0)));
  const References refs = references(text);
  const std::atomic<bool> lowered{false};
  const nlohmann::json apart = "";  // the body's text is given apart, as a long line's is
  const auto t0 = SteadyClock::now();
  for (auto _ : state) {
    auto body = vedur::os::shell::headless::message_body(apart, text, lowered);
    if (!body) {
      state.SkipWithError(body.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(body->data());
  }
  report(state, text, refs, std::chrono::duration<double>(SteadyClock::now() - t0).count());
}
BENCHMARK(BM_MessageBody)->Arg(16)->Arg(700)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
