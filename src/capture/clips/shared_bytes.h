#pragma once
// An immutable byte buffer shared by reference count: an encoded sample is written once by its
// producer and then only read, so the ring, a clip cut and the writer can hold the same bytes
// without copying them.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vedur::capture::clips {

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

inline SharedBytes share_bytes(std::vector<uint8_t> bytes) {
  return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

// The bytes of a shared buffer; empty for a null one.
inline std::span<const uint8_t> bytes_of(const SharedBytes& bytes) {
  if (!bytes) return {};
  return {bytes->data(), bytes->size()};
}

}  // namespace vedur::capture::clips
