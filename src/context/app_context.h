#pragma once
// The application context: everything about the application that is fixed when the program is
// built, handed to the shell once at start-up.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "context/config.h"
#include "context/semver.h"

namespace vedur::context {

// RGBA pixels, rows top to bottom. Borrowed from read-only data or owned.
struct Image {
  std::span<const uint8_t> rgba;
  std::vector<uint8_t> owned;
  uint32_t width = 0;
  uint32_t height = 0;

  std::span<const uint8_t> pixels() const { return owned.empty() ? rgba : std::span(owned); }
};

struct PackageIdentity {
  std::string name;
  SemVer version;
  std::string_view author;
  std::string_view description;
  std::string_view module_name;
};

// The permission authority over the shell's and plugins' commands. Its tables arrive with the
// command permissions; until then it holds none and the shell admits the program's own
// commands only.
struct PermissionAuthority {
  bool app_permissions_declared = false;
};

// The embedded front-end asset table. Its entries arrive with the embedded assets; until then
// it is empty and the page is not served.
struct AssetTable {
  size_t size() const { return 0; }
};

struct AppContext {
  AppConfig config;
  PackageIdentity package;
  std::optional<std::vector<uint8_t>> raw_icon;  // absent: nothing uses it
  std::optional<Image> default_window_icon;      // the application icons fill it
  std::optional<Image> tray_icon;                // absent: the tray is built in code
  PermissionAuthority authority;
  AssetTable assets;
  std::optional<std::vector<std::string>> plugin_scripts;  // absent: the shell adds none
};

// Builds the context around the asset table. A fixed literal that fails to parse is a fatal
// internal error (it ends the calling thread).
AppContext generated_context(AssetTable assets);

}  // namespace vedur::context
