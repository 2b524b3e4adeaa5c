#pragma once
// Folder trees: canonical paths, folder listings that carry each entry's kind, size and
// last-write time, opening folders and files beneath an open folder without following any
// link, and the moves a folder move needs (rename and hard link that never replace, a copy
// into a new file, removals).
//
// Each call first asks the fault plan (os/sim/fault_plan) under the name of the system call it
// stands for:
//   "GetFinalPathNameByHandleW"  canonical_path, final_path
//   "DeviceIoControl"            resolution_steps
//   "FindFirstFileW"             DirListing::open
//   "FindNextFileW"              each DirListing::next that finds an entry
//   "CreateFileW"                open_dir_nofollow, open_dir_beneath, open_file_beneath,
//                                open_file_for_writing
//   "GetFileInformationByHandle" stat_nofollow, stat_beneath, stat_dir
//   "ReadFile"                   each read of read_once, read_some and read_to_end
//   "CreateDirectoryW"           create_dirs
//   "MoveFileExW"                rename_noreplace, rename_noreplace_between
//   "CreateHardLinkW"            link_noreplace
//   "CopyFileExW"                copy_to_new_file, copy_to_new_file_between
//   "ReplaceFileW"               write_file_replacing
//   "WriteFile"                  each write (of at most 1 MiB) of copy_to_new_file,
//                                copy_to_new_file_between and write_file_replacing
//   "DeleteFileW"                delete_file, delete_file_beneath
//   "CreateSymbolicLinkW"        create_link_beneath
//   "RemoveDirectoryW"           remove_empty_dir, remove_empty_dir_beneath
// A planned failure's code is an errno value when it is below 4096 (EXDEV 18, ENOSPC 28,
// EACCES 13, ENOENT 2, ...), else a Windows error code; the plan's message, when given,
// replaces the system text. "empty" makes the call do nothing: a listing with no entries, a
// read of no bytes, a move, link, copy or removal that reports success and changes nothing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/fs/dir_handle.h"

namespace vedur::os::fs {

// The final path of an existing item, every link resolved (realpath). Fails for a missing
// item or one that cannot be reached.
FsResult<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// The paths that resolving the absolute `path` passes through, in order: the folder reached
// after each component and, for each link on the way, the path its target names (made absolute
// against the folder the link lies in, lexically normal), after which the target's own
// components are walked. A component that does not exist ends the walk: the last path is then
// the rest appended as written, lexically normal. EINVAL for a relative path or one holding a
// NUL; ELOOP after 40 links. ("empty": no steps.)
FsResult<std::vector<std::filesystem::path>> resolution_steps(const std::filesystem::path& path);

// True when `inner` begins with every component of `outer` (both canonical), compared
// component by component: "/a/clips" contains "/a/clips" and "/a/clips/x", not "/a/clips2".
bool path_contains(const std::filesystem::path& outer, const std::filesystem::path& inner);

enum class EntryKind : uint8_t {
  File,   // a regular file
  Dir,    // a folder
  Link,   // a symbolic link (never followed by the listing)
  Other,  // a FIFO, a device, a socket
};

struct DirEntry {
  std::string name;      // the name as the file system holds it (bytes)
  EntryKind kind = EntryKind::Other;
  uint64_t size = 0;     // bytes, of the entry itself (a link's own size)
  // Last write in 100-nanosecond units since 1601-01-01 UTC; 0 for a time before then,
  // UINT64_MAX for one past what the count holds.
  uint64_t last_write = 0;
  bool detailed = true;  // false: a kind-only listing, size and last_write not taken
};

enum class ListDetail : uint8_t {
  Full,      // kind, size and last-write time of every entry (one stat per entry)
  KindOnly,  // the kind alone, as the folder read reports it (a stat only where it does not)
};

// 100-nanosecond units since 1601-01-01 for a Unix time (seconds and nanoseconds), 0 before
// 1601, UINT64_MAX past the range.
uint64_t filetime_from_unix(int64_t seconds, int64_t nanoseconds);

// A folder read entry by entry (no list is held). Entries "." and ".." are not reported.
class DirListing {
 public:
  DirListing() = default;
  DirListing(DirListing&& o) noexcept;
  DirListing& operator=(DirListing&& o) noexcept;
  DirListing(const DirListing&) = delete;
  DirListing& operator=(const DirListing&) = delete;
  ~DirListing();

