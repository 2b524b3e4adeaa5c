#pragma once
// Where the application keeps its files, resolved from the environment the way the desktop
// resolves its known folders: per-user configuration, data, local data and log folders (the
// XDG base directories here; LOCALAPPDATA, when set, is the local data folder), and a private
// per-user runtime folder for local sockets.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vedur::os::shell {

namespace fs = std::filesystem;

class Paths {
 public:
  // Resolves against the current environment; `identifier` names the application's folders.
  explicit Paths(std::string identifier);

  const std::string& identifier() const { return identifier_; }

  // The user's roaming configuration folder, then the identifier (XDG_CONFIG_HOME or
  // ~/.config).
  Result<fs::path> app_config_dir() const;
  // The user's roaming data folder, then the identifier (XDG_DATA_HOME or ~/.local/share).
  Result<fs::path> app_data_dir() const;
  // The user's local data folder, then the identifier (LOCALAPPDATA when set, else the data
  // folder).
  Result<fs::path> app_local_data_dir() const;
  // The local data folder's "logs".
  Result<fs::path> app_log_dir() const;
  // The user's Downloads folder (user_dir(UserDir::Download)).
  Result<fs::path> download_dir() const;
  // A folder only this user can enter (mode 0700, owned by the user), created when missing:
  // XDG_RUNTIME_DIR/identifier, or /tmp/identifier-UID without it.
  Result<fs::path> runtime_dir() const;

 private:
  std::string identifier_;
};

// The user's base folders: HOME; XDG_CONFIG_HOME or ~/.config; XDG_DATA_HOME or
// ~/.local/share; XDG_CACHE_HOME or ~/.cache. A variable counts when set to an absolute path.
Result<fs::path> home_folder();
Result<fs::path> config_home();
Result<fs::path> data_home();
Result<fs::path> cache_home();

// The user's named folders, as the desktop's user-dirs file names them.
enum class UserDir { Desktop, Documents, Download, Music, Pictures, Public, Templates, Videos };

// The folder `which`: the XDG_{NAME}_DIR line of $XDG_CONFIG_HOME/user-dirs.dirs (a quoted
// "$HOME/..." or absolute path, shell escapes undone), else the XDG_{NAME}_DIR environment
// variable, else the usual folder in the home folder (~/Downloads, ~/Desktop, ...).
Result<fs::path> user_dir(UserDir which);

// One value of a user-dirs file's text for `key` (e.g. "XDG_DOWNLOAD_DIR"), "$HOME" replaced by
// `home`; none when the file has no usable line for it (the last line for a key counts).
std::optional<fs::path> user_dirs_entry(std::string_view file_text, std::string_view key, const fs::path& home);

// Creates `dir` (and missing parents) as a folder that only the current user may enter, or
// checks that an existing one is owned by the user and closed to others.
Status ensure_private_dir(const fs::path& dir);

}  // namespace vedur::os::shell
