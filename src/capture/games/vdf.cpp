#include "capture/games/vdf.h"

#include <optional>

namespace vedur::capture::games {

std::vector<VdfToken> read_vdf_tokens(std::string_view text) {
  std::vector<VdfToken> tokens;
  std::optional<std::string> pending_key;
  uint32_t depth = 0;
  size_t i = 0;
  // The escape rule works on whole characters, but every byte of a multi-byte UTF-8 character
  // is at least 0x80, so copying the bytes after a '\' up to the next ASCII byte keeps the
  // character whole and can never swallow a quote or a backslash.
  auto copy_character = [&](std::string& out) {
    out.push_back(text[i++]);
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) out.push_back(text[i++]);
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      ++i;
      std::string s;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) {
          ++i;
          copy_character(s);
        } else {
          copy_character(s);
        }
      }
      if (i < text.size()) ++i;  // the closing quote
      if (!pending_key) {
        pending_key = std::move(s);
      } else {
        tokens.push_back({std::move(*pending_key), depth, std::move(s)});
        pending_key.reset();
      }
    } else if (c == '{') {
      pending_key.reset();
      ++depth;
      ++i;
    } else if (c == '}') {
      pending_key.reset();
      if (depth > 0) --depth;
      ++i;
    } else {
      ++i;
    }
  }
  return tokens;
}

}  // namespace vedur::capture::games
