#pragma once
// Randomness from the operating system's source.

#include <cstddef>
#include <cstdint>
#include <span>

namespace vedur::core {

// Fills the buffer from the operating system's random source. Aborts the process when the
// source is unavailable: nothing sound can go on without it.
void random_fill(std::span<uint8_t> out);
uint64_t random_u64();
uint32_t random_u32();

// A random 16-bit value that is never 0: the low 16 bits of a keyed hash of a per-thread
// counter under per-thread keys drawn once from the operating system's source; 0 becomes 1.
uint16_t random_nonzero_u16();

// SipHash-1-3 (one compression round, three finalisation rounds, 64-bit result) of a message
// under the 128-bit key whose first eight bytes are k0 and last eight are k1, little-endian.
uint64_t siphash13(uint64_t k0, uint64_t k1, std::span<const uint8_t> message);
// The same of the eight little-endian bytes of a 64-bit message.
uint64_t siphash13_u64(uint64_t k0, uint64_t k1, uint64_t message);
// SipHash-1-3 in its 128-bit output form: h1 is the word produced first.
struct SipHash128 {
  uint64_t h1;
  uint64_t h2;
};
SipHash128 siphash13_128(uint64_t k0, uint64_t k1, std::span<const uint8_t> message);

}  // namespace vedur::core
