#pragma once
// Whether this process is quiet: every thread but the caller is blocked (waiting on a lock, a
// condition, a clock or a descriptor) rather than running, waiting for a core or for the disk. A test that
// moves a virtual clock while the program's real threads do work moves it only when they are
// quiet, so the work a loaded machine does slowly still happens before the next instant.
// A process that never becomes quiet (a thread spinning) is a test failure that names the
// threads that kept running.

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace vedur::test {

// A thread of this process seen running, waiting for a core or waiting for the disk.
struct BusyThread {
  long tid = 0;
  std::string name;
};

// One look at the threads: those other than the caller that are not blocked (see
// other_threads_asleep() for a look that a wake-up between two reads cannot fool).
inline std::vector<BusyThread> busy_threads_once() {
  std::vector<BusyThread> busy;
  const long self = ::syscall(SYS_gettid);
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return busy;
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
    const char* open = std::strchr(stat, '(');
    const char* close = std::strrchr(stat, ')');
    // Running or waiting for a core (R), or waiting for the disk (D): not asleep.
    if (open && close && close > open && close[1] == ' ' && (close[2] == 'R' || close[2] == 'D')) {
      busy.push_back({tid, std::string(open + 1, close)});
    }
  }
  ::closedir(tasks);
  return busy;
}

inline bool other_threads_asleep_once() { return busy_threads_once().empty(); }

// Two looks, more than a millisecond apart: a thread read as asleep and woken by one read after
// it is seen on the second, and so is a thread whose wake-up was missed, as a waiter on a
// virtual clock looks again within a millisecond (or has done its work by then). The threads
// seen busy go to `seen` when given.
inline bool other_threads_asleep(std::vector<BusyThread>* seen = nullptr) {
  auto busy = busy_threads_once();
  if (busy.empty()) {
    std::this_thread::sleep_for(std::chrono::microseconds(1500));
    busy = busy_threads_once();
  }
  if (seen) *seen = busy;
  return busy.empty();
}

// The threads seen busy over many looks, for the text of a failure.
class BusyTally {
 public:
  void add(const std::vector<BusyThread>& busy) {
    ++looks_;
    for (const auto& t : busy) ++seen_[{t.name, t.tid}];
  }
  void clear() {
    looks_ = 0;
    seen_.clear();
  }
  // "spinner (thread 4242): busy in 950 of 1000 looks; ..." from the busiest down.
  std::string text() const {
    std::vector<std::pair<size_t, std::pair<std::string, long>>> order;
    for (const auto& [who, n] : seen_) order.push_back({n, who});
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string out;
    for (size_t i = 0; i < order.size() && i < 8; ++i) {
      if (!out.empty()) out += "; ";
      out += order[i].second.first + " (thread " + std::to_string(order[i].second.second) + "): busy in " +
             std::to_string(order[i].first) + " of " + std::to_string(looks_) + " looks";
    }
    return out.empty() ? "none seen busy" : out;
  }

 private:
  size_t looks_ = 0;
  std::map<std::pair<std::string, long>, size_t> seen_;
};

// Waits until the process is quiet. When it never was within `patience`: false, and a test
// failure that names the threads that kept running.
inline bool settle(std::chrono::milliseconds patience = kPatience) {
  BusyTally tally;
  std::vector<BusyThread> busy;
  if (eventually(
          [&] {
            if (other_threads_asleep(&busy)) return true;
            tally.add(busy);
            return false;
          },
          patience)) {
    return true;
  }
  ADD_FAILURE() << "the process was not quiet once in " << patience.count()
                << " ms; threads that kept running: " << tally.text();
  return false;
}

}  // namespace vedur::test
