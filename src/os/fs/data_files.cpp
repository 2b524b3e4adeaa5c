#include "os/fs/data_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/sim/fault_plan.h"

namespace vedur::os::fs {

namespace {

// The planned failure of `call` on `path` as an error text.
std::string data_files_planned_error(const sim::Planned& p, std::string_view call,
                                     const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", call, path.string(), p.error().text());
}

std::string data_files_errno(std::string_view what, const std::filesystem::path& path, int err) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(err));
}

}  // namespace

Status create_dir_all(const std::filesystem::path& dir) {
  if (auto p = sim::planned("CreateDirectoryW")) {
    if (p.fail) return Err(data_files_planned_error(p, "create folder", dir));
    return Ok();
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Errf("create folder {}: {}", dir.string(), ec.message());
  return Ok();
}

Result<std::string> read_small_file(const std::filesystem::path& path, uint64_t limit, std::string_view what) {
  if (auto p = sim::planned("ReadFile")) {
    if (p.fail) return Err(data_files_planned_error(p, "read", path));
    return std::string();
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Err(data_files_errno("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = errno;
    ::close(fd);
    if (S_ISREG(st.st_mode)) return Err(data_files_errno("stat", path, err));
    return Errf("read {}: not a regular file", path.string());
  }
  // Its size as it claims it: a larger file is left unread (a sparse one takes no disk at all).
  if (static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return Errf("{} holds {} bytes, more than any {} ({} bytes)", path.string(), st.st_size, what, limit);
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    // One byte past the limit tells a file that grew meanwhile.
    const uint64_t left = limit - out.size();
    const size_t want = left >= sizeof buf ? sizeof buf : static_cast<size_t>(left) + 1;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Err(data_files_errno("read", path, err));
    }
    if (n == 0) break;
    if (static_cast<uint64_t>(n) > left) {
      ::close(fd);
      return Errf("{} holds more than any {} ({} bytes)", path.string(), what, limit);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<core::WallTime> last_write_time(const std::filesystem::path& path) {
  if (auto p = sim::planned("GetFileTime")) {
    if (p.fail) return Err(data_files_planned_error(p, "file time of", path));
    return core::WallTime{};
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err(data_files_errno("stat", path, errno));
  auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) +
                     std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(since_epoch));
}

}  // namespace vedur::os::fs
