#pragma once
// Base64 with the standard alphabet (RFC 4648 section 4).

#include <atomic>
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
// and "Invalid padding". No white space is taken: it is an invalid symbol like any byte outside
// the alphabet.
Result<std::vector<uint8_t>> base64_decode(std::string_view text, Base64Padding padding);

// The most bytes a text of `chars` characters decodes to: the room base64_decode_into needs.
constexpr size_t base64_decoded_most(size_t chars) { return chars / 4 * 3 + (chars % 4 == 0 ? 0 : 2); }

// The error of a decoding given up (see base64_decode_into).
inline constexpr std::string_view kBase64GivenUp = "base64 decoding given up";

// The same strict decoding straight into `out`, which holds at least
// base64_decoded_most(text.size()) bytes; answers how many it wrote (what it wrote past them, and
// all of it on an error, is of no use). Whole groups of four symbols are decoded four symbols to
// three bytes at a time. With `give_up`, the flag is looked at before every piece of
// kBase64Piece characters, the first one too; once it is raised, the decoding stops there and
// fails with kBase64GivenUp.
inline constexpr size_t kBase64Piece = size_t{256} << 10;
Result<size_t> base64_decode_into(std::string_view text, Base64Padding padding, std::span<uint8_t> out,
                                  const std::atomic<bool>* give_up = nullptr);

}  // namespace vedur::core
