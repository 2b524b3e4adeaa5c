#pragma once
// Helpers of the build-time generators that write C++ sources.

#include <cstdint>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vedur::tools {

// `bytes` as a C++ string literal, split into adjacent literals over lines. Printable ASCII is
// kept; every other byte (and the quote, backslash and question mark) is a three-digit octal
// escape, which cannot run into the next character.
inline std::string cpp_string_literal(std::span<const uint8_t> bytes, std::string_view indent = "  ") {
  std::string out = "\"";
  size_t line = 0;
  for (uint8_t b : bytes) {
    if (line >= 96) {
      out += "\"\n";
      out += indent;
      out += '"';
      line = 0;
    }
    if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\' && b != '?') {
      out += static_cast<char>(b);
      line += 1;
    } else {
      const char esc[] = {'\\', static_cast<char>('0' + (b >> 6)), static_cast<char>('0' + ((b >> 3) & 7)),
                          static_cast<char>('0' + (b & 7))};
      out.append(esc, 4);
      line += 4;
    }
  }
  out += '"';
  return out;
}

inline std::string cpp_string_literal(std::string_view text, std::string_view indent = "  ") {
  return cpp_string_literal(
      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), indent);
}

// Splits "a::b::name" into the namespace "a::b" and the name.
inline std::pair<std::string, std::string> split_qualified(std::string_view qualified) {
  size_t cut = qualified.rfind("::");
  if (cut == std::string_view::npos) return {"", std::string(qualified)};
  return {std::string(qualified.substr(0, cut)), std::string(qualified.substr(cut + 2))};
}

// Writes `text` to `path`. False when the file cannot be written.
inline bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

}  // namespace vedur::tools
