#include "phf_build.h"

#include <algorithm>
#include <numeric>
#include <set>

namespace vedur::tools {

namespace {

// SplitMix64: the sequence of candidate hash keys after the first.
uint64_t next_candidate(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Tries one hash key: buckets are placed largest first, each with the first pair (d1, then d2,
// ascending) that puts all its keys on free slots of their own.
std::optional<PhfLayout> try_hash_key(const std::vector<std::string>& keys, uint64_t hash_key) {
  const auto n = static_cast<uint32_t>(keys.size());
  const uint32_t n_pairs = context::phf_pair_count(n);
  std::vector<context::PhfHashes> hashes;
  hashes.reserve(n);
  for (const auto& k : keys) hashes.push_back(context::phf_hash(hash_key, k));

  std::vector<std::vector<size_t>> buckets(n_pairs);
  for (size_t i = 0; i < n; ++i) buckets[context::phf_pair_index(hashes[i], n_pairs)].push_back(i);
  std::vector<size_t> order(n_pairs);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return buckets[a].size() > buckets[b].size(); });

  PhfLayout layout;
  layout.hash_key = hash_key;
  layout.pairs.assign(n_pairs, {});
  constexpr size_t kFree = SIZE_MAX;
  layout.slot_to_key.assign(n, kFree);
  std::vector<uint32_t> slots;
  for (size_t b : order) {
    const auto& bucket = buckets[b];
    if (bucket.empty()) continue;
    bool placed = false;
    for (uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        slots.clear();
        bool fits = true;
        for (size_t i : bucket) {
          uint32_t s = context::phf_slot(hashes[i], {d1, d2}, n);
          if (layout.slot_to_key[s] != kFree ||
              std::find(slots.begin(), slots.end(), s) != slots.end()) {
            fits = false;
            break;
          }
          slots.push_back(s);
        }
        if (!fits) continue;
        for (size_t j = 0; j < bucket.size(); ++j) layout.slot_to_key[slots[j]] = bucket[j];
        layout.pairs[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return layout;
}

}  // namespace

std::optional<PhfLayout> build_phf(const std::vector<std::string>& keys) {
  if (std::set<std::string>(keys.begin(), keys.end()).size() != keys.size()) return std::nullopt;
  if (keys.empty()) return PhfLayout{kFirstHashKey, {}, {}};
  uint64_t hash_key = kFirstHashKey;
  uint64_t state = kFirstHashKey;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    if (auto layout = try_hash_key(keys, hash_key)) return layout;
    hash_key = next_candidate(state);
  }
  return std::nullopt;
}

}  // namespace vedur::tools
