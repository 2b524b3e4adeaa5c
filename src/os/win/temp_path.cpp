#include "os/win/temp_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "core/private_file.h"
#include "core/text.h"
#include "os/win/fault.h"
#include "os/win/files.h"

namespace vedur::os::win {

uint32_t GetTempPathW(uint32_t size, char16_t* buffer) {
  if (auto f = detail::take_fault("GetTempPathW"); f.fail) return 0;
  std::string dir;
  const int owned = 1;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    dir = std::string(runtime) + "/vedur-temp";
  } else {
    dir = fmt::format("/tmp/vedur-{}", ::geteuid());
  }
  const int fd = core::open_private_dir(dir.c_str(), owned, true);
  // Ours alone: a folder that others may read or write into is not private, whoever owns it.
  struct stat st {};
  const bool private_folder = fd >= 0 && ::fstat(fd, &st) == 0 && (st.st_mode & 077) == 0;
  if (fd >= 0) ::close(fd);
  if (!private_folder) {
    SetLastError(kErrorAccessDenied);
    return 0;
  }
  const std::u16string text = core::utf8_to_utf16_lossy(dir + "/");
  const auto needed = static_cast<uint32_t>(text.size() + 1);
  if (!buffer || size < needed) return needed;
  std::memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
  buffer[text.size()] = 0;
  return static_cast<uint32_t>(text.size());
}

uint32_t GetModuleFileNameW(char16_t* buffer, uint32_t size) {
  if (auto f = detail::take_fault("GetModuleFileNameW"); f.fail) return 0;
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof path)) {
    SetLastError(kErrorFileNotFound);
    return 0;
  }
  const std::u16string text = core::utf8_to_utf16_lossy(std::string_view(path, static_cast<size_t>(n)));
  if (!buffer || size == 0) {
    SetLastError(kErrorInsufficientBuffer);
    return 0;
  }
  if (text.size() + 1 > size) {
    std::memcpy(buffer, text.data(), (size - 1) * sizeof(char16_t));
    buffer[size - 1] = 0;
    SetLastError(kErrorInsufficientBuffer);
    return size;
  }
  std::memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
  buffer[text.size()] = 0;
  return static_cast<uint32_t>(text.size());
}

}  // namespace vedur::os::win
