#include "os/win/files.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "core/text.h"
#include "os/sim/world.h"
#include "os/win/error.h"
#include "os/win/fault.h"

namespace vedur::os::win {

namespace {

// A drive-rooted path as its components: the drive ("C:") first, then the names, with "." and
// ".." resolved. None for a path that is not drive-rooted.
std::optional<std::vector<std::string>> components(std::u16string_view windows_path) {
  const std::string path = core::utf16_to_utf8_lossy(windows_path);
  if (path.size() < 2 || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':') {
    return std::nullopt;
  }
  if (path.size() > 2 && path[2] != '\\' && path[2] != '/') return std::nullopt;  // drive-relative
  std::vector<std::string> out{{static_cast<char>(std::toupper(static_cast<unsigned char>(path[0]))), ':'}};
  size_t i = 2;
  while (i < path.size()) {
    size_t end = path.find_first_of("\\/", i);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(i, end - i);
    if (name == "..") {
      if (out.size() > 1) out.pop_back();
    } else if (!name.empty() && name != ".") {
      out.push_back(std::move(name));
    }
    i = end + 1;
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> real_path_of(std::u16string_view windows_path) {
  auto wanted = components(windows_path);
  if (!wanted) return std::nullopt;
  std::optional<std::filesystem::path> best;
  size_t best_depth = 0;
  for (const auto& entry : sim::World::global().drives()) {
    auto prefix = components(entry.windows_path);
    if (!prefix || prefix->size() > wanted->size() || prefix->size() <= best_depth) continue;
    bool holds = true;
    for (size_t i = 0; i < prefix->size() && holds; ++i) {
      holds = core::ascii_iequals((*prefix)[i], (*wanted)[i]);
    }
    if (!holds) continue;
    std::filesystem::path real(entry.real_path);
    for (size_t i = prefix->size(); i < wanted->size(); ++i) real /= (*wanted)[i];
    best = std::move(real);
    best_depth = prefix->size();
  }
  return best;
}

core::WinResult<std::vector<uint8_t>> read_whole_file(std::u16string_view windows_path) {
  auto fail = [](uint32_t code) {
    SetLastError(code);
    return core::WinErr(win_error(code));
  };
  if (auto f = detail::take_fault("CreateFileW"); f.fail) return core::WinErr(f.error());
  auto real = real_path_of(windows_path);
  if (!real) return fail(kErrorPathNotFound);
  std::error_code ec;
  const auto status = std::filesystem::status(*real, ec);
  if (!std::filesystem::exists(status)) {
    const bool folder_there = std::filesystem::is_directory(real->parent_path(), ec);
    return fail(folder_there ? kErrorFileNotFound : kErrorPathNotFound);
  }
  if (std::filesystem::is_directory(status)) return fail(kErrorAccessDenied);
  std::ifstream in(*real, std::ios::binary);
  if (!in) return fail(kErrorAccessDenied);
  if (auto f = detail::take_fault("ReadFile")) {
    if (f.fail) return core::WinErr(f.error());
    return std::vector<uint8_t>{};
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(kErrorAccessDenied);
  return bytes;
}

}  // namespace vedur::os::win
