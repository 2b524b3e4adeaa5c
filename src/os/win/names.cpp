#include "os/win/names.h"

#include <unicode/uchar.h>

namespace vedur::os::win {

char16_t upcase_unit(char16_t unit) {
  if (unit < 0x80) return (unit >= u'a' && unit <= u'z') ? static_cast<char16_t>(unit - 0x20) : unit;
  if (unit >= 0xD800 && unit <= 0xDFFF) return unit;  // surrogates are compared as they stand
  const UChar32 upper = u_toupper(static_cast<UChar32>(unit));
  return upper <= 0xFFFF ? static_cast<char16_t>(upper) : unit;
}

bool names_equal(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (upcase_unit(a[i]) != upcase_unit(b[i])) return false;
  }
  return true;
}

}  // namespace vedur::os::win
