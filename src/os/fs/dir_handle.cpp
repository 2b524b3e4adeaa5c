#include "os/fs/dir_handle.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "os/sim/fault_plan.h"

namespace vedur::os::fs {

namespace {

// Codes below this are errno values; above, Windows error codes.
constexpr uint32_t kLargestErrno = 4095;

FsError dir_error(std::string_view call, std::string_view name, int err) {
  return FsError{err, fmt::format("{} {}: {}", call, name, std::strerror(err))};
}

// The planned failure of `call` as the error the system call would give.
FsError dir_planned_error(const sim::Planned& p, std::string_view call, std::string_view name) {
  if (p.code <= kLargestErrno) {
    int err = static_cast<int>(p.code);
    std::string text = p.message.empty() ? std::string(std::strerror(err)) : p.message;
    return FsError{err, fmt::format("{} {}: {}", call, name, text)};
  }
  return FsError{0, fmt::format("{} {}: {}", call, name, p.error().text())};
}

tl::unexpected<FsError> fail(FsError e) { return tl::unexpected<FsError>(std::move(e)); }

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

int detail::renameat2_noreplace(int from_fd, const char* from, int to_fd, const char* to) {
#ifdef SYS_renameat2
  return static_cast<int>(::syscall(SYS_renameat2, from_fd, from, to_fd, to, 1u /* RENAME_NOREPLACE */));
#else
  errno = ENOSYS;
  return -1;
#endif
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// --- FileLock --------------------------------------------------------------------------------

FileLock::FileLock(FileLock&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), device_(o.device_), inode_(o.inode_) {}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    close_quietly(fd_);
    fd_ = std::exchange(o.fd_, -1);
    device_ = o.device_;
    inode_ = o.inode_;
  }
  return *this;
}

// The lock ends with the last descriptor of its open file: this one, once the caller's is closed.
FileLock::~FileLock() { close_quietly(fd_); }

bool FileLock::is_named(const DirHandle& dir, std::string_view name) const {
  if (fd_ < 0 || !is_plain_name(name)) return false;
  struct stat st {};
  if (::fstatat(dir.fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == device_ && static_cast<uint64_t>(st.st_ino) == inode_;
}

FsResult<std::optional<FileLock>> lock_file(int fd, std::string_view name) {
  if (auto p = sim::planned("LockFileEx")) {
    if (p.fail) return fail(dir_planned_error(p, "lock", name));
    return std::optional<FileLock>();
  }
  FileLock lock;
  lock.fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (lock.fd_ < 0) return fail(dir_error("lock", name, errno));
  struct stat st {};
  if (::fstat(lock.fd_, &st) != 0) return fail(dir_error("lock", name, errno));
  lock.device_ = static_cast<uint64_t>(st.st_dev);
  lock.inode_ = static_cast<uint64_t>(st.st_ino);
  int rc;
  do {
    rc = ::flock(lock.fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return fail(dir_error("lock", name, errno));
  }
  return std::optional<FileLock>(std::move(lock));
}

// --- FileHandle ------------------------------------------------------------------------------

FileHandle::FileHandle(FileHandle&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), name_(std::move(o.name_)) {}

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    close_quietly(fd_);
    fd_ = std::exchange(o.fd_, -1);
    name_ = std::move(o.name_);
  }
  return *this;
}

FileHandle::~FileHandle() { close_quietly(fd_); }

FsResult<void> FileHandle::write_all(std::string_view bytes, size_t chunk) {
  if (fd_ < 0) return fail(dir_error("write", name_, EBADF));
  if (chunk == 0) chunk = 1;
  size_t done = 0;
  while (done < bytes.size()) {
    size_t want = std::min(chunk, bytes.size() - done);
    if (auto p = sim::planned("WriteFile")) {
      if (p.fail) return fail(dir_planned_error(p, "write", name_));
      return fail(FsError{EIO, fmt::format("write {}: no progress", name_)});
    }
    ssize_t n = ::write(fd_, bytes.data() + done, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(dir_error("write", name_, errno));
    if (n == 0) return fail(FsError{EIO, fmt::format("write {}: no progress", name_)});
    done += static_cast<size_t>(n);
  }
  return {};
}

FsResult<void> FileHandle::sync() {
  if (fd_ < 0) return fail(dir_error("flush", name_, EBADF));
  if (auto p = sim::planned("FlushFileBuffers")) {
    if (p.fail) return fail(dir_planned_error(p, "flush", name_));
    return fail(FsError{EIO, fmt::format("flush {}: not flushed", name_)});
  }
  if (::fsync(fd_) != 0) return fail(dir_error("flush", name_, errno));
  return {};
}

FsResult<void> FileHandle::close() {
  int fd = std::exchange(fd_, -1);
  if (fd < 0) return {};
  if (::close(fd) != 0) return fail(dir_error("close", name_, errno));
  return {};
}

// --- DirHandle -------------------------------------------------------------------------------

DirHandle::DirHandle(DirHandle&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

DirHandle& DirHandle::operator=(DirHandle&& o) noexcept {
  if (this != &o) {
    close_quietly(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

DirHandle::~DirHandle() { close_quietly(fd_); }

FsResult<DirHandle> DirHandle::open_subdir(std::string_view name) const {
  std::string shown = (path_ / std::string(name)).string();
  if (!is_plain_name(name)) return fail(dir_error("open folder", shown, EINVAL));
  if (auto p = sim::planned("CreateFileW")) {
    if (p.fail) return fail(dir_planned_error(p, "open folder", shown));
    return fail(dir_error("open folder", shown, ENOENT));
  }
  std::string n(name);
  int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(dir_error("open folder", shown, errno));
  return DirHandle(fd, path_ / n);
}

FsResult<DirHandle> DirHandle::open_or_create_subdir(std::string_view name) const {
  std::string shown = (path_ / std::string(name)).string();
  if (!is_plain_name(name)) return fail(dir_error("create folder", shown, EINVAL));
  if (auto p = sim::planned("CreateDirectoryW")) {
    if (p.fail) return fail(dir_planned_error(p, "create folder", shown));
    return fail(dir_error("create folder", shown, ENOENT));
  }
  std::string n(name);
  if (::mkdirat(fd_, n.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail(dir_error("create folder", shown, errno));
  }
  int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(dir_error("open folder", shown, errno));
  return DirHandle(fd, path_ / n);
}

FsResult<FileHandle> DirHandle::create_new_file(std::string_view name) const {
  std::string shown = (path_ / std::string(name)).string();
  if (!is_plain_name(name)) return fail(dir_error("create", shown, EINVAL));
  if (auto p = sim::planned("CreateFileW")) {
    if (p.fail) return fail(dir_planned_error(p, "create", shown));
    return fail(dir_error("create", shown, ENOENT));
  }
  std::string n(name);
  int fd = ::openat(fd_, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(dir_error("create", shown, errno));
  return FileHandle(fd, shown);
}

FsResult<bool> DirHandle::rename_noreplace(std::string_view from, std::string_view to) const {
  std::string shown = (path_ / std::string(from)).string();
  if (!is_plain_name(from) || !is_plain_name(to)) return fail(dir_error("rename", shown, EINVAL));
  if (auto p = sim::planned("MoveFileExW")) {
    if (p.fail) return fail(dir_planned_error(p, "rename", shown));
    return fail(FsError{EIO, fmt::format("rename {}: not moved", shown)});
  }
  std::string f(from), t(to);
  if (detail::renameat2_noreplace(fd_, f.c_str(), fd_, t.c_str()) == 0) return true;
  int err = errno;
  if (err == EEXIST) return false;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return fail(dir_error("rename", shown, err));
  // No RENAME_NOREPLACE here: a hard link refuses an existing name the same way.
  if (::linkat(fd_, f.c_str(), fd_, t.c_str(), 0) != 0) {
    if (errno == EEXIST) return false;
    return fail(dir_error("rename", shown, errno));
  }
  if (::unlinkat(fd_, f.c_str(), 0) != 0) return fail(dir_error("rename", shown, errno));
  return true;
}

FsResult<void> DirHandle::remove_file(std::string_view name) const {
  std::string shown = (path_ / std::string(name)).string();
  if (!is_plain_name(name)) return fail(dir_error("delete", shown, EINVAL));
  if (auto p = sim::planned("DeleteFileW")) {
    if (p.fail) return fail(dir_planned_error(p, "delete", shown));
    return fail(FsError{EIO, fmt::format("delete {}: not deleted", shown)});
  }
  std::string n(name);
  if (::unlinkat(fd_, n.c_str(), 0) != 0 && errno != ENOENT) {
    return fail(dir_error("delete", shown, errno));
  }
  return {};
}

bool DirHandle::exists(std::string_view name) const {
  if (!is_plain_name(name)) return false;
  struct stat st {};
  std::string n(name);
  return ::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

FsResult<uint64_t> DirHandle::file_size(std::string_view name) const {
  std::string shown = (path_ / std::string(name)).string();
  if (!is_plain_name(name)) return fail(dir_error("stat", shown, EINVAL));
  struct stat st {};
  std::string n(name);
  if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(dir_error("stat", shown, errno));
  }
  if (!S_ISREG(st.st_mode)) return fail(dir_error("stat", shown, EINVAL));
  return static_cast<uint64_t>(st.st_size);
}

FsResult<void> DirHandle::sync() const {
  std::string shown = path_.string();
  if (auto p = sim::planned("FlushFileBuffers")) {
    if (p.fail) return fail(dir_planned_error(p, "flush folder", shown));
    return fail(FsError{EIO, fmt::format("flush folder {}: not flushed", shown)});
  }
  if (::fsync(fd_) != 0) return fail(dir_error("flush folder", shown, errno));
  return {};
}

FsResult<DirHandle> open_dir(const std::filesystem::path& path) {
  if (auto p = sim::planned("CreateFileW")) {
    if (p.fail) return fail(dir_planned_error(p, "open folder", path.string()));
    return fail(dir_error("open folder", path.string(), ENOENT));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(dir_error("open folder", path.string(), errno));
  return DirHandle(fd, path);
}

FsResult<DirHandle> open_or_create_dir(const std::filesystem::path& path) {
  if (auto p = sim::planned("CreateDirectoryW")) {
    if (p.fail) return fail(dir_planned_error(p, "create folder", path.string()));
    return fail(dir_error("create folder", path.string(), ENOENT));
  }
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(FsError{ec.value(), fmt::format("create folder {}: {}", path.string(), ec.message())});
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(dir_error("open folder", path.string(), errno));
  return DirHandle(fd, path);
}

}  // namespace vedur::os::fs
