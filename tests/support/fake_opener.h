#pragma once
// A fake "xdg-open" put first on PATH for as long as it lives.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.h"

namespace vedur::test {

namespace fs = std::filesystem;

// A fake "xdg-open" first on PATH that records its arguments (NUL-terminated, as received),
// where its standard input points, and the descriptors it holds, then exits with `status`.
struct FakeOpener {
  explicit FakeOpener(int status = 0) {
    dir = fs::temp_directory_path() / fmt::format("vedur-opener-{}-{}", ::getpid(), counter++);
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "cwd");
    std::ofstream script(dir / "bin" / "xdg-open");
    script << "#!/bin/bash\n"
           << "cd '" << (dir / "cwd").string() << "'\n"
           << "printf '%s\\0' \"$@\" > '" << argv_file().string() << ".part'\n"
           << "readlink /proc/$$/fd/0 > '" << (dir / "stdin").string() << "'\n"
           << "ls -l /proc/$$/fd/ > '" << fds_file().string() << "'\n"
           << "mv '" << argv_file().string() << ".part' '" << argv_file().string() << "'\n"
           << "exit " << status << "\n";
    script.close();
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
    const char* old = std::getenv("PATH");
    saved_path = old ? old : "";
    ::setenv("PATH", ((dir / "bin").string() + ":" + saved_path).c_str(), 1);
  }
  ~FakeOpener() {
    ::setenv("PATH", saved_path.c_str(), 1);
    fs::remove_all(dir);
  }
  fs::path argv_file() const { return dir / "argv"; }
  fs::path fds_file() const { return dir / "fds"; }
  bool ran() const { return fs::exists(argv_file()); }
  std::vector<std::string> argv() const {
    std::string all = slurp(argv_file());
    std::vector<std::string> items;
    size_t start = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i] == '\0') {
        items.push_back(all.substr(start, i - start));
        start = i + 1;
      }
    }
    return items;
  }

  static inline int counter = 0;
  fs::path dir;
  std::string saved_path;
};

// A fake "xdg-open" first on PATH that stands for a slow desktop handler: each run records its
// process id in started/, notes how many handlers are alive then (started and not yet ended),
// and then waits, without using a core, for a shared lock on a file that this object holds
// exclusively until release() (or until it is destroyed, or this process ends), records its
// process id in ended/ and exits with status 0.
struct HeldOpener {
  HeldOpener() {
    dir = fs::temp_directory_path() / fmt::format("vedur-held-opener-{}-{}", ::getpid(), counter++);
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "started");
    fs::create_directories(dir / "ended");
    const fs::path lock = dir / "lock";
    lock_fd = ::open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX) != 0) ADD_FAILURE() << "cannot hold " << lock;
    const std::string d = dir.string();
    // Only the lock is another program: the files are made and counted by the shell itself
    // (a start costs a core little). The handlers that had started by the first glob and not
    // ended by the second were all alive at the second.
    std::ofstream script(dir / "bin" / "xdg-open");
    script << "#!/bin/bash\n"
           << ": > '" << d << "/started/'$$\n"
           << "shopt -s nullglob\n"
           << "s=('" << d << "/started/'*)\n"
           << "e=('" << d << "/ended/'*)\n"
           << "echo $(( ${#s[@]} - ${#e[@]} )) >> '" << d << "/alive'\n"
           << "flock -s '" << lock.string() << "' true\n"
           << ": > '" << d << "/ended/'$$\n";
    script.close();
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
    const char* old = std::getenv("PATH");
    saved_path = old ? old : "";
    ::setenv("PATH", bin_path().c_str(), 1);
  }
  ~HeldOpener() {
    release();
    ::setenv("PATH", saved_path.c_str(), 1);
    fs::remove_all(dir);
  }
  // PATH with the fake first, for a program started with its own environment.
  std::string bin_path() const {
    return (dir / "bin").string() + ":" + (saved_path.empty() ? "/usr/bin:/bin" : saved_path);
  }
  void release() {
    if (lock_fd >= 0) ::close(lock_fd);
    lock_fd = -1;
  }
  // Handlers started so far.
  size_t started() const { return entries(dir / "started"); }
  // Handlers that have ended so far (those the lock let go).
  size_t ended() const { return entries(dir / "ended"); }
  // The most handlers any handler found alive as it started. (A handler that started after
  // the first glob and ended before the second makes a count too low, even below zero: never
  // too high.)
  size_t most_alive() const {
    std::ifstream in(dir / "alive");
    long long most = 0;
    for (long long n = 0; in >> n;) most = std::max(most, n);
    return static_cast<size_t>(most);
  }
  static size_t entries(const fs::path& folder) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
    return n;
  }

  static inline int counter = 0;
  fs::path dir;
  std::string saved_path;
  int lock_fd = -1;
};

}  // namespace vedur::test
