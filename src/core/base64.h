#pragma once
// Base64 with the standard alphabet (RFC 4648 section 4).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vedur::core {

enum class Base64Padding {
  Canonical,  // "=" padding present and exactly as long as the length asks
  None,       // no "=" at all
};

// Standard alphabet with "=" padding, no line breaks.
std::string base64_encode(std::span<const uint8_t> bytes);
// The same text appended to `out` (one growth of `out`, no copy of the text on its own).
void base64_append(std::span<const uint8_t> bytes, std::string& out);
// Length of the text for `n` bytes.
constexpr size_t base64_length(size_t n) { return (n + 2) / 3 * 4; }
inline std::string base64_encode(std::string_view s) {
  return base64_encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Strict decoding. Error texts: "Invalid symbol {byte}, offset {offset}.", "Invalid input
// length: {symbols}", "Invalid last symbol {byte}, offset {offset}." (trailing bits not zero)
// and "Invalid padding".
Result<std::vector<uint8_t>> base64_decode(std::string_view text, Base64Padding padding);

}  // namespace vedur::core
