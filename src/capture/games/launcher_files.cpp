#include "capture/games/launcher_files.h"

#include "core/text.h"
#include "core/utf8.h"
#include "os/kernel/kernel.h"
#include "os/win/environment.h"
#include "os/win/error.h"
#include "os/win/files.h"
#include "os/win/path.h"
#include "os/win/registry.h"

namespace vedur::capture::games {

namespace win = os::win;

std::string path_text(std::u16string_view path) { return core::utf16_to_utf8_lossy(path); }
std::u16string path_units(std::string_view text) { return core::utf8_to_utf16_lossy(text); }

Result<std::string> steam_root_from_registry() {
  constexpr uint32_t kUnits = 1024;
  char16_t buffer[kUnits] = {};
  uint32_t size = sizeof buffer;
  const uint32_t status = win::RegGetValueW(win::kHkeyCurrentUser, u"Software\\Valve\\Steam", u"SteamPath",
                                            win::kRrfRtRegSz, nullptr, buffer, &size);
  if (status != win::kErrorSuccess) return Errf("RegGetValueW(SteamPath): {}", win::win_error(status).text());
  std::u16string_view units(buffer, kUnits);
  if (auto nul = units.find(u'\0'); nul != std::u16string_view::npos) units = units.substr(0, nul);
  if (units.empty()) return Err("SteamPath is empty");
  return core::utf16_to_utf8_lossy(units);
}

std::u16string program_data_folder() {
  if (auto v = win::get_environment_variable(u"ProgramData")) return *v;
  return u"C:\\ProgramData";
}

Result<std::vector<std::u16string>> list_folder(std::u16string_view folder) {
  win::FindData data;
  const std::u16string pattern = win::join_path(folder, u"*");
  win::Handle find = win::FindFirstFileW(pattern.c_str(), &data);
  if (find == win::kInvalidHandleValue) {
    // A drive's root lists no dot entries, so an empty one matches nothing.
    if (win::GetLastError() == win::kErrorFileNotFound) return std::vector<std::u16string>{};
    return Errf("FindFirstFileW({}): {}", path_text(pattern), win::last_win_error().text());
  }
  std::vector<std::u16string> names;
  for (bool more = true; more;) {
    std::u16string name(data.file_name);
    if (name != u"." && name != u"..") names.push_back(std::move(name));
    // A failed step passes over the entry it could not read; only the end stops the listing.
    for (;;) {
      if (win::FindNextFileW(find, &data)) break;
      if (win::GetLastError() == win::kErrorNoMoreFiles) {
        more = false;
        break;
      }
    }
  }
  win::FindClose(find);
  return names;
}

bool is_existing_folder(std::u16string_view path) {
  const std::u16string p(path);
  const uint32_t attributes = win::GetFileAttributesW(p.c_str());
  return attributes != win::kInvalidFileAttributes && (attributes & win::kFileAttributeDirectory) != 0;
}

Result<std::vector<uint8_t>> read_file_bytes(std::u16string_view path) {
  auto bytes = win::read_whole_file(path, kLauncherFileCap);
  if (!bytes) {
    if (bytes.error().hresult == win::win_error(win::kErrorFileTooLarge).hresult) {
      return Errf("{}: larger than {} MiB", path_text(path), kLauncherFileCap >> 20);
    }
    return Errf("{}: {}", path_text(path), bytes.error().text());
  }
  return std::move(*bytes);
}

Result<std::string> read_file_text(std::u16string_view path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return tl::unexpected(bytes.error());
  std::string text(bytes->begin(), bytes->end());
  if (!core::valid_utf8(text)) return Errf("{}: not UTF-8", path_text(path));
  return text;
}

}  // namespace vedur::capture::games
