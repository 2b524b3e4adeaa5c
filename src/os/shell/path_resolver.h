#pragma once
// The shell's path resolver: the folders a page's path may start from, and path texts that begin
// with a folder variable ("$DOWNLOAD/report.pdf"). The opener's path limits and the page's path
// commands both resolve through here.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "os/shell/paths.h"

namespace vedur::os::shell {

enum class BaseDir {
  Home,
  Config,       // the user's configuration folder
  Data,         // the user's data folder
  LocalData,    // LOCALAPPDATA when set, else the data folder
  Cache,
  Temp,         // TMPDIR or /tmp
  Runtime,      // XDG_RUNTIME_DIR (an error when unset)
  Desktop,
  Document,
  Download,
  Audio,
  Picture,
  Video,
  Public,
  Template,
  AppConfig,    // these five: the folder above, then the application identifier
  AppData,
  AppLocalData,
  AppCache,
  AppLog,       // the application's local data folder, then "logs"
};

// The folder itself (not created, not checked for existence).
Result<fs::path> resolve_base_dir(BaseDir dir, const Paths& paths);

// The folder a variable name stands for: "HOME", "CONFIG", "DATA", "LOCALDATA", "CACHE", "TEMP",
// "RUNTIME", "DESKTOP", "DOCUMENT", "DOWNLOAD", "AUDIO", "PICTURE", "VIDEO", "PUBLIC",
// "TEMPLATE", "APPCONFIG", "APPDATA", "APPLOCALDATA", "APPCACHE", "APPLOG" (exact case).
std::optional<BaseDir> base_dir_named(std::string_view name);

// A text that begins with "$NAME" (up to the first '/' or the end) becomes that folder with the
// rest appended; "$DOWNLOAD" alone is the Downloads folder. A text without a leading '$' is
// returned unchanged. An unknown variable, or a folder that cannot be found, is an error.
Result<fs::path> resolve_path_variables(std::string_view text, const Paths& paths);

}  // namespace vedur::os::shell