  // Lists the folder at `path` (links on the way followed).
  static FsResult<DirListing> open(const std::filesystem::path& path,
                                   ListDetail detail = ListDetail::Full);
  // Lists the folder `dir` refers to (through its own descriptor; `dir` stays usable).
  static FsResult<DirListing> open(const DirHandle& dir, ListDetail detail = ListDetail::Full);

  // The next entry; none at the end. An entry that cannot be examined answers its error and
  // the listing goes on with the next call.
  std::optional<FsResult<DirEntry>> next();

 private:
  void* dir_ = nullptr;  // DIR*
  bool empty_ = false;
  ListDetail detail_ = ListDetail::Full;
  std::filesystem::path path_;
};

// Opens the folder at the absolute `path` one component at a time from the root, following
// no link on the way: a link anywhere in it fails (ELOOP / ENOTDIR). Meant for canonical
// paths, which hold no links.
FsResult<DirHandle> open_dir_nofollow(const std::filesystem::path& path);
// Opens the folder at `relative` beneath `dir`, one plain component at a time, following no
// link; an absolute path, "." or ".." fails with EINVAL. An empty path opens `dir` again.
FsResult<DirHandle> open_dir_beneath(const DirHandle& dir, const std::filesystem::path& relative);

// An open file for reading, closed by its destructor. Its errors name it by its own name.
class ReadHandle {
 public:
  ReadHandle() = default;
  ReadHandle(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ReadHandle(ReadHandle&& o) noexcept;
  ReadHandle& operator=(ReadHandle&& o) noexcept;
  ReadHandle(const ReadHandle&) = delete;
  ReadHandle& operator=(const ReadHandle&) = delete;
  ~ReadHandle();

  int fd() const { return fd_; }
  // The file's size and last write (as DirEntry counts it) when it was opened.
  uint64_t size() const { return size_; }
  uint64_t last_write() const { return last_write_; }
  // One read from the start into `buffer`: the count that one call returns.
  FsResult<size_t> read_once(std::span<char> buffer);
  // One read from the current position into `buffer` (0 at the end of the file).
  FsResult<size_t> read_some(std::span<char> buffer);
  // Every byte from the current position to the end; EFBIG ("read {name}: larger than {limit}
  // bytes") as soon as more than `limit` bytes come, having held at most `limit` + 1 of them.
  FsResult<std::vector<uint8_t>> read_to_end(uint64_t limit = UINT64_MAX);

 private:
  friend FsResult<ReadHandle> open_file_beneath(const DirHandle& dir, std::string_view name);
  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t last_write_ = 0;
  std::string name_;
};

// Opens the regular file `name` in `dir` for reading: never through a link (ELOOP), never
// blocking on a FIFO or a device, and failing for anything but a regular file (EISDIR for a
// folder, "not a regular file" otherwise).
FsResult<ReadHandle> open_file_beneath(const DirHandle& dir, std::string_view name);

struct ItemStat {
  EntryKind kind = EntryKind::Other;
  uint64_t size = 0;
  uint64_t last_write = 0;  // as DirEntry counts it
  uint64_t device = 0;
  uint64_t inode = 0;
};
// The item at `path` itself (a link is not followed).
FsResult<ItemStat> stat_nofollow(const std::filesystem::path& path);
// The item `name` in `dir` itself (a link is not followed).
FsResult<ItemStat> stat_beneath(const DirHandle& dir, std::string_view name);
// The folder `dir` itself.
FsResult<ItemStat> stat_dir(const DirHandle& dir);
// The path the open folder `dir` has now, as the system names it: every link resolved, whatever
// path it was opened by. ENOENT once it has been removed.
FsResult<std::filesystem::path> final_path(const DirHandle& dir);

// Creates `dir` and every missing parent; an existing folder is fine.
FsResult<void> create_dirs(const std::filesystem::path& dir);

// Renames `from` to `to`, failing with EEXIST (nothing moved) when `to` exists. Where the file
// system cannot rename without replacing, a hard link and the removal of `from` do it.
FsResult<void> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);
// A second name `to` for the file `from`; EEXIST when `to` exists.
FsResult<void> link_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);
// Copies the regular file `from` into the new file `to` (created exclusively, never through a
// link) and flushes it to the disk. On failure the partial `to` is removed.
FsResult<void> copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Moves the entry `from` of the open folder `from_dir` to `to` in the open folder `to_dir`,
// failing with EEXIST (nothing moved) when `to` exists, and with EXDEV when the two lie on
// different file systems. Both names are taken in their own folders, so a link swapped in for
// a folder on the way is never followed; the entry itself moves (a link stays a link).
FsResult<void> rename_noreplace_between(const DirHandle& from_dir, std::string_view from,
                                        const DirHandle& to_dir, std::string_view to);
