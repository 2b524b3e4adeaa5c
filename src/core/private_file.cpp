#include "core/private_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vedur::core {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
using Why = PrivateOpenFailure::Why;

void note(PrivateOpenFailure* failure, Why why, int error, size_t length, bool file) noexcept {
  if (failure) *failure = {why, error, length, file};
}

// Why opening `name` in `parent` failed: a link where none may be followed, or not the kind of
// entry wanted, else the system's error.
Why classify(int parent, const char* name, bool own, bool want_folder) noexcept {
  struct stat st {};
  if (::fstatat(parent, name, &st, own ? AT_SYMLINK_NOFOLLOW : 0) != 0) return Why::System;
  if (own && S_ISLNK(st.st_mode)) return Why::Link;
  if (want_folder && !S_ISDIR(st.st_mode)) return Why::NotFolder;
  if (!want_folder && !S_ISREG(st.st_mode)) return Why::NotFile;
  return Why::System;
}

// Opens `name` in `parent` (a folder descriptor); follows a link unless `own`, and then also
// insists on a folder of the effective user. Creates it first when asked. `length` is how much
// of the path names it, for a failure.
int open_step(int parent, const char* name, bool own, bool create, size_t length,
              PrivateOpenFailure* failure) noexcept {
  if (create && ::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) {
    const int error = errno;
    note(failure, classify(parent, name, own, true), error, length, false);
    errno = error;
    return -1;
  }
  int fd = ::openat(parent, name, kDirFlags | (own ? O_NOFOLLOW : 0));
  if (fd < 0) {
    const int error = errno;
    note(failure, classify(parent, name, own, true), error, length, false);
    errno = error;
    return -1;
  }
  if (!own) return fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    note(failure, Why::System, error, length, false);
    ::close(fd);
    errno = error;
    return -1;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    note(failure, !S_ISDIR(st.st_mode) ? Why::NotFolder : Why::OtherUser, EPERM, length, false);
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

}  // namespace

int open_private_dir(const char* dir, int owned, bool create, PrivateOpenFailure* failure) noexcept {
  errno = EINVAL;
  note(failure, Why::System, EINVAL, 0, false);
  if (!dir || dir[0] != '/') return -1;
  char path[PATH_MAX];
  size_t len = std::strlen(dir);
  if (len >= sizeof path) return -1;
  std::memcpy(path, dir, len + 1);

  // Split into components in place: starts[i] points at the i-th name.
  char* starts[256];
  int count = 0;
  for (size_t i = 0; i < len; ++i) {
    if (path[i] == '/') {
      path[i] = '\0';
    } else if (i == 0 || path[i - 1] == '\0') {
      if (count == 256) return -1;
      starts[count++] = path + i;
    }
  }
  int fd = ::open("/", kDirFlags);
  if (fd < 0) note(failure, Why::System, errno, 1, false);
  for (int i = 0; i < count && fd >= 0; ++i) {
    bool own = i >= count - owned;
    const size_t length = static_cast<size_t>(starts[i] - path) + std::strlen(starts[i]);
    int next = open_step(fd, starts[i], own, create, length, failure);
    const int error = errno;
    ::close(fd);
    errno = error;
    fd = next;
  }
  if (fd >= 0) note(failure, Why::None, 0, 0, false);
  return fd;
}

int open_private_append(int dir_fd, const char* name, PrivateOpenFailure* failure) noexcept {
  int fd = ::openat(dir_fd, name,
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    note(failure, classify(dir_fd, name, true, false), error, 0, true);
    errno = error;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    note(failure, Why::System, error, 0, true);
    ::close(fd);
    errno = error;
    return -1;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    note(failure, !S_ISREG(st.st_mode) ? Why::NotFile : Why::OtherUser, EPERM, 0, true);
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  note(failure, Why::None, 0, 0, true);
  return fd;
}

int open_private_append(const char* dir, int owned, const char* name, PrivateOpenFailure* failure) noexcept {
  int dir_fd = open_private_dir(dir, owned, true, failure);
  if (dir_fd < 0) return -1;
  int fd = open_private_append(dir_fd, name, failure);
  const int error = errno;
  ::close(dir_fd);
  errno = error;
  return fd;
}

std::string private_open_failure_text(std::string_view dir, std::string_view name,
                                      const PrivateOpenFailure& failure) {
  std::string what;
  if (failure.file) {
    what = std::string(dir);
    if (what.empty() || what.back() != '/') what += '/';
    what += name;
  } else {
    what = std::string(dir.substr(0, std::min(failure.length, dir.size())));
    if (what.empty()) what = std::string(dir);
  }
  switch (failure.why) {
    case Why::Link: return what + " is a link";
    case Why::OtherUser: return what + " belongs to another user";
    case Why::NotFolder: return what + " is not a folder";
    case Why::NotFile: return what + " is not a regular file";
    case Why::System:
    case Why::None: break;
  }
  return what + ": " + std::strerror(failure.error);
}

}  // namespace vedur::core
