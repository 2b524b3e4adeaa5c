#pragma once
// Windows paths as texts: the system's rule for joining two of them.

#include <string>
#include <string_view>

namespace vedur::os::win {

// An absolute path: a drive letter, a colon and a separator ("C:\", "c:/"), or a path that
// starts with two separators (a UNC or device path).
bool is_absolute_path(std::u16string_view path);

// `right` appended to `left`: a right part that is absolute replaces the left; otherwise a '\'
// goes between the two unless the left is empty or already ends in '\' or '/'.
std::u16string join_path(std::u16string_view left, std::u16string_view right);

}  // namespace vedur::os::win
