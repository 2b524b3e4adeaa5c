#pragma once
// Names as the system compares them where case does not matter (registry keys and values,
// file names on NTFS): unit by unit, each UTF-16 unit taken by its simple upper-case form.

#include <string_view>

namespace vedur::os::win {

char16_t upcase_unit(char16_t unit);
bool names_equal(std::u16string_view a, std::u16string_view b);

}  // namespace vedur::os::win
