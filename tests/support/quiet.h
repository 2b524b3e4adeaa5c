#pragma once
// Whether this process is quiet: every thread but the caller is blocked (waiting on a lock, a
// condition, a clock or a descriptor) rather than running, waiting for a core or for the disk. A test that
// moves a virtual clock while the program's real threads do work moves it only when they are
// quiet, so the work a loaded machine does slowly still happens before the next instant.

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/wait.h"

namespace vedur::test {

// One look at the threads (see quiet() for a look that a wake-up between two reads cannot fool).
inline bool other_threads_asleep_once() {
  const long self = ::syscall(SYS_gettid);
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return true;
  bool quiet = true;
  while (const dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    const long tid = std::strtol(e->d_name, nullptr, 10);
    if (tid == self) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", tid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // ended meanwhile
    char stat[512];
    const ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (n <= 0) continue;
    stat[n] = '\0';
    // "tid (name) S ...": the state follows the last ')' (a name may hold one).
    const char* close = std::strrchr(stat, ')');
    // Running or waiting for a core (R), or waiting for the disk (D): not asleep.
    if (close && close[1] == ' ' && (close[2] == 'R' || close[2] == 'D')) {
      quiet = false;
      break;
    }
  }
  ::closedir(tasks);
  return quiet;
}

// Two looks, more than a millisecond apart: a thread read as asleep and woken by one read after
// it is seen on the second, and so is a thread whose wake-up was missed, as a waiter on a
// virtual clock looks again within a millisecond (or has done its work by then).
inline bool other_threads_asleep() {
  if (!other_threads_asleep_once()) return false;
  std::this_thread::sleep_for(std::chrono::microseconds(1500));
  return other_threads_asleep_once();
}

// Waits until the process is quiet; false when it never was within kPatience.
inline bool settle() { return eventually([] { return other_threads_asleep(); }); }

}  // namespace vedur::test
