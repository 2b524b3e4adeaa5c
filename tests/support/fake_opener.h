#pragma once
// A fake "xdg-open" put first on PATH for as long as it lives.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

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

}  // namespace vedur::test
