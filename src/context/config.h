#pragma once
// The application configuration: product name, version and identifier, the one main window,
// the build and packaging settings, the security settings (all off) and the settings of the
// shell's plugins. Every value is fixed when the program is built.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vedur::context {

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

// A parsed absolute URL (scheme://host[:port][path]).
struct Url {
  std::string scheme;
  std::string host;
  std::optional<uint16_t> port;
  std::string path;  // "/" when the text has none
};

struct MainWindowSpec {
  std::string label = "main";
  bool create_at_start = true;
  std::string page = "index.html";  // app-relative path served from the asset table
  std::string title;
  double width = 800;
  double height = 600;
  bool decorations = true;
  bool shadow = true;
  bool drag_drop = true;
  std::optional<bool> devtools;  // not set: the shell's default
  std::optional<Rgba> background;
  std::optional<std::string> browser_args;  // not set: the shell's default arguments
  std::optional<double> x, y;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool always_on_top = false, always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool incognito = false;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool use_https_scheme = false;
};

struct BuildSettings {
  std::string frontend_dist;  // the front end's build output, relative to the configuration
  Url dev_url;                // development builds only
};

struct BundleSettings {
  std::vector<std::string> icons;
  std::string minimum_system_version;  // packaging only; nothing at run time reads it
};

// The shell adds nothing of its own to the page's security.
struct SecuritySettings {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool with_global_api = false;
  bool asset_protocol = false;
  std::vector<std::string> asset_protocol_scope;
  bool isolation = false;
};

// Plugin name -> the JSON value the plugin reads when it is registered.
using PluginSettings = std::unordered_map<std::string, nlohmann::json>;

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<MainWindowSpec> windows;
  BuildSettings build;
  BundleSettings bundle;
  SecuritySettings security;
  bool tray_icon = false;  // the configuration declares no tray; the shell code builds it
  PluginSettings plugins;
};

// The build's fixed values.
inline constexpr const char* kProductName = "Vedur";
inline constexpr const char* kIdentifier = "com.vedur.desktop";
inline constexpr const char* kUrlScheme = "vedur";

// Builds the configuration. A fixed literal that fails to parse is a fatal internal error.
AppConfig build_app_config();

// Parses "scheme://host[:port][/path]".
std::optional<Url> parse_url(const std::string& text);

}  // namespace vedur::context
