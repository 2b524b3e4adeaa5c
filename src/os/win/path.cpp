#include "os/win/path.h"

namespace vedur::os::win {

namespace {
bool is_path_separator(char16_t c) { return c == u'\\' || c == u'/'; }
}  // namespace

bool is_absolute_path(std::u16string_view path) {
  if (path.size() >= 2 && is_path_separator(path[0]) && is_path_separator(path[1])) return true;
  const char16_t d = path.empty() ? 0 : static_cast<char16_t>(path[0] | 0x20);
  return path.size() >= 3 && d >= u'a' && d <= u'z' && path[1] == u':' && is_path_separator(path[2]);
}

std::u16string join_path(std::u16string_view left, std::u16string_view right) {
  if (is_absolute_path(right)) return std::u16string(right);
  std::u16string out(left);
  if (!out.empty() && !is_path_separator(out.back())) out += u'\\';
  out += right;
  return out;
}

}  // namespace vedur::os::win
