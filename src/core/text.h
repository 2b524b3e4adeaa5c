#pragma once
// Text helpers for what the platform hands over: UTF-16 that may hold unpaired surrogates
// (converted with replacement, never with a throwing converter), Unicode white-space trimming
// and ASCII-only case folding.

#include <cstddef>
#include <string>
#include <string_view>

namespace vedur::core {

// Appends the UTF-8 form of a code point (a scalar value: callers pass no surrogate).
void append_utf8(std::string& out, char32_t c);

// UTF-16 to UTF-8; every unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view units);
// UTF-8 to UTF-16; every byte that does not start a well-formed sequence becomes U+FFFD.
std::u16string utf8_to_utf16_lossy(std::string_view text);
// Bytes to UTF-8: every maximal part of an ill-formed sequence (the longest start of a
// well-formed one, or a single byte) becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);
// `text` (UTF-8) without leading and trailing White_Space characters.
std::string_view trim_unicode_space(std::string_view text);

// The most of a client's text that an error repeats: a longer one is cut there.
inline constexpr size_t kEchoBytes = 64;

// `text` as an error that refuses it repeats it: whole when it has at most kEchoBytes bytes,
// else its start of at most that many, cut between two UTF-8 sequences (never inside one),
// followed by "…". An error says what was wrong with a text; it never carries a client's
// megabytes back to it (or into the log).
std::string echo_start(std::string_view text);

// ASCII letters lower-cased, every other byte unchanged.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace vedur::core
