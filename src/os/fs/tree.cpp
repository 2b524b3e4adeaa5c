#include "os/fs/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <optional>
#include <vector>

#include "core/log.h"
#include "core/random.h"
#include "os/sim/fault_plan.h"

namespace vedur::os::fs {

namespace {

namespace stdfs = std::filesystem;

__extension__ typedef __int128 TreeI128;

// Names are paths or plain names; a path converts to its native text.
FsError tree_errno(std::string_view call, const std::string& name, int err) {
  return FsError{err, fmt::format("{} {}: {}", call, name, std::strerror(err))};
}

// A planned failure as the call would report it: an errno below 4096, else a Windows code.
FsError tree_planned(const sim::Planned& p, std::string_view call, const std::string& name) {
  if (p.code < 4096) {
    int err = static_cast<int>(p.code);
    std::string text = p.message.empty() ? std::string(std::strerror(err)) : p.message;
    return FsError{err, fmt::format("{} {}: {}", call, name, text)};
  }
  return FsError{0, fmt::format("{} {}: {}", call, name, p.error().text())};
}

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Dir;
  if (S_ISLNK(mode)) return EntryKind::Link;
  return EntryKind::Other;
}

// A plain component: not empty, not "." or "..", no '/'.
bool plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// One folder beneath `fd`, never through a link.
int open_subdir_fd(int fd, const char* name) {
  return ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Writes every byte to `fd` in chunks of at most 1 MiB, each one asking the plan for
// "WriteFile" first; false with errno set on failure (a planned failure sets its errno, or EIO
// for a Windows-coded one; a planned "empty" write makes no progress, which fails as EIO).
bool tree_write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    size_t chunk = std::min<size_t>(bytes.size() - done, 1 << 20);
    if (auto p = sim::planned("WriteFile")) {
      errno = p.fail && p.code < 4096 ? static_cast<int>(p.code) : EIO;
      return false;
    }
    ssize_t n = ::write(fd, bytes.data() + done, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

FsResult<stdfs::path> canonical_path(const stdfs::path& path) {
  if (auto p = sim::planned("GetFinalPathNameByHandleW")) {
    if (p.fail) return tl::unexpected(tree_planned(p, "resolve", path));
    return tl::unexpected(FsError{ENOENT, fmt::format("resolve {}: no final path", path.native())});
  }
  if (path.empty()) return tl::unexpected(tree_errno("resolve", path, ENOENT));
  // A NUL would end the path early: it would name another item than the one given.
  if (path.native().find('\0') != std::string::npos) return tl::unexpected(tree_errno("resolve", path, EINVAL));
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return tl::unexpected(tree_errno("resolve", path, errno));
  stdfs::path out(resolved);
  std::free(resolved);
  return out;
}

namespace {

// The target text of the link at `path` (links in /proc report no size: the buffer grows).
FsResult<std::string> tree_read_link(const stdfs::path& path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return tl::unexpected(tree_errno("resolve", path, errno));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    if (target.size() >= (size_t{1} << 20)) return tl::unexpected(tree_errno("resolve", path, ENAMETOOLONG));
    target.resize(target.size() * 2);
  }
}

}  // namespace

FsResult<std::vector<stdfs::path>> resolution_steps(const stdfs::path& path) {
  if (auto p = sim::planned("DeviceIoControl")) {
    if (p.fail) return tl::unexpected(tree_planned(p, "resolve", path));
    return std::vector<stdfs::path>{};
  }
  if (!path.is_absolute() || path.native().find('\0') != std::string::npos) {
    return tl::unexpected(tree_errno("resolve", path, EINVAL));
  }
  // The components still to walk, the next one last.
  std::vector<std::string> todo;
  auto walk_next = [&todo](const stdfs::path& p) {
    std::vector<std::string> parts;
    for (const auto& part : p.relative_path()) parts.push_back(part.native());
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  walk_next(path);
  std::vector<stdfs::path> steps;
  stdfs::path at = "/";
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.back());
    todo.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      at = at.parent_path();
      steps.push_back(at);
      continue;
    }
    stdfs::path next = at / part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      const int err = errno;
      if (err != ENOENT && err != ENOTDIR) return tl::unexpected(tree_errno("resolve", next, err));
      while (!todo.empty()) {
        next /= todo.back();
        todo.pop_back();
      }
      steps.push_back(next.lexically_normal());
      break;
    }
    if (!S_ISLNK(st.st_mode)) {
      at = std::move(next);
      steps.push_back(at);
      continue;
    }
    if (++links > 40) return tl::unexpected(tree_errno("resolve", path, ELOOP));
    auto target = tree_read_link(next);
    if (!target) return tl::unexpected(target.error());
    const stdfs::path to(*target);
    if (to.is_absolute()) at = "/";
    steps.push_back((at / to).lexically_normal());
    walk_next(to);
  }
  return steps;
}