// Copies the regular file `from` of `from_dir` (never through a link) into the new file `to`
// of `to_dir`, flushed; EEXIST when `to` exists. The copy is written without a name and only
// the whole, flushed file gets `to` (where the file system cannot do that, it is written as
// ".{to}.{random}.part" and a failure removes it), so a copy cut short leaves no part behind,
// however the process ends. `cancelled`, when given, is asked before every chunk of 1 MiB;
// once it answers true the copy ends with ECANCELED.
FsResult<void> copy_to_new_file_between(const DirHandle& from_dir, std::string_view from,
                                        const DirHandle& to_dir, std::string_view to,
                                        const std::function<bool()>& cancelled = {});
// --- the program's own files ----------------------------------------------------------------
// A file the program writes for itself (a setting, a marker, a cache, a picture it hands to the
// desktop) is never written through whatever else stands at its name: a link (dangling or
// not, also one to a device), a FIFO, a device, a socket or a folder found there is left as it
// is, and the write fails at once without waiting on it. Such a refusal's error has
// `in_the_way` set and says what stands there: "{path} is a link to {target}, not a regular
// file; it is left as it is" (a FIFO, a device, a socket, a folder alike). The folder the file
// lies in is the caller's: it may be reached through links.

struct OwnFileWrite {
  uint32_t mode = 0644;  // of a file created (the process's umask applies)
  // Flush the file and its folder to the disk: false for files the program makes anew at every
  // start (pictures in the temporary folder), whose loss in a crash costs nothing.
  bool flush = true;
};

// Writes `bytes` as the whole content of `path` in one step: a new temporary file of a random
// name beside it (created exclusively, so nothing standing there is opened), written and
// flushed, then renamed over `path`, and the folder flushed. Readers see the old content or the
// new, never a part; a regular file at `path` is replaced, whatever its mode or other names (a
// hard link elsewhere keeps the old content). The temporary file stays locked until it has its
// name; those of earlier writes of `path` that were cut short (the process killed before the
// rename), found unlocked beside it, are removed first and each is logged. Only regular files
// of such a name go: a link there is never followed, nothing else is opened or waited on.
FsResult<void> write_file_replacing(const std::filesystem::path& path, std::string_view bytes,
                                    const OwnFileWrite& how = {});

// What stands at `path` when it is neither missing nor a regular file (a link, a FIFO, ...), as
// write_file_replacing would refuse it; none otherwise. For a file another program writes on
// the program's behalf (a helper that would follow a link or wait on a FIFO there).
std::optional<FsError> in_the_way_of_file(const std::filesystem::path& path);

// Opens `path` for writing from its start, created when missing and emptied when it is a regular
// file, for a file written as it grows (a recording): never through a link, never waiting on a
// FIFO or a device, refusing what is no regular file of its own name alone (a file with other
// names too, whose other names would change with it). Answers the open descriptor (blocking,
// close-on-exec), which the caller closes.
FsResult<int> open_file_for_writing(const std::filesystem::path& path, uint32_t mode = 0644);

// Makes the link `name` in `dir` leading to `target`, taken as written (a relative target is
// resolved from `dir`); EEXIST, making nothing, when anything has that name.
FsResult<void> create_link_beneath(const DirHandle& dir, std::string_view name, const std::filesystem::path& target);

// Removes the file (or link) `path`; a folder fails.
FsResult<void> delete_file(const std::filesystem::path& path);
FsResult<void> delete_file_beneath(const DirHandle& dir, std::string_view name);
// Removes the folder `path` when it is empty; fails otherwise.
FsResult<void> remove_empty_dir(const std::filesystem::path& path);
FsResult<void> remove_empty_dir_beneath(const DirHandle& dir, std::string_view name);

}  // namespace vedur::os::fs
