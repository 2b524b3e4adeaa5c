#include "core/base64.h"

#include <array>

namespace vedur::core {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();
}  // namespace

std::string base64_encode(std::span<const uint8_t> in) {
  std::string out;
  base64_append(in, out);
  return out;
}

void base64_append(std::span<const uint8_t> in, std::string& out) {
  const size_t at = out.size();
  out.resize(at + base64_length(in.size()));
  char* o = out.data() + at;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(in[i]) << 16;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (rest == 2) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = '=';
  }
}

Result<std::vector<uint8_t>> base64_decode(std::string_view text, Base64Padding padding) {
  // Symbols up to the first "=", then only "=".
  size_t symbols = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    uint8_t c = static_cast<uint8_t>(text[i]);
    if (c == '=') {
      symbols = i;
      break;
    }
    if (kTable[c] < 0) return Errf("Invalid symbol {}, offset {}.", c, i);
  }
  for (size_t i = symbols; i < text.size(); ++i) {
    if (text[i] != '=') {
      return Errf("Invalid symbol {}, offset {}.", static_cast<uint8_t>('='), symbols);
    }
  }
  const size_t pads = text.size() - symbols;
  if (symbols % 4 == 1) return Errf("Invalid input length: {}", symbols);
  const size_t want_pads = (4 - symbols % 4) % 4;
  if (padding == Base64Padding::Canonical ? pads != want_pads : pads != 0) {
    return Err("Invalid padding");
  }
  if (symbols % 4 != 0) {
    uint8_t last = static_cast<uint8_t>(text[symbols - 1]);
    int mask = symbols % 4 == 2 ? 0x0F : 0x03;
    if (kTable[last] & mask) return Errf("Invalid last symbol {}, offset {}.", last, symbols - 1);
  }

  std::vector<uint8_t> out;
  out.reserve(symbols / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<uint32_t>(kTable[static_cast<uint8_t>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

}  // namespace vedur::core
