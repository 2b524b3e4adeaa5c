// Checking the minisign signature of a 100 MB update package (BLAKE2b-512 of the package, the
// Ed25519 signature over the hash, the global signature over signature and trusted comment)
// against hashing the same bytes with crypto_generichash alone; the goal is at most 1.1 times
// the bare hash.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <vector>

#include "os/shell/plugins/minisign.h"

using namespace vedur::os::shell::plugins;

namespace {

constexpr size_t kPackageBytes = 100u * 1000 * 1000;

struct SignedPackage {
  std::vector<uint8_t> bytes;
  MinisignKey key;
  MinisignSignature sig;

  SignedPackage() : bytes(kPackageBytes) {
    if (sodium_init() < 0) std::abort();
    randombytes_buf(bytes.data(), bytes.size());
    std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
    crypto_sign_keypair(key.key.data(), secret.data());
    randombytes_buf(key.key_id.data(), key.key_id.size());
    sig.key_id = key.key_id;
    std::array<uint8_t, 64> hash{};
    crypto_generichash(hash.data(), hash.size(), bytes.data(), bytes.size(), nullptr, 0);
    crypto_sign_detached(sig.signature.data(), nullptr, hash.data(), hash.size(), secret.data());
    sig.trusted_comment = "timestamp:1797292776\tfile:vedur-setup.exe";
    std::vector<uint8_t> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    crypto_sign_detached(sig.global_signature.data(), nullptr, global.data(), global.size(),
                         secret.data());
  }

  static const SignedPackage& get() {
    static const SignedPackage p;
    return p;
  }
};

void BM_MinisignVerify(benchmark::State& state) {
  const auto& p = SignedPackage::get();
  for (auto _ : state) {
    auto ok = verify_minisign(p.key, p.sig, p.bytes);
    if (!ok) state.SkipWithError(ok.error().c_str());
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.bytes.size()));
}

void BM_Blake2bAlone(benchmark::State& state) {
  const auto& p = SignedPackage::get();
  std::array<uint8_t, 64> hash{};
  for (auto _ : state) {
    crypto_generichash(hash.data(), hash.size(), p.bytes.data(), p.bytes.size(), nullptr, 0);
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.bytes.size()));
}

}  // namespace

BENCHMARK(BM_Blake2bAlone)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_MinisignVerify)->Unit(benchmark::kMillisecond)->MinTime(1.0);

BENCHMARK_MAIN();
