#include "capture/games/normalize.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace vedur::capture::games {

namespace {

bool games_keeps(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Appends the full lower-case mapping of `c` alone (root locale: no language rules, and with
// no neighbours no context rule applies).
void games_append_lower(std::string& out, UChar32 c) {
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, c);
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t dst_len = u_strToLower(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || dst_len > 8) {
    // No lower-case mapping is longer than three units; keep the simple mapping regardless.
    UChar32 lower = u_tolower(c);
    char buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, lower);
    out.append(buf, static_cast<size_t>(n));
    return;
  }
  for (int32_t i = 0; i < dst_len;) {
    UChar32 m;
    U16_NEXT(dst, i, dst_len, m);
    char buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, m);
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::string normalize_game_name(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  const auto* s = reinterpret_cast<const uint8_t*>(title.data());
  const auto len = static_cast<int32_t>(title.size());
  for (int32_t i = 0; i < len;) {
    uint8_t b = s[i];
    if (b < 0x80) {
      // ASCII: letters and digits are the only kept characters, and lower-casing is plain.
      ++i;
      if (b >= 'A' && b <= 'Z') {
        out.push_back(static_cast<char>(b - 'A' + 'a'));
      } else if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) {
        out.push_back(static_cast<char>(b));
      }
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0) continue;  // ill-formed: U+FFFD, a symbol
    if (games_keeps(c)) games_append_lower(out, c);
  }
  return out;
}

}  // namespace vedur::capture::games
