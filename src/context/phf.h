#pragma once
// The perfect-hash index of the embedded tables: a key's bytes are hashed with SipHash-1-3
// (128-bit form, k0 = 0, k1 = the map's hash key); the upper half of the first word picks a
// displacement pair, and the pair turns the two lower halves into the key's slot. The build
// chooses the hash key and the pairs so that every key lands on a slot of its own.

#include <cstdint>
#include <span>
#include <string_view>

namespace vedur::context {

struct Displacement {
  uint32_t d1 = 0;
  uint32_t d2 = 0;
  bool operator==(const Displacement&) const = default;
};

struct PhfHashes {
  uint32_t g;   // selects the displacement pair
  uint32_t f1;  // multiplied by d1
  uint32_t f2;  // added
};

PhfHashes phf_hash(uint64_t hash_key, std::string_view key);

// The index of the displacement pair of a key among `pair_count` pairs (not 0).
inline uint32_t phf_pair_index(const PhfHashes& h, uint32_t pair_count) {
  return h.g % pair_count;
}

// The slot among `entry_count` entries (not 0), in unsigned 32-bit arithmetic.
inline uint32_t phf_slot(const PhfHashes& h, Displacement d, uint32_t entry_count) {
  return (d.d2 + h.f1 * d.d1 + h.f2) % entry_count;
}

// The number of displacement pairs of a map of `entry_count` entries.
inline uint32_t phf_pair_count(uint32_t entry_count) { return (entry_count + 4) / 5; }

// The slot of `key`, or -1 when the map has no pairs or no entries.
inline int64_t phf_lookup_slot(uint64_t hash_key, std::span<const Displacement> pairs,
                               uint32_t entry_count, std::string_view key) {
  if (pairs.empty() || entry_count == 0) return -1;
  const PhfHashes h = phf_hash(hash_key, key);
  const auto n_pairs = static_cast<uint32_t>(pairs.size());
  return phf_slot(h, pairs[phf_pair_index(h, n_pairs)], entry_count);
}

}  // namespace vedur::context
