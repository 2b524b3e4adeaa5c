#include "os/shell/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace vedur::os::shell {

namespace {

// An environment value that is set, non-empty and absolute.
std::optional<fs::path> env_dir(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

Result<fs::path> home_dir() {
  if (auto h = env_dir("HOME")) return *h;
  return Err("no home folder: HOME is not set");
}

Result<fs::path> data_home() {
  if (auto d = env_dir("XDG_DATA_HOME")) return *d;
  auto home = home_dir();
  if (!home) return home;
  return *home / ".local" / "share";
}

}  // namespace

Paths::Paths(std::string identifier) : identifier_(std::move(identifier)) {}

Result<fs::path> Paths::app_config_dir() const {
  if (auto d = env_dir("XDG_CONFIG_HOME")) return *d / identifier_;
  auto home = home_dir();
  if (!home) return home;
  return *home / ".config" / identifier_;
}

Result<fs::path> Paths::download_dir() const {
  if (auto d = env_dir("XDG_DOWNLOAD_DIR")) return *d;
  auto home = home_dir();
  if (!home) return home;
  return *home / "Downloads";
}

Result<fs::path> Paths::app_data_dir() const {
  auto d = data_home();
  if (!d) return d;
  return *d / identifier_;
}

Result<fs::path> Paths::app_local_data_dir() const {
  if (auto d = env_dir("LOCALAPPDATA")) return *d / identifier_;
  return app_data_dir();
}

Result<fs::path> Paths::app_log_dir() const {
  auto d = app_local_data_dir();
  if (!d) return d;
  return *d / "logs";
}

Result<fs::path> Paths::runtime_dir() const {
  fs::path dir;
  if (auto r = env_dir("XDG_RUNTIME_DIR")) {
    dir = *r / identifier_;
  } else {
    dir = fs::path("/tmp") / fmt::format("{}-{}", identifier_, ::geteuid());
  }
  if (auto s = ensure_private_dir(dir); !s) return tl::unexpected(s.error());
  return dir;
}

Status ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Errf("create {}: {}", dir.string(), std::strerror(errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Errf("stat {}: {}", dir.string(), std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Errf("{} is not a folder", dir.string());
  if (st.st_uid != ::geteuid()) return Errf("{} belongs to another user", dir.string());
  if ((st.st_mode & 077) != 0) {
    if (::chmod(dir.c_str(), 0700) != 0) {
      return Errf("{} is open to other users: {}", dir.string(), std::strerror(errno));
    }
  }
  return Ok();
}

}  // namespace vedur::os::shell