bool path_contains(const stdfs::path& outer, const stdfs::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    // A trailing separator leaves an empty last component: it adds nothing.
    if (o->empty() && std::next(o) == outer.end()) return true;
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

uint64_t filetime_from_unix(int64_t seconds, int64_t nanoseconds) {
  // Seconds from 1601-01-01 to 1970-01-01.
  constexpr TreeI128 kEpochGap = 11'644'473'600;
  TreeI128 ticks = (static_cast<TreeI128>(seconds) + kEpochGap) * 10'000'000 + nanoseconds / 100;
  if (ticks < 0) return 0;
  if (ticks > static_cast<TreeI128>(UINT64_MAX)) return UINT64_MAX;
  return static_cast<uint64_t>(ticks);
}

// --- listing ---------------------------------------------------------------------------------

DirListing::DirListing(DirListing&& o) noexcept
    : dir_(std::exchange(o.dir_, nullptr)), empty_(o.empty_), detail_(o.detail_), path_(std::move(o.path_)) {}

DirListing& DirListing::operator=(DirListing&& o) noexcept {
  if (this != &o) {
    if (dir_) ::closedir(static_cast<DIR*>(dir_));
    dir_ = std::exchange(o.dir_, nullptr);
    empty_ = o.empty_;
    detail_ = o.detail_;
    path_ = std::move(o.path_);
  }
  return *this;
}

DirListing::~DirListing() {
  if (dir_) ::closedir(static_cast<DIR*>(dir_));
}

FsResult<DirListing> DirListing::open(const stdfs::path& path, ListDetail detail) {
  DirListing out;
  out.path_ = path;
  out.detail_ = detail;
  if (auto p = sim::planned("FindFirstFileW")) {
    if (p.fail) return tl::unexpected(tree_planned(p, "list", path));
    out.empty_ = true;
    return out;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(tree_errno("list", path, errno));
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int err = errno;
    ::close(fd);
    return tl::unexpected(tree_errno("list", path, err));
  }
  out.dir_ = dir;
  return out;
}

FsResult<DirListing> DirListing::open(const DirHandle& dir, ListDetail detail) {
  DirListing out;
  out.path_ = dir.path();
  out.detail_ = detail;
  if (auto p = sim::planned("FindFirstFileW")) {
    if (p.fail) return tl::unexpected(tree_planned(p, "list", dir.path()));
    out.empty_ = true;
    return out;
  }
  // A descriptor of its own (its position is the listing's), opened anew rather than
  // duplicated so the two do not share one position.
  int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(tree_errno("list", dir.path(), errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return tl::unexpected(tree_errno("list", dir.path(), err));
  }
  out.dir_ = d;
  return out;
}

std::optional<FsResult<DirEntry>> DirListing::next() {
  if (empty_ || !dir_) return std::nullopt;
  DIR* dir = static_cast<DIR*>(dir_);
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) return FsResult<DirEntry>(tl::unexpected(tree_errno("list", path_, errno)));
      return std::nullopt;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (auto p = sim::planned("FindNextFileW")) {
      if (p.fail) return FsResult<DirEntry>(tl::unexpected(tree_planned(p, "list entry", std::string(name))));
      return std::nullopt;
    }
    DirEntry entry;
    if (detail_ == ListDetail::KindOnly && e->d_type != DT_UNKNOWN) {
      entry.name = std::string(name);
      entry.detailed = false;
      switch (e->d_type) {
        case DT_REG: entry.kind = EntryKind::File; break;
        case DT_DIR: entry.kind = EntryKind::Dir; break;
        case DT_LNK: entry.kind = EntryKind::Link; break;
        default: entry.kind = EntryKind::Other; break;
      }
      return FsResult<DirEntry>(std::move(entry));
    }
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return FsResult<DirEntry>(tl::unexpected(tree_errno("list entry", std::string(name), errno)));
    }
    entry.name = std::string(name);
    entry.kind = kind_of(st.st_mode);
    entry.size = static_cast<uint64_t>(st.st_size);
    entry.last_write = filetime_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    return FsResult<DirEntry>(std::move(entry));
  }
}

// --- opening beneath a folder ----------------------------------------------------------------

