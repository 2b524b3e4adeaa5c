#pragma once
// Desktop entry files (the freedesktop.org Desktop Entry format) that the program writes for
// itself: the URL-scheme handler and the autostart entry. Both start this program by its
// absolute path.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vedur::os::shell::plugins {

namespace fs = std::filesystem;

// One argument of an Exec key as it stands in the file: double-quoted, with '"', '`', '$' and
// '\' escaped inside the quotes, that escape's backslash doubled again by the file's own string
// escaping, and '%' written "%%". Refused: text that is not UTF-8, or holds a control character.
Result<std::string> desktop_exec_argument(std::string_view arg);

// A value of a string key (Name): refused when not UTF-8 or holding a control character.
Result<std::string> desktop_string_value(std::string_view value);

// The absolute path of the running program.
Result<fs::path> current_executable();

// Writes `text` to `path` (creating its folder) unless the file already holds exactly that text;
// answers whether it wrote. The new file replaces the old one whole (written beside it, then
// renamed).
Result<bool> write_if_changed(const fs::path& path, const std::string& text);

}  // namespace vedur::os::shell::plugins
