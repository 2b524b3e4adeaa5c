// Serving an embedded asset (address to key, lookup, decode into a growing buffer, response)
// against decoding the same stored stream in one shot into a buffer of the known size; the goal
// is at most 1.1 times the one-shot decode.

#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <string>
#include <vector>

#include "context/asset_protocol.h"
#include "context/asset_table.h"

namespace vedur::bench {
const context::AssetTableData& fixture_asset_data();
}

using namespace vedur;
using namespace vedur::context;

namespace {

constexpr std::string_view kOrigin = "app://localhost";

struct Case {
  const AssetTableData& (*data)();
  std::string_view key;  // empty: the table's largest stored entry
};

// The product's page and its largest file, a 250 KB text and 4 KB of incompressible bytes.
const Case kCases[] = {
    {&embedded_asset_data, "/index.html"},
    {&embedded_asset_data, ""},
    {&vedur::bench::fixture_asset_data, "/assets/big.txt"},
    {&vedur::bench::fixture_asset_data, "/assets/noise.bin"},
};

const AssetEntry* entry_of(const Case& c) {
  const AssetEntry* found = nullptr;
  for (const AssetEntry& e : c.data().assets.entries) {
    if (c.key.empty() ? !found || e.stored.size() > found->stored.size() : e.key == c.key) found = &e;
  }
  return found;
}

void BM_ServeAsset(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  const AssetEntry* e = entry_of(c);
  if (!e) {
    state.SkipWithError("no such entry");
    return;
  }
  const AssetTable table(c.data());
  const std::string url = std::string(kOrigin) + std::string(e->key);
  const AssetServing serving{kOrigin, std::nullopt};
  size_t size = 0;
  for (auto _ : state) {
    auto r = serve_asset(table, url, serving);
    if (!r || r->key != e->key) {
      state.SkipWithError("not served");
      break;
    }
    size = r->body.size();
    benchmark::DoNotOptimize(r->body.data());
  }
  state.SetLabel(std::string(e->key));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ServeAsset)->DenseRange(0, std::size(kCases) - 1);

void BM_OneShotBrotliDecode(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  const AssetEntry* e = entry_of(c);
  const auto plain = e ? brotli_decode(e->stored) : std::nullopt;
  if (!plain) {
    state.SkipWithError("no such entry");
    return;
  }
  for (auto _ : state) {
    std::vector<uint8_t> out(plain->size());
    size_t out_size = out.size();
    if (BrotliDecoderDecompress(e->stored.size(), e->stored.data(), &out_size, out.data()) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        out_size != plain->size()) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(std::string(e->key));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain->size()));
}
BENCHMARK(BM_OneShotBrotliDecode)->DenseRange(0, std::size(kCases) - 1);

}  // namespace

BENCHMARK_MAIN();
