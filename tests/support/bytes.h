#pragma once
// Byte helpers for wire tests.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vedur::test {

// "80 c8 00 06" or "80c80006": hexadecimal digits, blanks ignored.
inline std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\n') continue;
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (v < 0) throw std::invalid_argument("bad hex digit");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex length");
  return out;
}

inline std::string to_hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}
inline std::string to_hex(const std::vector<uint8_t>& v) { return to_hex(v.data(), v.size()); }

inline uint16_t be16(const std::vector<uint8_t>& v, size_t at) {
  return static_cast<uint16_t>(v.at(at) << 8 | v.at(at + 1));
}
inline uint32_t be32(const std::vector<uint8_t>& v, size_t at) {
  return uint32_t{v.at(at)} << 24 | uint32_t{v.at(at + 1)} << 16 | uint32_t{v.at(at + 2)} << 8 |
         v.at(at + 3);
}

}  // namespace vedur::test
