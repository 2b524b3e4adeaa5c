#pragma once
// Opening the program's own files (the log, the crash log) in folders that may lie under a
// shared or planted tree, without ever following a link planted there and without writing into
// a folder that another user owns. Everything here uses only async-signal-safe system calls and
// no allocation, so a fatal-signal handler can use it too.

#include <cstddef>

namespace vedur::core {

// Opens the folder `dir` (an absolute path) and answers its descriptor (close-on-exec), or -1.
// The leading part of the path, all but its last `owned` components, is the user's choice and
// may pass through links; missing folders there are created (mode 0700). The last `owned`
// components are the program's own: each is created with mode 0700 when missing, opened
// without following a link, and refused unless it is a folder owned by the effective user.
// With `create` false nothing is created.
int open_private_dir(const char* dir, int owned, bool create) noexcept;

// Opens `name` in the folder `dir_fd` for appending, creating it with mode 0600, without
// following a link; refused (-1) unless it is a regular file owned by the effective user.
int open_private_append(int dir_fd, const char* name) noexcept;

// open_private_dir, then open_private_append, then closes the folder.
int open_private_append(const char* dir, int owned, const char* name) noexcept;

}  // namespace vedur::core
