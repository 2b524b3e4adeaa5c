#pragma once
// Opening the program's own files (the log, the crash log) in folders that may lie under a
// shared or planted tree, without ever following a link planted there and without writing into
// a folder that another user owns. Everything here but private_open_failure_text uses only
// async-signal-safe system calls and no allocation, so a fatal-signal handler can use it too.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vedur::core {

// Where and why an open below failed, noted without allocating.
struct PrivateOpenFailure {
  enum class Why : uint8_t { None, System, Link, OtherUser, NotFolder, NotFile };
  Why why = Why::None;
  int error = 0;         // the system's error number, for System
  size_t length = 0;     // the leading part of the folder's path that names what failed
  bool file = false;     // the file in the folder failed, not a folder
};

// Opens the folder `dir` (an absolute path) and answers its descriptor (close-on-exec), or -1.
// The leading part of the path, all but its last `owned` components, is the user's choice and
// may pass through links; missing folders there are created (mode 0700). The last `owned`
// components are the program's own: each is created with mode 0700 when missing, opened
// without following a link, and refused unless it is a folder owned by the effective user.
// With `create` false nothing is created. A failure is noted in `failure` when one is given.
int open_private_dir(const char* dir, int owned, bool create, PrivateOpenFailure* failure = nullptr) noexcept;

// Opens `name` in the folder `dir_fd` for appending, creating it with mode 0600, without
// following a link; refused (-1) unless it is a regular file owned by the effective user.
int open_private_append(int dir_fd, const char* name, PrivateOpenFailure* failure = nullptr) noexcept;

// open_private_dir, then open_private_append, then closes the folder.
int open_private_append(const char* dir, int owned, const char* name,
                        PrivateOpenFailure* failure = nullptr) noexcept;

// A failure of the opens above for the folder `dir` and the file `name` in words, naming what
// failed: "PATH is a link", "PATH belongs to another user", "PATH is not a folder", "PATH is not a
// regular file", or "PATH: " and the system's text.
std::string private_open_failure_text(std::string_view dir, std::string_view name,
                                      const PrivateOpenFailure& failure);

}  // namespace vedur::core
