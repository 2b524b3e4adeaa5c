#include "capture/platform/target_id.h"

#include <fmt/format.h>

namespace vedur::capture::platform {

Result<uint64_t> parse_handle_number(std::string_view text) {
  if (text.empty()) return Err(std::string(kEmptyNumber));
  if (text.front() == '+') {
    text.remove_prefix(1);
    // A lone sign is not a number either.
    if (text.empty()) return Err(std::string(kInvalidDigit));
  }
  uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return Err(std::string(kInvalidDigit));
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  if (overflow) return Err(std::string(kNumberTooLarge));
  return value;
}

std::optional<uint64_t> read_window_id(std::string_view id) {
  if (id.size() < kWindowPrefix.size() || id.substr(0, kWindowPrefix.size()) != kWindowPrefix) {
    return std::nullopt;
  }
  auto n = parse_handle_number(id.substr(kWindowPrefix.size()));
  if (!n) return std::nullopt;
  return *n;
}

std::string window_target_id(uint64_t hwnd) { return fmt::format("hwnd:{}", hwnd); }
std::string monitor_target_id(uint64_t monitor) { return fmt::format("monitor:{}", monitor); }

}  // namespace vedur::capture::platform
