#include "context/phf.h"

#include "core/random.h"

namespace vedur::context {

PhfHashes phf_hash(uint64_t hash_key, std::string_view key) {
  const auto h = core::siphash13_128(
      0, hash_key, std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  return PhfHashes{static_cast<uint32_t>(h.h1 >> 32), static_cast<uint32_t>(h.h1),
                   static_cast<uint32_t>(h.h2)};
}

}  // namespace vedur::context
