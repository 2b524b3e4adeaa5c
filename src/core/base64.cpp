#include "core/base64.h"

#include <algorithm>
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

namespace {

// A symbol's value at each of the four places of its group, shifted to where its six bits go in
// the group's three bytes; a byte outside the alphabet ("=" among them) sets a bit above those
// 24, so the bits of a whole group tell at once whether all four are symbols.
constexpr uint32_t kNotSymbol = 1u << 24;
constexpr std::array<std::array<uint32_t, 256>, 4> make_placed() {
  std::array<std::array<uint32_t, 256>, 4> placed{};
  for (int place = 0; place < 4; ++place) {
    for (int c = 0; c < 256; ++c) {
      const int v = kTable[static_cast<size_t>(c)];
      placed[static_cast<size_t>(place)][static_cast<size_t>(c)] =
          v < 0 ? kNotSymbol : static_cast<uint32_t>(v) << (18 - 6 * place);
    }
  }
  return placed;
}
constexpr auto kPlaced = make_placed();

// Decodes `groups` groups of four symbols from `in` into `out`, three bytes each; answers how
// many of them are known to hold symbols only: `groups` when all do, else fewer (the run that
// held the first byte outside the alphabet begins there). Whether a group held one is looked at
// once per run of groups, so the loop has no branch per group.
size_t decode_groups(const uint8_t* in, size_t groups, uint8_t* out) {
  constexpr size_t kRun = 64;
  size_t done = 0;
  while (done < groups) {
    const size_t run = std::min(kRun, groups - done);
    uint32_t seen = 0;
    for (size_t g = 0; g < run; ++g, in += 4, out += 3) {
      const uint32_t v = kPlaced[0][in[0]] | kPlaced[1][in[1]] | kPlaced[2][in[2]] | kPlaced[3][in[3]];
      seen |= v;
      out[0] = static_cast<uint8_t>(v >> 16);
      out[1] = static_cast<uint8_t>(v >> 8);
      out[2] = static_cast<uint8_t>(v);
    }
    if (seen & kNotSymbol) return done;
    done += run;
  }
  return done;
}

// The strict checks of the whole text, every byte before `from` known to be a symbol: answers
// the count of symbols (where the "=" padding begins), or what is wrong and where.
Result<size_t> check_from(std::string_view text, Base64Padding padding, size_t from) {
  // Symbols up to the first "=", then only "=".
  size_t symbols = text.size();
  for (size_t i = from; i < text.size(); ++i) {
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
  return symbols;
}

}  // namespace

Result<size_t> base64_decode_into(std::string_view text, Base64Padding padding, std::span<uint8_t> out,
                                  const std::atomic<bool>* give_up) {
  if (out.size() < base64_decoded_most(text.size())) {
    return Errf("base64: room for {} bytes, {} needed", out.size(), base64_decoded_most(text.size()));
  }
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  // The whole groups before the last group (or before the symbols after the last whole one),
  // which alone may hold padding.
  const size_t body = text.empty() ? 0 : (text.size() - 1) / 4 * 4;
  static_assert(kBase64Piece % 4 == 0);
  for (size_t at = 0; at < text.size(); at += kBase64Piece) {
    if (give_up && give_up->load(std::memory_order_relaxed)) return Err(std::string(kBase64GivenUp));
    if (at >= body) break;
    const size_t groups = (std::min(body, at + kBase64Piece) - at) / 4;
    const size_t good = decode_groups(in + at, groups, out.data() + at / 4 * 3);
    if (good < groups) {
      auto checked = check_from(text, padding, at + good * 4);
      if (!checked) return Err(std::move(checked.error()));
      return Err("base64: a byte outside the alphabet was not found again");  // never: the checks see it
    }
  }
  // Every byte of the body is a symbol: the checks of the last group are those of the text.
  auto symbols = check_from(text, padding, body);
  if (!symbols) return Err(std::move(symbols.error()));
  uint8_t* o = out.data() + body / 4 * 3;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = body; i < *symbols; ++i) {
    acc = (acc << 6) | static_cast<uint32_t>(kTable[in[i]]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<uint8_t>(acc >> bits);
    }
  }
  return static_cast<size_t>(o - out.data());
}

Result<std::vector<uint8_t>> base64_decode(std::string_view text, Base64Padding padding) {
  std::vector<uint8_t> out(base64_decoded_most(text.size()));
  auto written = base64_decode_into(text, padding, out);
  if (!written) return Err(std::move(written.error()));
  out.resize(*written);
  return out;
}

}  // namespace vedur::core
