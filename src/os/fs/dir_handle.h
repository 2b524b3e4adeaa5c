#pragma once
// Files beneath an open folder. A DirHandle holds an open descriptor of one folder; every name
// it is given is one component inside that folder (no '/', not "." or ".."), and no call follows
// a link at that last component, so a link planted in the folder cannot send a write elsewhere.
// Files are created exclusively, flushed with their folder, and moved in without replacing.
//
// Each call first asks the fault plan (os/sim/fault_plan) under the name of the system call it
// stands for:
//   "CreateDirectoryW"  open_or_create_dir, DirHandle::open_or_create_subdir
//   "CreateFileW"       DirHandle::create_new_file, DirHandle::open_subdir, open_dir
//   "WriteFile"         each write(2) of FileHandle::write_all (so "nth" picks the n-th chunk)
//   "FlushFileBuffers"  FileHandle::sync, DirHandle::sync
//   "MoveFileExW"       DirHandle::rename_noreplace
//   "DeleteFileW"       DirHandle::remove_file
//   "LockFileEx"        lock_file
// A planned failure's code is taken as an errno value when it is below 4096 (ENOSPC 28, EIO 5,
// EACCES 13, EROFS 30: the call fails as the system would with that errno), else as a Windows
// error code; the plan's message, when given, replaces the system text. "empty" makes the call
// do nothing and report so: a write that writes no byte, a create that creates nothing, which
// the callers see as the failure it is ("no progress", "not created").

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vedur::os::fs {

// An error of a file call: the errno it ended with (0 for a planned Windows-coded failure) and
// its text ("{call} {name}: {system text}").
struct FsError {
  int code = 0;
  std::string text;
  // The program's own file was not written because something else stands at its name (a link,
  // a FIFO, a folder, ...), which was left as it is (see write_file_replacing).
  bool in_the_way = false;
};

template <class T>
using FsResult = tl::expected<T, FsError>;

// An open file for writing. Closed by its destructor; close() reports the close's error.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  FileHandle(FileHandle&& o) noexcept;
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Writes every byte, in chunks of at most `chunk` bytes (one write call each); a write that
  // makes no progress fails.
  FsResult<void> write_all(std::string_view bytes, size_t chunk = 1 << 20);
  // Flushes the file's data and size to the disk.
  FsResult<void> sync();
  FsResult<void> close();

 private:
  int fd_ = -1;
  std::string name_;
};

class DirHandle {
 public:
  DirHandle() = default;
  explicit DirHandle(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  DirHandle(DirHandle&& o) noexcept;
  DirHandle& operator=(DirHandle&& o) noexcept;
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle();

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The path the folder was opened by (for texts and logs; calls go through the descriptor).
  const std::filesystem::path& path() const { return path_; }

  // The subfolder `name`, created (mode 0755) when missing; a link or a file of that name fails
  // (ELOOP / ENOTDIR).
  FsResult<DirHandle> open_or_create_subdir(std::string_view name) const;
  // The existing subfolder `name`, never through a link.
  FsResult<DirHandle> open_subdir(std::string_view name) const;
  // Creates the file `name` (mode 0644), failing with EEXIST when anything, a link included,
  // has that name.
  FsResult<FileHandle> create_new_file(std::string_view name) const;
  // Moves `from` to `to` inside this folder; answers false, moving nothing, when `to` exists.
  // Uses renameat2(RENAME_NOREPLACE), or a hard link and an unlink where the file system lacks
  // it.
  FsResult<bool> rename_noreplace(std::string_view from, std::string_view to) const;
  // Removes the file `name` (a link itself, never its target); a missing name is fine.
  FsResult<void> remove_file(std::string_view name) const;
  // Whether an entry `name` exists (links are not followed).
  bool exists(std::string_view name) const;
  // Size of the regular file `name` (links are not followed).
  FsResult<uint64_t> file_size(std::string_view name) const;
  // Flushes the folder's entries to the disk (after a create or a rename in it).
  FsResult<void> sync() const;

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// An exclusive lock on an open file (flock), held until it is destroyed. It is the file's,
// whoever opens it: another open of the same file, in this process or another, cannot take it
// meanwhile. Closing the descriptor it was taken through does not end it.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return fd_ >= 0; }
  // Whether `name` in `dir` is still the locked file (a link there is not followed).
  bool is_named(const DirHandle& dir, std::string_view name) const;

 private:
  friend FsResult<std::optional<FileLock>> lock_file(int fd, std::string_view name);
  int fd_ = -1;  // a duplicate of the descriptor the lock was taken through
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
};

// Takes the exclusive lock on the file the open descriptor `fd` refers to, without waiting
// (`name` is for texts). None when another open of the file holds it; an error where the file
// system keeps no such locks ("lock {name}: ...").
FsResult<std::optional<FileLock>> lock_file(int fd, std::string_view name);

// Opens the existing folder `path` (links in it are followed: the caller chose it).
FsResult<DirHandle> open_dir(const std::filesystem::path& path);
// Creates `path` with every missing parent (links on the way are followed) and opens it.
FsResult<DirHandle> open_or_create_dir(const std::filesystem::path& path);

// True when `name` is a single path component a DirHandle accepts.
bool is_plain_name(std::string_view name);

namespace detail {
// renameat2 with RENAME_NOREPLACE (-1 with errno ENOSYS where the system has no such call).
int renameat2_noreplace(int from_fd, const char* from, int to_fd, const char* to);
}  // namespace detail

}  // namespace vedur::os::fs
