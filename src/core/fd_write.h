#pragma once
// Writing a whole text to a file descriptor, for the few places that report on standard error
// without going through the log (a report that must get out even while the process ends).

#include <unistd.h>

#include <cstddef>
#include <string_view>

namespace vedur::core {

// Writes all of `s`; gives up quietly at the first failed or empty write.
inline void write_all(int fd, std::string_view s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace vedur::core
