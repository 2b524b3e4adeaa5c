#include "capture/clips/clip_request.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace vedur::capture::clips {

namespace {

bool clip_same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Result<std::span<const uint8_t>> clip_raw_body(const os::shell::Payload& payload) {
  const auto* bytes = std::get_if<os::shell::Bytes>(&payload);
  if (bytes == nullptr) return Err("expected a raw body");
  return std::span<const uint8_t>(*bytes);
}

std::optional<std::string_view> clip_printable_header(const os::shell::Headers& headers,
                                                      std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (!clip_same_name(key, name)) continue;
    const bool printable = std::all_of(value.begin(), value.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u == '\t' || (u >= 0x20 && u <= 0x7E);
    });
    if (!printable) return std::nullopt;
    return std::string_view(value);
  }
  return std::nullopt;
}

std::string clip_u128_text(ClipU128 value) {
  if (value == 0) return "0";
  std::string text;
  while (value != 0) {
    text.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(text.begin(), text.end());
  return text;
}

}  // namespace vedur::capture::clips
