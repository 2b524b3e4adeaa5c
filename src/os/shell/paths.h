#pragma once
// Where the application keeps its files, resolved from the environment the way the desktop
// resolves its known folders: per-user configuration, data, local data and log folders (the
// XDG base directories here; LOCALAPPDATA, when set, is the local data folder), and a private
// per-user runtime folder for local sockets.

#include <filesystem>
#include <string>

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
  // The user's Downloads folder (XDG_DOWNLOAD_DIR, or ~/Downloads).
  Result<fs::path> download_dir() const;
  // A folder only this user can enter (mode 0700, owned by the user), created when missing:
  // XDG_RUNTIME_DIR/identifier, or /tmp/identifier-UID without it.
  Result<fs::path> runtime_dir() const;

 private:
  std::string identifier_;
};

// Creates `dir` (and missing parents) as a folder that only the current user may enter, or
// checks that an existing one is owned by the user and closed to others.
Status ensure_private_dir(const fs::path& dir);

}  // namespace vedur::os::shell
