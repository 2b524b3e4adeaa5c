#include "os/shell/plugins/desktop_entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/fs/data_files.h"
#include "os/fs/tree.h"

namespace vedur::os::shell::plugins {

namespace {

// Whether `s` is well-formed UTF-8 without control characters (C0 and DEL).
bool plain_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

Result<std::string> desktop_exec_argument(std::string_view arg) {
  if (!plain_utf8(arg)) return Errf("{:?} cannot stand in a desktop entry", arg);
  // An argument without a reserved character stands as it is ('%' doubled): also openers that
  // take the line's words as they are (xdg-open's own fallback) then find the program.
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  if (!arg.empty() && arg.find_first_of(kReserved) == std::string_view::npos) {
    std::string out;
    for (char c : arg) {
      out += c;
      if (c == '%') out += '%';
    }
    return out;
  }
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

Result<std::string> desktop_string_value(std::string_view value) {
  if (!plain_utf8(value)) return Errf("{:?} cannot stand in a desktop entry", value);
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

Result<fs::path> current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Errf("the program's own path: {}", ec.message());
  return exe;
}

Result<fs::path> program_path_for_entries() {
  auto exe = current_executable();
  if (!exe) return exe;
  struct stat running {};
  if (::stat("/proc/self/exe", &running) != 0) return Errf("the program's own file: {}", std::strerror(errno));
  struct stat named {};
  auto same_file = [&running](const struct stat& st) {
    return st.st_dev == running.st_dev && st.st_ino == running.st_ino;
  };
  if (::stat(exe->c_str(), &named) == 0 && same_file(named)) return exe;
  // A file that lost its name is shown as the path it had, then " (deleted)".
  constexpr std::string_view kUnlinked = " (deleted)";
  const std::string shown = exe->string();
  if (!shown.ends_with(kUnlinked)) return Errf("the program's file moved while its path was read ({})", shown);
  fs::path started = shown.substr(0, shown.size() - kUnlinked.size());
  if (::stat(started.c_str(), &named) == 0 && S_ISREG(named.st_mode) && ::access(started.c_str(), X_OK) == 0) {
    return started;
  }
  return Errf(
      "{} was removed, or replaced by a file that cannot run, since this program started: an entry "
      "naming it could never start (start the program again from where it is now)",
      started.string());
}

Result<bool> write_if_changed(const fs::path& path, const std::string& text) {
  // An entry larger than the new text is another one: it is not read.
  if (auto old = os::fs::read_small_file(path, text.size(), "desktop entry this program writes"); old && *old == text) {
    return false;
  }
  if (auto made = os::fs::create_dirs(path.parent_path()); !made) return Err(made.error().text);
  // Replaced whole, never written through what else stands at its name.
  if (auto written = os::fs::write_file_replacing(path, text); !written) return Err(written.error().text);
  return true;
}

}  // namespace vedur::os::shell::plugins
