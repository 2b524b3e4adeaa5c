#pragma once
// Valve's text key-value format (VDF) as the launcher scan reads it: only quoted strings and
// braces count, so unquoted words, comments and white space are passed over.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vedur::capture::games {

// One key/value pair: `depth` is the number of '{' not yet closed when the pair was read (0
// outside all braces). A quoted key followed by '{' opens a block and yields no token.
struct VdfToken {
  std::string key;
  uint32_t depth = 0;
  std::string value;
  bool operator==(const VdfToken&) const = default;
};

// The pairs of `text`, in text order. Inside a quoted string a '\' takes the next character
// literally ("\\" is one backslash, "\"" a quote, "\n" the letter n); a '\' ending the text
// stands for itself. A string left open at the end of the text still counts; a key still
// waiting for its value at the end is dropped. A '}' never takes the depth below 0.
std::vector<VdfToken> read_vdf_tokens(std::string_view text);

}  // namespace vedur::capture::games
