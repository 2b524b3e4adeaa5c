#include "core/private_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vedur::core {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Opens `name` in `parent` (a folder descriptor); follows a link unless `own`, and then also
// insists on a folder of the effective user. Creates it first when asked.
int open_step(int parent, const char* name, bool own, bool create) noexcept {
  if (create && ::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
  int fd = ::openat(parent, name, kDirFlags | (own ? O_NOFOLLOW : 0));
  if (fd < 0 || !own) return fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

}  // namespace

int open_private_dir(const char* dir, int owned, bool create) noexcept {
  errno = EINVAL;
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
  for (int i = 0; i < count && fd >= 0; ++i) {
    bool own = i >= count - owned;
    int next = open_step(fd, starts[i], own, create);
    ::close(fd);
    fd = next;
  }
  return fd;
}

int open_private_append(int dir_fd, const char* name) noexcept {
  int fd = ::openat(dir_fd, name,
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

int open_private_append(const char* dir, int owned, const char* name) noexcept {
  int dir_fd = open_private_dir(dir, owned, true);
  if (dir_fd < 0) return -1;
  int fd = open_private_append(dir_fd, name);
  ::close(dir_fd);
  return fd;
}

}  // namespace vedur::core
