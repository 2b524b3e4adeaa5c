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

// One argument of an Exec key as it stands in the file, by the Desktop Entry rules: as it is
// when it holds none of the reserved characters (space, tab, line feed, '"', '\'', '\\', '>',
// '<', '~', '|', '&', ';', '$', '*', '?', '#', '(', ')', '`'); else double-quoted, with '"', '`',
// '$' and '\\' escaped inside the quotes, that escape's backslash doubled again by the file's own
// string escaping. '%' is written "%%" in either form. Refused: text that is not UTF-8, or holds
// a control character.
Result<std::string> desktop_exec_argument(std::string_view arg);

// A value of a string key (Name): refused when not UTF-8 or holding a control character.
Result<std::string> desktop_string_value(std::string_view value);

// The absolute path of the running program, as the system names its file now.
Result<fs::path> current_executable();

// The path a desktop entry starts this program by: the program's file where the system names it
// now; or, when that file was replaced since the program started (an update or a rebuild put a
// new file in its place, so the running one has no name left), the path it was started from,
// as long as a file that can run stands there. An error when none does (the file was removed,
// or what stands there cannot run): an entry naming it could never start.
Result<fs::path> program_path_for_entries();

// Writes `text` to `path` (creating its folder) unless the file already holds exactly that text;
// answers whether it wrote. The new file replaces the old one whole (written beside it, then
// renamed).
Result<bool> write_if_changed(const fs::path& path, const std::string& text);

}  // namespace vedur::os::shell::plugins
