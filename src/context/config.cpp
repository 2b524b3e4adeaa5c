#include "context/config.h"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/panic.h"

#ifndef VEDUR_VERSION
#error "VEDUR_VERSION comes from the build"
#endif

namespace vedur::context {

namespace {

constexpr const char* kDevUrl = "http://localhost:8600";
constexpr const char* kUpdateEndpoint =
    "https://updates.vedur.app/api/updates/{{target}}/{{arch}}/{{current_version}}";
// Base64 of the minisign public-key file whose secret key signs the update packages.
constexpr const char* kUpdatePubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDc0MjBFOThGQzA2MzEwRgpSV1FQTVFiOG1BNU"
    "NSNFQ3RHhSTHVRbWRFelpxU1JsLzVwK1JyQkVhQTBBTDUrVTl2STM4OXB2Rwo=";

MainWindowSpec main_window() {
  MainWindowSpec w;
  w.label = "main";
  w.page = "index.html";
  w.title = kProductName;
  w.browser_args =
      "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,HardwareMediaKeyHandling";
  w.width = 1200;
  w.height = 800;
  w.decorations = false;
  w.shadow = false;
  w.drag_drop = false;
  w.devtools = false;
  w.background = Rgba{20, 13, 25, 255};
  return w;
}

PluginSettings plugin_settings() {
  PluginSettings p;
  nlohmann::json scheme_entry = nlohmann::json::object();
  scheme_entry["schemes"] = nlohmann::json::array({kUrlScheme});
  p["deep-link"] = nlohmann::json{{"desktop", nlohmann::json::array({scheme_entry})}};
  nlohmann::json updater = nlohmann::json::object();
  updater["endpoints"] = nlohmann::json::array({kUpdateEndpoint});
  updater["pubkey"] = kUpdatePubkey;
  updater["windows"] = nlohmann::json{{"installMode", "quiet"}};
  p["updater"] = std::move(updater);
  return p;
}

}  // namespace

std::optional<Url> parse_url(const std::string& text) {
  size_t sep = text.find("://");
  if (sep == std::string::npos || sep == 0) return std::nullopt;
  Url u;
  u.scheme = text.substr(0, sep);
  for (char c : u.scheme) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  std::string rest = text.substr(sep + 3);
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  u.path = slash == std::string::npos ? "/" : rest.substr(slash);
  size_t colon = authority.rfind(':');
  if (colon != std::string::npos) {
    std::string port = authority.substr(colon + 1);
    uint16_t value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || p != port.data() + port.size()) return std::nullopt;
    u.port = value;
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::nullopt;
  u.host = authority;
  return u;
}

AppConfig build_app_config() {
  AppConfig c;
  c.product_name = kProductName;
  c.version = VEDUR_VERSION;
  c.identifier = kIdentifier;
  c.windows.push_back(main_window());
  auto dev = parse_url(kDevUrl);
  if (!dev) core::panic(fmt::format("invalid development URL {}", kDevUrl));
  c.build.dev_url = std::move(*dev);
  c.build.frontend_dist = "../dist";
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  c.bundle.minimum_system_version = "14.0";
  c.plugins = plugin_settings();
  return c;
}

}  // namespace vedur::context