FsResult<DirHandle> open_dir_nofollow(const stdfs::path& path) {
  if (auto p = sim::planned("CreateFileW")) {
    if (p.fail) return tl::unexpected(tree_planned(p, "open", path));
    return tl::unexpected(FsError{ENOENT, fmt::format("open {}: not opened", path.native())});
  }
  if (!path.is_absolute()) return tl::unexpected(tree_errno("open", path, EINVAL));
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(tree_errno("open", path, errno));
  for (const auto& part : path.relative_path()) {
    const std::string& name = part.native();
    if (name.empty()) continue;  // a trailing separator
    if (!plain_component(name)) {
      ::close(fd);
      return tl::unexpected(tree_errno("open", path, EINVAL));
    }
    int next = open_subdir_fd(fd, name.c_str());
    int err = errno;
    ::close(fd);
    if (next < 0) return tl::unexpected(tree_errno("open", path, err));
    fd = next;
  }
  return DirHandle(fd, path);
}

FsResult<DirHandle> open_dir_beneath(const DirHandle& dir, const stdfs::path& relative) {
  stdfs::path shown = dir.path() / relative;
  if (auto p = sim::planned("CreateFileW")) {
    if (p.fail) return tl::unexpected(tree_planned(p, "open", shown));
    return tl::unexpected(FsError{ENOENT, fmt::format("open {}: not opened", shown.native())});
  }
  if (relative.is_absolute()) return tl::unexpected(tree_errno("open", shown, EINVAL));
  int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(tree_errno("open", shown, errno));
  for (const auto& part : relative) {
    const std::string& name = part.native();
    if (name.empty()) continue;
    if (!plain_component(name)) {
      ::close(fd);
      return tl::unexpected(tree_errno("open", shown, EINVAL));
    }
    int next = open_subdir_fd(fd, name.c_str());
    int err = errno;
    ::close(fd);
    if (next < 0) return tl::unexpected(tree_errno("open", shown, err));
    fd = next;
  }
  return DirHandle(fd, shown);
}

// --- reading ---------------------------------------------------------------------------------

ReadHandle::ReadHandle(ReadHandle&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), size_(o.size_), last_write_(o.last_write_), name_(std::move(o.name_)) {}

ReadHandle& ReadHandle::operator=(ReadHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
    last_write_ = o.last_write_;
    name_ = std::move(o.name_);
  }
  return *this;
}

ReadHandle::~ReadHandle() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// One read into `buffer`: from `offset` when one is given, else from the current position.
FsResult<size_t> tree_read_into(int fd, const std::string& name, std::span<char> buffer, std::optional<off_t> offset) {
  if (auto p = sim::planned("ReadFile")) {
    if (p.fail) return tl::unexpected(tree_planned(p, "read", name));
    return size_t{0};
  }
  ssize_t n;
  do {
    n = offset ? ::pread(fd, buffer.data(), buffer.size(), *offset) : ::read(fd, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return tl::unexpected(tree_errno("read", name, errno));
  return static_cast<size_t>(n);
}

}  // namespace

FsResult<size_t> ReadHandle::read_once(std::span<char> buffer) { return tree_read_into(fd_, name_, buffer, 0); }

FsResult<size_t> ReadHandle::read_some(std::span<char> buffer) {
  return tree_read_into(fd_, name_, buffer, std::nullopt);
}

FsResult<std::vector<uint8_t>> ReadHandle::read_to_end(uint64_t limit) {
  // One byte past the limit is enough to tell that the file passes it.
  const uint64_t most = limit == UINT64_MAX ? limit : limit + 1;
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(std::min(size_, most)));
  for (;;) {
    if (auto p = sim::planned("ReadFile")) {
      if (p.fail) return tl::unexpected(tree_planned(p, "read", name_));
      return out;
    }
    // Reads straight into the string's room; the file may have grown since it was opened.
    size_t room = out.capacity() - out.size();
    if (room < 65536) {
      out.reserve(static_cast<size_t>(
          std::min<uint64_t>(out.capacity() + std::max<size_t>(65536, out.capacity() / 2), most)));
      room = out.capacity() - out.size();
    }
    room = static_cast<size_t>(std::min<uint64_t>(room, most - out.size()));
    if (room == 0) {
      return tl::unexpected(FsError{EFBIG, fmt::format("read {}: larger than {} bytes", name_, limit)});
    }
    size_t old = out.size();
    out.resize(old + room);
    ssize_t n = ::read(fd_, out.data() + old, room);
    if (n < 0 && errno == EINTR) {
      out.resize(old);
      continue;
    }
    if (n < 0) return tl::unexpected(tree_errno("read", name_, errno));
    out.resize(old + static_cast<size_t>(n));
    if (n == 0) return out;
  }
}

