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

struct SipState {
  uint64_t v0, v1, v2, v3;

  SipState(uint64_t k0, uint64_t k1)
      : v0(0x736f6d6570736575ULL ^ k0),
        v1(0x646f72616e646f6dULL ^ k1),
        v2(0x6c7967656e657261ULL ^ k0),
        v3(0x7465646279746573ULL ^ k1) {}

  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  // One compression round per 8-byte block.
  void absorb(uint64_t block) {
    v3 ^= block;
    round();
    v0 ^= block;
  }
  // `last`: the remaining bytes with the message length (mod 256) in its top byte.
  uint64_t finish(uint64_t last) {
    absorb(last);
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
  // The 128-bit form: the state starts with v1 ^= 0xee and finishes with 0xee, then a second
  // word after v1 ^= 0xdd.
  SipHash128 finish128(uint64_t last) {
    absorb(last);
    v2 ^= 0xee;
    round();
    round();
    round();
    SipHash128 h{};
    h.h1 = v0 ^ v1 ^ v2 ^ v3;
    v1 ^= 0xdd;
    round();
    round();
    round();
    h.h2 = v0 ^ v1 ^ v2 ^ v3;
    return h;
  }
};

uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Absorbs the message's whole blocks and answers the last word (the tail bytes under the
// length byte).
uint64_t absorb_message(SipState& s, std::span<const uint8_t> message) {
  const size_t whole = message.size() / 8 * 8;
  for (size_t i = 0; i < whole; i += 8) s.absorb(load_le64(message.data() + i));
  uint64_t last = static_cast<uint64_t>(message.size() & 0xff) << 56;
  for (size_t i = whole; i < message.size(); ++i) {
    last |= static_cast<uint64_t>(message[i]) << (8 * (i - whole));
  }
  return last;
}

}  // namespace

uint64_t siphash13(uint64_t k0, uint64_t k1, std::span<const uint8_t> message) {
  SipState s(k0, k1);
  return s.finish(absorb_message(s, message));
}

SipHash128 siphash13_128(uint64_t k0, uint64_t k1, std::span<const uint8_t> message) {
  SipState s(k0, k1);
  s.v1 ^= 0xee;
  return s.finish128(absorb_message(s, message));
}

uint64_t siphash13_u64(uint64_t k0, uint64_t k1, uint64_t m) {
  SipState s(k0, k1);
  s.absorb(m);
  return s.finish(8ULL << 56);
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
