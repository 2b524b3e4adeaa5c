#include "os/shell/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "os/fs/data_files.h"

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

// `variable` when set, else the home folder's `rest`.
Result<fs::path> env_or_home(const char* variable, const fs::path& rest) {
  if (auto d = env_dir(variable)) return *d;
  auto home = home_folder();
  if (!home) return home;
  return *home / rest;
}

// The most the desktop's list of user folders is read of (it names a few folders).
constexpr uint64_t kLargestUserDirsFile = 1 << 20;

struct UserDirName {
  UserDir which;
  const char* key;       // in the user-dirs file and the environment
  const char* fallback;  // under the home folder
};

constexpr UserDirName kUserDirNames[] = {
    {UserDir::Desktop, "XDG_DESKTOP_DIR", "Desktop"},     {UserDir::Documents, "XDG_DOCUMENTS_DIR", "Documents"},
    {UserDir::Download, "XDG_DOWNLOAD_DIR", "Downloads"}, {UserDir::Music, "XDG_MUSIC_DIR", "Music"},
    {UserDir::Pictures, "XDG_PICTURES_DIR", "Pictures"},  {UserDir::Public, "XDG_PUBLICSHARE_DIR", "Public"},
    {UserDir::Templates, "XDG_TEMPLATES_DIR", "Templates"}, {UserDir::Videos, "XDG_VIDEOS_DIR", "Videos"},
};

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<fs::path> home_folder() {
  if (auto h = env_dir("HOME")) return *h;
  return Err("no home folder: HOME is not set");
}

Result<fs::path> config_home() { return env_or_home("XDG_CONFIG_HOME", ".config"); }
Result<fs::path> data_home() { return env_or_home("XDG_DATA_HOME", fs::path(".local") / "share"); }
Result<fs::path> cache_home() { return env_or_home("XDG_CACHE_HOME", ".cache"); }

std::optional<fs::path> user_dirs_entry(std::string_view file_text, std::string_view key, const fs::path& home) {
  std::optional<fs::path> found;
  size_t start = 0;
  while (start <= file_text.size()) {
    size_t end = file_text.find('\n', start);
    if (end == std::string_view::npos) end = file_text.size();
    std::string_view line = trim_blanks(file_text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#' || !line.starts_with(key)) continue;
    line = trim_blanks(line.substr(key.size()));
    if (line.empty() || line.front() != '=') continue;
    line = trim_blanks(line.substr(1));
    // A double-quoted value; a backslash keeps the next character as it is.
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
    line = line.substr(1, line.size() - 2);
    std::string value;
    bool broken = false;
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\') {
        if (++i == line.size()) {
          broken = true;
          break;
        }
        value += line[i];
      } else if (c == '"') {
        broken = true;  // an unescaped quote inside: not one value
        break;
      } else {
        value += c;
      }
    }
    if (broken) continue;
    std::string_view v = value;
    fs::path path;
    if (v == "$HOME" || v.starts_with("$HOME/")) {
      path = home / std::string(v.substr(v.size() > 5 ? 6 : 5));
    } else if (v.starts_with("/")) {
      path = fs::path(value);
    } else {
      continue;  // relative and other forms are not valid here
    }
    found = path.lexically_normal();
  }
  if (found && found->has_filename() == false && found->string().size() > 1) {
    *found = found->parent_path();  // "$HOME/" names the home folder itself
  }
  return found;
}

Result<fs::path> user_dir(UserDir which) {
  const UserDirName* name = nullptr;
  for (const auto& n : kUserDirNames) {
    if (n.which == which) name = &n;
  }
  if (!name) return Err("unknown user folder");
  auto home = home_folder();
  auto config = config_home();
  if (home && config) {
    // A list of a few folders: a larger file is none the desktop wrote, and is not read.
    if (auto text = os::fs::read_small_file(*config / "user-dirs.dirs", kLargestUserDirsFile, "list of user folders")) {
      if (auto entry = user_dirs_entry(*text, name->key, *home)) return *entry;
    }
  }
  if (auto d = env_dir(name->key)) return *d;
  if (!home) return home;
  return *home / name->fallback;
}

Paths::Paths(std::string identifier) : identifier_(std::move(identifier)) {}

Result<fs::path> Paths::app_config_dir() const {
  auto d = config_home();
  if (!d) return d;
  return *d / identifier_;
}

Result<fs::path> Paths::download_dir() const { return user_dir(UserDir::Download); }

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
