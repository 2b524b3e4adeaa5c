#include "os/win/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>

#include "core/text.h"
#include "os/kernel/kernel.h"
#include "os/sim/world.h"
#include "os/win/error.h"
#include "os/win/fault.h"
#include "os/win/names.h"

namespace vedur::os::win {

namespace {

namespace fs = std::filesystem;

// A drive-rooted path as its components: the drive ("C:") first, then the names, with "." and
// ".." resolved. None for a path that is not drive-rooted.
std::optional<std::vector<std::u16string>> components(std::u16string_view path) {
  if (path.size() < 2 || path[0] > 0x7F || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != u':') {
    return std::nullopt;
  }
  if (path.size() > 2 && path[2] != u'\\' && path[2] != u'/') return std::nullopt;  // drive-relative
  std::vector<std::u16string> out{{static_cast<char16_t>(std::toupper(static_cast<unsigned char>(path[0]))), u':'}};
  size_t i = 2;
  while (i < path.size()) {
    size_t end = path.find_first_of(u"\\/", i);
    if (end == std::u16string_view::npos) end = path.size();
    std::u16string name(path.substr(i, end - i));
    if (name == u"..") {
      if (out.size() > 1) out.pop_back();
    } else if (!name.empty() && name != u".") {
      out.push_back(std::move(name));
    }
    i = end + 1;
  }
  return out;
}

// The name of `wanted` in the real folder `dir`: itself when an entry has exactly that name,
// else the first entry whose name matches it ignoring case, else itself.
std::string real_name_in(const fs::path& dir, const std::u16string& wanted) {
  const std::string as_written = core::utf16_to_utf8_lossy(wanted);
  std::error_code ec;
  if (fs::symlink_status(dir / as_written, ec).type() != fs::file_type::not_found) return as_written;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (names_equal(core::utf8_to_utf16_lossy(name), wanted)) return name;
  }
  return as_written;
}

struct ResolvedPath {
  fs::path real;
  bool drive_root = false;  // the path is a drive's root ("C:\")
};

std::optional<ResolvedPath> resolve(std::u16string_view windows_path) {
  auto wanted = components(windows_path);
  if (!wanted) return std::nullopt;
  std::optional<fs::path> best;
  size_t best_depth = 0;
  for (const auto& entry : sim::World::global().drives()) {
    auto prefix = components(entry.windows_path);
    if (!prefix || prefix->size() > wanted->size() || prefix->size() <= best_depth) continue;
    bool holds = true;
    for (size_t i = 0; i < prefix->size() && holds; ++i) holds = names_equal((*prefix)[i], (*wanted)[i]);
    if (!holds) continue;
    best = fs::path(entry.real_path);
    best_depth = prefix->size();
  }
  if (!best) return std::nullopt;
  fs::path real = *best;
  for (size_t i = best_depth; i < wanted->size(); ++i) real /= real_name_in(real, (*wanted)[i]);
  return ResolvedPath{std::move(real), wanted->size() == 1};
}

tl::unexpected<core::WinError> file_failure(uint32_t code) {
  SetLastError(code);
  return core::WinErr(win_error(code));
}

// Why a real path that is not there cannot be opened: a missing file in a folder that is
// there, or a missing folder on the way.
uint32_t missing_code(const fs::path& real) {
  std::error_code ec;
  return fs::is_directory(real.parent_path(), ec) ? kErrorFileNotFound : kErrorPathNotFound;
}

// '*' any run of units, '?' one unit, everything else one unit equal ignoring case.
bool wildcard_match(std::u16string_view pattern, std::u16string_view name) {
  size_t p = 0, n = 0, star = std::u16string_view::npos, retry = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      retry = n;
    } else if (p < pattern.size() && (pattern[p] == u'?' || upcase_unit(pattern[p]) == upcase_unit(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::u16string_view::npos) {
      p = star + 1;
      n = ++retry;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

struct FindEntry {
  std::u16string name;
  uint32_t attributes = 0;
  uint64_t size = 0;
};

struct FindObject final : kernel::Object {
  std::mutex mutex;
  std::vector<FindEntry> entries;
  size_t next = 0;
};

void fill_find_data(const FindEntry& e, FindData* data) {
  std::memset(data->file_name, 0, sizeof data->file_name);
  const size_t n = std::min<size_t>(e.name.size(), 259);
  std::memcpy(data->file_name, e.name.data(), n * sizeof(char16_t));
  data->attributes = e.attributes;
  data->size = e.size;
}

uint32_t attributes_of(const fs::path& real, uint64_t* size) {
  std::error_code ec;
  auto st = fs::status(real, ec);
  if (ec) st = fs::symlink_status(real, ec);  // a link to nothing is still an entry
  if (fs::is_directory(st)) return kFileAttributeDirectory;
  if (size && fs::is_regular_file(st)) {
    const auto n = fs::file_size(real, ec);
    *size = ec ? 0 : n;
  }
  return kFileAttributeNormal;
}

}  // namespace

std::optional<std::filesystem::path> real_path_of(std::u16string_view windows_path) {
  auto r = resolve(windows_path);
  if (!r) return std::nullopt;
  return std::move(r->real);
}

core::WinResult<std::vector<uint8_t>> read_whole_file(std::u16string_view windows_path) {
  return read_whole_file(windows_path, std::numeric_limits<uint64_t>::max());
}

core::WinResult<std::vector<uint8_t>> read_whole_file(std::u16string_view windows_path, uint64_t max_bytes) {
  static std::once_flag too_large_text;
  std::call_once(too_large_text, [] {
    core::register_system_message(static_cast<uint32_t>(kernel::hresult_from_win32(kErrorFileTooLarge)),
                                  "The file size exceeds the limit allowed and cannot be saved.");
  });
  if (auto f = detail::take_fault("CreateFileW"); f.fail) return core::WinErr(f.error());
  auto real = real_path_of(windows_path);
  if (!real) return file_failure(kErrorPathNotFound);
  // Opened without waiting (a FIFO without a writer would block an ordinary open), then
  // refused unless it is a regular file.
  const int fd = ::open(real->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return file_failure(missing_code(*real));
    return file_failure(kErrorAccessDenied);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return file_failure(kErrorAccessDenied);
  }
  if (auto f = detail::take_fault("ReadFile")) {
    ::close(fd);
    if (f.fail) return core::WinErr(f.error());
    return std::vector<uint8_t>{};
  }
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return file_failure(kErrorFileTooLarge);
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return file_failure(kErrorAccessDenied);
    }
    if (n == 0) break;
    if (static_cast<uint64_t>(n) > max_bytes - bytes.size()) {
      ::close(fd);
      return file_failure(kErrorFileTooLarge);
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  return bytes;
}

uint32_t GetFileAttributesW(const char16_t* path) {
  if (auto f = detail::take_fault("GetFileAttributesW"); f.fail) return kInvalidFileAttributes;
  auto r = path ? resolve(path) : std::nullopt;
  if (!r) {
    SetLastError(kErrorPathNotFound);
    return kInvalidFileAttributes;
  }
  std::error_code ec;
  if (fs::symlink_status(r->real, ec).type() == fs::file_type::not_found) {
    SetLastError(missing_code(r->real));
    return kInvalidFileAttributes;
  }
  return attributes_of(r->real, nullptr);
}

Handle FindFirstFileW(const char16_t* pattern, FindData* data) {
  if (auto f = detail::take_fault("FindFirstFileW"); f.fail) return kInvalidHandleValue;
  if (!pattern || !data) {
    SetLastError(kErrorInvalidParameter);
    return kInvalidHandleValue;
  }
  const std::u16string_view text(pattern);
  const size_t cut = text.find_last_of(u"\\/");
  if (cut == std::u16string_view::npos || cut + 1 == text.size()) {
    SetLastError(kErrorFileNotFound);
    return kInvalidHandleValue;
  }
  std::u16string name_pattern(text.substr(cut + 1));
  if (name_pattern == u"*.*") name_pattern = u"*";
  auto folder = resolve(text.substr(0, cut + 1));
  if (!folder) {
    SetLastError(kErrorPathNotFound);
    return kInvalidHandleValue;
  }
  std::error_code ec;
  const auto st = fs::status(folder->real, ec);
  if (!fs::exists(st)) {
    SetLastError(kErrorPathNotFound);
    return kInvalidHandleValue;
  }
  if (!fs::is_directory(st)) {
    SetLastError(kErrorDirectory);
    return kInvalidHandleValue;
  }
  auto find = std::make_shared<FindObject>();
  if (!folder->drive_root) {
    for (const char16_t* dot : {u".", u".."}) {
      if (wildcard_match(name_pattern, dot)) find->entries.push_back({dot, kFileAttributeDirectory, 0});
    }
  }
  fs::directory_iterator it(folder->real, ec);
  if (ec) {
    SetLastError(kErrorAccessDenied);
    return kInvalidHandleValue;
  }
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::u16string name = core::utf8_to_utf16_lossy(it->path().filename().string());
    if (!wildcard_match(name_pattern, name)) continue;
    FindEntry e{std::move(name), 0, 0};
    e.attributes = attributes_of(it->path(), &e.size);
    find->entries.push_back(std::move(e));
  }
  if (find->entries.empty()) {
    SetLastError(kErrorFileNotFound);
    return kInvalidHandleValue;
  }
  fill_find_data(find->entries[0], data);
  find->next = 1;
  return kernel::open_handle(std::move(find));
}

bool FindNextFileW(Handle find, FindData* data) {
  auto obj = kernel::object_as<FindObject>(find);
  if (!obj || !data) {
    SetLastError(obj ? kErrorInvalidParameter : kErrorInvalidHandle);
    return false;
  }
  std::lock_guard lock(obj->mutex);
  if (obj->next >= obj->entries.size()) {
    SetLastError(kErrorNoMoreFiles);
    return false;
  }
  const FindEntry& e = obj->entries[obj->next++];
  if (auto f = detail::take_fault("FindNextFileW"); f.fail) return false;
  fill_find_data(e, data);
  return true;
}

bool FindClose(Handle find) {
  if (!kernel::object_as<FindObject>(find)) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  return kernel::close_handle(find);
}

}  // namespace vedur::os::win