FsResult<ReadHandle> open_file_beneath(const DirHandle& dir, std::string_view name) {
  // The full path is only put together for an error text.
  auto shown = [&] { return (dir.path() / std::string(name)).native(); };
  if (auto p = sim::planned("CreateFileW")) {
    if (p.fail) return tl::unexpected(tree_planned(p, "open", shown()));
    return tl::unexpected(FsError{ENOENT, fmt::format("open {}: not opened", shown())});
  }
  if (!plain_component(name)) return tl::unexpected(tree_errno("open", shown(), EINVAL));
  char cname[NAME_MAX + 1];
  if (name.size() > NAME_MAX) return tl::unexpected(tree_errno("open", shown(), ENAMETOOLONG));
  std::memcpy(cname, name.data(), name.size());
  cname[name.size()] = '\0';
  // O_NONBLOCK: a FIFO or a device put in the clip's place must not hold the open or a read.
  int fd = ::openat(dir.fd(), cname, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return tl::unexpected(tree_errno("open", shown(), errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return tl::unexpected(tree_errno("open", shown(), err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return tl::unexpected(tree_errno("open", shown(), EISDIR));
    return tl::unexpected(FsError{EINVAL, fmt::format("open {}: not a regular file", shown())});
  }
  // O_NONBLOCK stays: reads of a regular file do not heed it.
  ReadHandle out(fd, std::string(name));
  out.size_ = static_cast<uint64_t>(st.st_size);
  out.last_write_ = filetime_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return out;
}

// --- stat ------------------------------------------------------------------------------------

namespace {
ItemStat item_stat_of(const struct stat& st) {
  return ItemStat{kind_of(st.st_mode), static_cast<uint64_t>(st.st_size),
                  filetime_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                  static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}
}  // namespace

FsResult<ItemStat> stat_nofollow(const stdfs::path& path) {
  if (auto p = sim::planned("GetFileInformationByHandle")) {
    if (p.fail) return tl::unexpected(tree_planned(p, "stat", path));
    return ItemStat{};
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return tl::unexpected(tree_errno("stat", path, errno));
  return item_stat_of(st);
}

FsResult<ItemStat> stat_beneath(const DirHandle& dir, std::string_view name) {
  std::string shown = (dir.path() / std::string(name)).native();
  if (auto p = sim::planned("GetFileInformationByHandle")) {
    if (p.fail) return tl::unexpected(tree_planned(p, "stat", shown));
    return ItemStat{};
  }
  if (!plain_component(name)) return tl::unexpected(tree_errno("stat", shown, EINVAL));
  struct stat st {};
  if (::fstatat(dir.fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return tl::unexpected(tree_errno("stat", shown, errno));
  }
  return item_stat_of(st);
}

FsResult<ItemStat> stat_dir(const DirHandle& dir) {
  if (auto p = sim::planned("GetFileInformationByHandle")) {
    if (p.fail) return tl::unexpected(tree_planned(p, "stat", dir.path()));
    return ItemStat{};
  }
  struct stat st {};
  if (::fstat(dir.fd(), &st) != 0) return tl::unexpected(tree_errno("stat", dir.path(), errno));
  return item_stat_of(st);
}

FsResult<stdfs::path> final_path(const DirHandle& dir) {
  if (auto p = sim::planned("GetFinalPathNameByHandleW")) {
    if (p.fail) return tl::unexpected(tree_planned(p, "resolve", dir.path()));
    return tl::unexpected(FsError{ENOENT, fmt::format("resolve {}: no final path", dir.path().native())});
  }
  auto own = tree_read_link(fmt::format("/proc/self/fd/{}", dir.fd()));
  if (!own) return tl::unexpected(tree_errno("resolve", dir.path(), own.error().code));
  // A folder removed since it was opened has no path; the system marks the one it had.
  constexpr std::string_view kRemoved = " (deleted)";
  struct stat st {};
  if (own->empty() || own->front() != '/' ||
      (own->ends_with(kRemoved) && (::fstat(dir.fd(), &st) != 0 || st.st_nlink == 0))) {
    return tl::unexpected(tree_errno("resolve", dir.path(), ENOENT));
  }
  return stdfs::path(std::move(*own));
}

// --- creating and moving ---------------------------------------------------------------------

FsResult<void> create_dirs(const stdfs::path& dir) {
  if (auto p = sim::planned("CreateDirectoryW")) {
    if (p.fail) return tl::unexpected(tree_planned(p, "create folder", dir));
    return {};
  }
  if (dir.native().find('\0') != std::string::npos) return tl::unexpected(tree_errno("create folder", dir, EINVAL));
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return tl::unexpected(tree_errno("create folder", dir, ec.value()));
  // create_directories is content with an existing name only when it is a folder.
  return {};
}

FsResult<void> rename_noreplace(const stdfs::path& from, const stdfs::path& to) {
  if (auto p = sim::planned("MoveFileExW")) {
    if (p.fail) return tl::unexpected(tree_planned(p, "rename", from));
    return {};
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return tl::unexpected(tree_errno("rename", from, err));
  // No rename-without-replace on this file system: a second name, then the first one goes.
  if (::link(from.c_str(), to.c_str()) != 0) return tl::unexpected(tree_errno("rename", from, errno));
  if (::unlink(from.c_str()) != 0) {
    int e = errno;
    ::unlink(to.c_str());
    return tl::unexpected(tree_errno("rename", from, e));
  }
  return {};
}

FsResult<void> link_noreplace(const stdfs::path& from, const stdfs::path& to) {
  if (auto p = sim::planned("CreateHardLinkW")) {
    if (p.fail) return tl::unexpected(tree_planned(p, "link", to));
    return {};
  }
  // linkat without AT_SYMLINK_FOLLOW links a link itself, never its target.
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
    return tl::unexpected(tree_errno("link", to, errno));
  }
  return {};
}

namespace {

// Opens the regular file `name` (relative to `dir_fd`) as the source of a copy: never through a
// link, never blocking on a FIFO or a device.
FsResult<int> tree_open_copy_source(int dir_fd, const char* name, const std::string& shown) {
  int in = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (in < 0) return tl::unexpected(tree_errno("copy", shown, errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    int err = errno;
    ::close(in);
    return tl::unexpected(tree_errno("copy", shown, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    return tl::unexpected(FsError{EINVAL, fmt::format("copy {}: not a regular file", shown)});
  }
  int flags = ::fcntl(in, F_GETFL);
  if (flags >= 0) ::fcntl(in, F_SETFL, flags & ~O_NONBLOCK);
  return in;
}

// Copies everything from `in` to `out` in chunks of 1 MiB (asking `cancelled`, when given,
// before each) and flushes `out`. 0, or the errno it failed with (ECANCELED when cancelled).
int tree_copy_contents(int in, int out, const std::function<bool()>& cancelled) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    if (cancelled && cancelled()) return ECANCELED;
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    if (!tree_write_all(out, std::string_view(buf.data(), static_cast<size_t>(n)))) return errno;
  }
  return ::fsync(out) != 0 ? errno : 0;
}

}  // namespace

FsResult<void> copy_to_new_file(const stdfs::path& from, const stdfs::path& to) {
  if (auto p = sim::planned("CopyFileExW")) {
    if (p.fail) return tl::unexpected(tree_planned(p, "copy", from));
    return {};
  }
  auto in = tree_open_copy_source(AT_FDCWD, from.c_str(), from.native());
  if (!in) return tl::unexpected(in.error());
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    int err = errno;
    ::close(*in);
    return tl::unexpected(tree_errno("copy", to, err));
  }
  const int copied = tree_copy_contents(*in, out, {});
  ::close(*in);
  if (::close(out) != 0 || copied != 0) {
    int err = copied != 0 ? copied : errno;
    ::unlink(to.c_str());
    return tl::unexpected(tree_errno("copy", to, err));
  }
  return {};
}

namespace {

// The full path of a name below an open folder, for texts.
std::string tree_shown(const DirHandle& dir, std::string_view name) { return (dir.path() / std::string(name)).native(); }

// Gives the unnamed file `fd` the name `name` in the folder `dir_fd`: through its /proc entry,
// or where /proc is missing, by its descriptor (which needs the right to do that).
int tree_link_unnamed(int fd, int dir_fd, const char* name) {
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, self.c_str(), dir_fd, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno == EEXIST) return -1;
  return ::linkat(fd, "", dir_fd, name, AT_EMPTY_PATH);
}

}  // namespace

FsResult<void> rename_noreplace_between(const DirHandle& from_dir, std::string_view from,
                                        const DirHandle& to_dir, std::string_view to) {
  const std::string shown = tree_shown(from_dir, from);
  if (auto p = sim::planned("MoveFileExW")) {
    if (p.fail) return tl::unexpected(tree_planned(p, "rename", shown));
    return {};
  }
  if (!plain_component(from) || !plain_component(to)) return tl::unexpected(tree_errno("rename", shown, EINVAL));
  const std::string f(from), t(to);
  if (detail::renameat2_noreplace(from_dir.fd(), f.c_str(), to_dir.fd(), t.c_str()) == 0) return {};
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return tl::unexpected(tree_errno("rename", shown, err));
  // No rename-without-replace on this file system: a second name, then the first one goes.
  if (::linkat(from_dir.fd(), f.c_str(), to_dir.fd(), t.c_str(), 0) != 0) {
    return tl::unexpected(tree_errno("rename", shown, errno));
  }
  if (::unlinkat(from_dir.fd(), f.c_str(), 0) != 0) {
    err = errno;
    ::unlinkat(to_dir.fd(), t.c_str(), 0);
    return tl::unexpected(tree_errno("rename", shown, err));
  }
  return {};
}

FsResult<void> copy_to_new_file_between(const DirHandle& from_dir, std::string_view from,
                                        const DirHandle& to_dir, std::string_view to,
                                        const std::function<bool()>& cancelled) {
  const std::string shown_from = tree_shown(from_dir, from);
  const std::string shown_to = tree_shown(to_dir, to);
  if (auto p = sim::planned("CopyFileExW")) {
    if (p.fail) return tl::unexpected(tree_planned(p, "copy", shown_from));
    return {};
  }
  if (!plain_component(from) || !plain_component(to)) return tl::unexpected(tree_errno("copy", shown_from, EINVAL));
  const std::string f(from), t(to);
  auto in = tree_open_copy_source(from_dir.fd(), f.c_str(), shown_from);
  if (!in) return tl::unexpected(in.error());
  if (to_dir.exists(to)) {
    ::close(*in);
    return tl::unexpected(tree_errno("copy", shown_to, EEXIST));
  }
  // The copy without a name where the file system allows it, else under a temporary name.
  std::string temp;
  int out = ::openat(to_dir.fd(), ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0644);
  if (out < 0) {
    temp = fmt::format(".{}.{:016x}.part", t, core::random_u64());
    out = ::openat(to_dir.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  }
  if (out < 0) {
    int err = errno;
    ::close(*in);
    return tl::unexpected(tree_errno("copy", shown_to, err));
  }
  int err = tree_copy_contents(*in, out, cancelled);
  ::close(*in);
  // The whole file gets its name; an existing one is never replaced.
  if (err == 0) {
    const int linked = temp.empty() ? tree_link_unnamed(out, to_dir.fd(), t.c_str())
                                    : ::linkat(to_dir.fd(), temp.c_str(), to_dir.fd(), t.c_str(), 0);
    if (linked != 0) err = errno;
  }
  if (!temp.empty()) ::unlinkat(to_dir.fd(), temp.c_str(), 0);
  if (::close(out) != 0 && err == 0) {
    err = errno;
    ::unlinkat(to_dir.fd(), t.c_str(), 0);
  }
  if (err != 0) return tl::unexpected(tree_errno("copy", shown_to, err));
  return {};
}

namespace {

// What stands at `name` in the folder `dir_fd` (of mode `mode`, no regular file) as the error of
// a write of the program's own file `shown` that leaves it alone.
FsError tree_in_the_way(int dir_fd, const std::string& name, mode_t mode, const std::string& shown) {
  std::string what;
  int code = ENXIO;
  if (S_ISLNK(mode)) {
    code = ELOOP;
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(dir_fd, name.c_str(), target, sizeof target);
    what = n > 0 ? fmt::format("a link to {}", std::string_view(target, static_cast<size_t>(n))) : "a link";
  } else if (S_ISDIR(mode)) {
    code = EISDIR;
    what = "a folder";
  } else if (S_ISFIFO(mode)) {
    what = "a FIFO";
  } else if (S_ISCHR(mode) || S_ISBLK(mode)) {
    what = "a device";
  } else if (S_ISSOCK(mode)) {
    what = "a socket";
  } else {
    what = "something else";
  }
  return FsError{code, fmt::format("{} is {}, not a regular file; it is left as it is", shown, what), true};
}

// The folder that holds `path` (links on the way followed) and the name in it, for a write of
// the program's own file; the error names `path`.
FsResult<std::pair<int, std::string>> tree_open_parent(const stdfs::path& path) {
  std::string name = path.filename().native();
  if (!plain_component(name)) return tl::unexpected(tree_errno("write", path, EINVAL));
  stdfs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return tl::unexpected(tree_errno("write", path, errno));
  return std::pair<int, std::string>(dir, std::move(name));
}

// The temporary name of a write of the program's own file `name`: ".{name}.{16 hex digits}.tmp".
std::string own_temp_name(std::string_view name) { return fmt::format(".{}.{:016x}.tmp", name, core::random_u64()); }

// Whether `entry` is a temporary name of a write of `name` (see own_temp_name).
bool is_own_temp_name(std::string_view entry, std::string_view name) {
  constexpr size_t kDigits = 16;
  constexpr std::string_view kEnd = ".tmp";
  if (entry.size() != 1 + name.size() + 1 + kDigits + kEnd.size()) return false;
  if (entry[0] != '.' || entry.substr(1, name.size()) != name || entry[1 + name.size()] != '.') return false;
  if (!entry.ends_with(kEnd)) return false;
  const std::string_view digits = entry.substr(2 + name.size(), kDigits);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether the entry `name` of the folder `dir` is still the file open as `fd`.
bool still_named(int dir, const std::string& name, int fd) {
  struct stat opened {}, named {};
  return ::fstat(fd, &opened) == 0 && ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Removes the temporary files that earlier writes of `name` (shown as `shown`) in the folder
// `dir` left behind, cut short before their rename (the process was killed, the machine went
// down). A write holds its temporary file locked until the file has its name, so one under way,
// in this process or another, keeps its own. Only regular files of such a name are removed:
// a link is never followed, anything else is neither opened nor waited on.
void remove_stale_temps(int dir, const std::string& name, const std::string& shown) {
  const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* listing = ::fdopendir(listed);
  if (listing == nullptr) {
    ::close(listed);
    return;
  }
  std::vector<std::string> found;
  while (const dirent* e = ::readdir(listing)) {
    if (is_own_temp_name(e->d_name, name)) found.emplace_back(e->d_name);
  }
  ::closedir(listing);
  const stdfs::path folder = stdfs::path(shown).parent_path();
  for (const std::string& temp : found) {
    struct stat st {};
    if (::fstatat(dir, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const int fd = ::openat(dir, temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    // Not locked by a write under way, and still the file looked at.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && still_named(dir, temp, fd)) {
      const std::string removed = (folder / temp).native();
      if (::unlinkat(dir, temp.c_str(), 0) == 0) {
        LOG_INFO("os::fs", "removed {}: a temporary file left behind by a write of {} that was cut short", removed,
                 shown);
      } else {
        LOG_WARN("os::fs", "could not remove {}, a temporary file left behind by a write of {} that was cut short: {}",
                 removed, shown, std::strerror(errno));
      }
    }
    ::close(fd);
  }
}

// A temporary file made for a write: written through `fd`; `lock` holds it locked (see
// remove_stale_temps) until it has its name. The lock is on a descriptor of its own, opened for
// reading, so that letting it go after the rename is no write as a watcher of the folder sees it.
struct OwnTemp {
  int fd;
  int lock;
  std::string name;
};

// Creates a temporary file for a write of `name` in `dir`, of mode `mode`, locked while it is
// open; answers it, or the errno.
std::optional<OwnTemp> create_own_temp(int dir, std::string_view name, mode_t mode, int& err) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string temp = own_temp_name(name);
    const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      err = errno;
      return std::nullopt;
    }
    // Another write's clean-up may have taken it for a leftover between its creation and the
    // lock, and removed it: then a new one is made.
    int lock = ::openat(dir, temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // A mode (or umask) that leaves the owner no reading: the written descriptor's own.
    if (lock < 0 && errno == EACCES) lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0 && still_named(dir, temp, fd) &&
        still_named(dir, temp, lock)) {
      return OwnTemp{fd, lock, std::move(temp)};
    }
    if (lock >= 0) ::close(lock);
    ::close(fd);
  }
  err = EAGAIN;
  return std::nullopt;
}

}  // namespace

std::optional<FsError> in_the_way_of_file(const stdfs::path& path) {
  auto parent = tree_open_parent(path);
  if (!parent) return std::nullopt;  // nothing to be in the way of
  const auto [dir, name] = *parent;
  struct stat st {};
  std::optional<FsError> error;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    error = tree_in_the_way(dir, name, st.st_mode, path.native());
  }
  ::close(dir);
  return error;
}

FsResult<void> write_file_replacing(const stdfs::path& path, std::string_view bytes, const OwnFileWrite& how) {
  if (auto p = sim::planned("ReplaceFileW")) {
    if (p.fail) return tl::unexpected(tree_planned(p, "write", path));
    return {};
  }
  auto parent = tree_open_parent(path);
  if (!parent) return tl::unexpected(parent.error());
  const auto [dir, name] = *parent;
  const std::string shown = path.native();
  auto fail = [&](FsError error) -> FsResult<void> {
    ::close(dir);
    return tl::unexpected(std::move(error));
  };
  // Whatever stands at the name is looked at, never opened: only a regular file is replaced. (One
  // put there after the look is replaced by the rename, never written through.)
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    return fail(tree_in_the_way(dir, name, st.st_mode, shown));
  }
  remove_stale_temps(dir, name, shown);
  int err = 0;
  auto created = create_own_temp(dir, name, static_cast<mode_t>(how.mode), err);
  if (!created) return fail(tree_errno("write", shown, err));
  const auto [fd, held, temp] = *created;
  // The lock stays with its own descriptor until the rename: the written one's close reports
  // what the written data came to.
  if (!(tree_write_all(fd, bytes) && (!how.flush || ::fsync(fd) == 0))) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) err = errno;
  if (err != 0) ::unlinkat(dir, temp.c_str(), 0);
  ::close(held);
  if (err != 0) return fail(tree_errno("write", shown, err));
  if (how.flush && ::fsync(dir) != 0) return fail(tree_errno("flush", path.parent_path(), errno));
  ::close(dir);
  return {};
}

FsResult<int> open_file_for_writing(const stdfs::path& path, uint32_t mode) {
  if (auto p = sim::planned("CreateFileW")) {
    if (p.fail) return tl::unexpected(tree_planned(p, "open", path));
    return tl::unexpected(FsError{ENOENT, fmt::format("open {}: nothing was created", path.native())});
  }
  auto parent = tree_open_parent(path);
  if (!parent) return tl::unexpected(parent.error());
  const auto [dir, name] = *parent;
  const std::string shown = path.native();
  // Not following a link, and not waiting for a FIFO's reader or a device.
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                          static_cast<mode_t>(mode));
  const int open_error = errno;
  struct stat st {};
  const bool looked = fd >= 0 && ::fstat(fd, &st) == 0;
  if (!looked || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
    const int err = fd < 0 ? open_error : errno;
    struct stat there {};
    FsError error;
    if (looked && S_ISREG(st.st_mode)) {
      error = FsError{EMLINK, fmt::format("{} has other names too, which would change with it; it is left as it is", shown), true};
    } else if (::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(there.st_mode)) {
      error = tree_in_the_way(dir, name, there.st_mode, shown);
    } else {
      error = tree_errno("open", shown, err);
    }
    if (fd >= 0) ::close(fd);
    ::close(dir);
    return tl::unexpected(std::move(error));
  }
  ::close(dir);
  const int flags = ::fcntl(fd, F_GETFL);
  if (::ftruncate(fd, 0) != 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return tl::unexpected(tree_errno("open", shown, err));
  }
  return fd;
}

// --- removing --------------------------------------------------------------------------------

FsResult<void> delete_file(const stdfs::path& path) {
  if (auto p = sim::planned("DeleteFileW")) {
    if (p.fail) return tl::unexpected(tree_planned(p, "delete", path));
    return {};
  }
  if (::unlink(path.c_str()) != 0) return tl::unexpected(tree_errno("delete", path, errno));
  return {};
}

FsResult<void> delete_file_beneath(const DirHandle& dir, std::string_view name) {
  std::string shown = (dir.path() / std::string(name)).native();
  if (auto p = sim::planned("DeleteFileW")) {
    if (p.fail) return tl::unexpected(tree_planned(p, "delete", shown));
    return {};
  }
  if (!plain_component(name)) return tl::unexpected(tree_errno("delete", shown, EINVAL));
  if (::unlinkat(dir.fd(), std::string(name).c_str(), 0) != 0) {
    return tl::unexpected(tree_errno("delete", shown, errno));
  }
  return {};
}

FsResult<void> create_link_beneath(const DirHandle& dir, std::string_view name, const stdfs::path& target) {
  std::string shown = (dir.path() / std::string(name)).native();
  if (auto p = sim::planned("CreateSymbolicLinkW")) {
    if (p.fail) return tl::unexpected(tree_planned(p, "link", shown));
    return {};
  }
  if (!plain_component(name) || target.empty() || target.native().find('\0') != std::string::npos) {
    return tl::unexpected(tree_errno("link", shown, EINVAL));
  }
  if (::symlinkat(target.c_str(), dir.fd(), std::string(name).c_str()) != 0) {
    return tl::unexpected(tree_errno("link", shown, errno));
  }
  return {};
}

FsResult<void> remove_empty_dir(const stdfs::path& path) {
  if (auto p = sim::planned("RemoveDirectoryW")) {
    if (p.fail) return tl::unexpected(tree_planned(p, "remove folder", path));
    return {};
  }
  if (::rmdir(path.c_str()) != 0) return tl::unexpected(tree_errno("remove folder", path, errno));
  return {};
}

FsResult<void> remove_empty_dir_beneath(const DirHandle& dir, std::string_view name) {
  std::string shown = (dir.path() / std::string(name)).native();
  if (auto p = sim::planned("RemoveDirectoryW")) {
    if (p.fail) return tl::unexpected(tree_planned(p, "remove folder", shown));
    return {};
  }
  if (!plain_component(name)) return tl::unexpected(tree_errno("remove folder", shown, EINVAL));
  if (::unlinkat(dir.fd(), std::string(name).c_str(), AT_REMOVEDIR) != 0) {
    return tl::unexpected(tree_errno("remove folder", shown, errno));
  }
  return {};
}

}  // namespace vedur::os::fs
