#include "capture/games/vdf.h"

namespace vedur::capture::games {

void read_vdf_pairs(std::string_view text, const VdfWanted& wanted,
                    const std::function<void(VdfToken)>& on_pair) {
  std::string key;  // the pending key, when has_key
  bool has_key = false;
  uint32_t depth = 0;
  size_t i = 0;
  // Reads the quoted string that starts after the opening quote at i; appends it to `out`
  // when given. The escape rule works on whole characters, but every byte of a multi-byte
  // UTF-8 character is at least 0x80, so copying the bytes after a '\' up to the next ASCII
  // byte keeps the character whole and can never swallow a quote or a backslash.
  auto read_string = [&](std::string* out) {
    while (i < text.size() && text[i] != '"') {
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      const size_t start = i++;
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
      if (out) out->append(text.substr(start, i - start));
    }
    if (i < text.size()) ++i;  // the closing quote
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      ++i;
      if (!has_key) {
        key.clear();
        read_string(&key);
        has_key = true;
      } else if (wanted(key, depth)) {
        VdfToken token{std::move(key), depth, {}};
        read_string(&token.value);
        on_pair(std::move(token));
        key.clear();
        has_key = false;
      } else {
        read_string(nullptr);
        has_key = false;
      }
    } else if (c == '{') {
      has_key = false;
      ++depth;
      ++i;
    } else if (c == '}') {
      has_key = false;
      if (depth > 0) --depth;
      ++i;
    } else {
      ++i;
    }
  }
}

std::vector<VdfToken> read_vdf_tokens(std::string_view text) {
  std::vector<VdfToken> tokens;
  read_vdf_pairs(
      text, [](std::string_view, uint32_t) { return true; },
      [&](VdfToken token) { tokens.push_back(std::move(token)); });
  return tokens;
}

}  // namespace vedur::capture::games
