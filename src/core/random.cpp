#include "core/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vedur::core {

void random_fill(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "random source unavailable: %s\n", std::strerror(errno));
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

uint64_t random_u64() {
  uint8_t b[8];
  random_fill(b);
  uint64_t v;
  std::memcpy(&v, b, 8);
  return v;
}

uint32_t random_u32() { return static_cast<uint32_t>(random_u64()); }

namespace {
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sipround(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
  v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}
}  // namespace

uint64_t siphash13_u64(uint64_t k0, uint64_t k1, uint64_t m) {
  uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
  uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
  uint64_t v3 = 0x7465646279746573ULL ^ k1;
  // One 8-byte block, then the final block holding the length (8) in its top byte.
  v3 ^= m;
  sipround(v0, v1, v2, v3);
  v0 ^= m;
  uint64_t b = 8ULL << 56;
  v3 ^= b;
  sipround(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  sipround(v0, v1, v2, v3);
  sipround(v0, v1, v2, v3);
  sipround(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

uint16_t random_nonzero_u16() {
  struct Keys {
    uint64_t k0 = random_u64();
    uint64_t k1 = random_u64();
    uint64_t counter = 0;
  };
  thread_local Keys keys;
  uint16_t v = static_cast<uint16_t>(siphash13_u64(keys.k0, keys.k1, keys.counter++));
  return v == 0 ? 1 : v;
}

}  // namespace vedur::core
