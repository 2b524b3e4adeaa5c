#pragma once
// Counts given as settings in the environment: plain decimal digits only (no sign, no blanks, no
// base prefix), within bounds.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vedur::core {

// The count `text` gives when it is from `min` to `max`; none otherwise.
constexpr std::optional<uint64_t> parse_decimal_count(std::string_view text, uint64_t min, uint64_t max) {
  // Too many digits cannot be in bounds (and would overflow).
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value < min || value > max) return std::nullopt;
  return value;
}

}  // namespace vedur::core
