#pragma once
// Build-time search for a perfect-hash layout (context/phf.h) of a set of distinct keys.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "context/phf.h"

namespace vedur::tools {

struct PhfLayout {
  uint64_t hash_key = 0;
  std::vector<context::Displacement> pairs;  // one per bucket
  std::vector<size_t> slot_to_key;           // slot -> index into the keys
};

// The first hash key tried; later candidates follow from it deterministically.
inline constexpr uint64_t kFirstHashKey = 0xe207de9eb6020399ULL;

// Places every key on a slot of its own. The same keys always give the same layout. Absent
// when two keys are equal (or, in theory, when no candidate hash key works).
std::optional<PhfLayout> build_phf(const std::vector<std::string>& keys);

}  // namespace vedur::tools
