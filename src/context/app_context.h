#pragma once
// The application context: everything about the application that is fixed when the program is
// built, handed to the shell once at start-up.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "context/asset_table.h"
#include "context/config.h"
#include "context/icon.h"
#include "context/permissions.h"
#include "context/semver.h"

namespace vedur::context {

struct PackageIdentity {
  std::string name;
  SemVer version;
  std::string_view author;
  std::string_view description;
  std::string_view module_name;
};

struct AppContext {
  AppConfig config;
  PackageIdentity package;
  std::optional<std::vector<uint8_t>> raw_icon;  // absent: nothing uses it
  std::optional<Image> default_window_icon;      // present: the icon drawn at build time
  std::optional<Image> tray_icon;                // absent: the tray is built in code
  PermissionAuthority authority;
  // The asset provider, in a heap block of its own; the table's data is never copied or freed.
  std::shared_ptr<const AssetTable> assets;
  std::optional<std::vector<std::string>> plugin_scripts;  // absent: the shell adds none
};

// Builds the context around the asset table. A fixed literal that fails to parse is a fatal
// internal error (it ends the calling thread).
AppContext generated_context(AssetTable assets);

}  // namespace vedur::context
