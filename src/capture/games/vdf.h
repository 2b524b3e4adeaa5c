#pragma once
// Valve's text key-value format (VDF) as the launcher scan reads it: only quoted strings and
// braces count, so unquoted words, comments and white space are passed over.

#include <cstdint>
#include <functional>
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

// Which pairs a reader wants: asked with a pair's key and depth once the key has been read and
// before its value is. A value that is not wanted is passed over without being kept.
using VdfWanted = std::function<bool(std::string_view key, uint32_t depth)>;

// The pairs of `text` that `wanted` accepts, handed to `on_pair` in text order; nothing else
// of the text is kept, so a reader holds only what it asked for. Inside a quoted string a '\'
// takes the next character literally ("\\" is one backslash, "\"" a quote, "\n" the letter n);
// a '\' ending the text stands for itself. A string left open at the end of the text still
// counts; a key still waiting for its value at the end is dropped. A '}' never takes the depth
// below 0.
void read_vdf_pairs(std::string_view text, const VdfWanted& wanted,
                    const std::function<void(VdfToken)>& on_pair);

// Every pair of `text`, in text order.
std::vector<VdfToken> read_vdf_tokens(std::string_view text);

}  // namespace vedur::capture::games
