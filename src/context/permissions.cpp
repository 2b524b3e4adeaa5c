#include "context/permissions.h"

#include <charconv>

#include <fmt/format.h>

#include "core/panic.h"
#include "core/text.h"

namespace vedur::context {

using nlohmann::json;

namespace {

// --- catalogue data --------------------------------------------------------------------------

struct CatalogueSource {
  std::string_view key;
  std::string_view commands;  // separated by spaces; each gets an allow- and a deny- permission
  std::string_view defaults;  // the default set's members, in stored order
};

// "core" has no commands; its default set names the nine core modules' default sets.
constexpr CatalogueSource kCatalogue[] = {
    {"autostart", "disable enable is_enabled", "allow-enable allow-disable allow-is-enabled"},
    {"core", "",
     "core:path:default core:event:default core:window:default core:webview:default core:app:default "
     "core:image:default core:resources:default core:menu:default core:tray:default"},
    {"core:app",
     "app_hide app_show bundle_type default_window_icon fetch_data_store_identifiers identifier name "
     "register_listener remove_data_store remove_listener set_app_theme set_dock_visibility "
     "supports_multiple_windows shell_version version",
     "allow-version allow-name allow-shell-version allow-identifier allow-bundle-type allow-register-listener "
     "allow-remove-listener allow-supports-multiple-windows"},
    {"core:event", "emit emit_to listen unlisten", "allow-listen allow-unlisten allow-emit allow-emit-to"},
    {"core:image", "from_bytes from_path new rgba size",
     "allow-new allow-from-bytes allow-from-path allow-rgba allow-size"},
    {"core:menu",
     "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
     "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu set_as_windows_menu_for_nsapp "
     "set_checked set_enabled set_icon set_text text",
     "allow-new allow-append allow-prepend allow-insert allow-remove allow-remove-at allow-items allow-get "
     "allow-popup allow-create-default allow-set-as-app-menu allow-set-as-window-menu allow-text allow-set-text "
     "allow-is-enabled allow-set-enabled allow-set-accelerator allow-set-as-windows-menu-for-nsapp "
     "allow-set-as-help-menu-for-nsapp allow-is-checked allow-set-checked allow-set-icon"},
    {"core:path", "basename dirname extname is_absolute join normalize resolve resolve_directory",
     "allow-resolve-directory allow-resolve allow-normalize allow-join allow-dirname allow-extname "
     "allow-basename allow-is-absolute"},
    {"core:resources", "close", "allow-close"},
    {"core:tray",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
     "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible",
     "allow-new allow-get-by-id allow-remove-by-id allow-set-icon allow-set-menu allow-set-tooltip "
     "allow-set-title allow-set-visible allow-set-temp-dir-path allow-set-icon-as-template "
     "allow-set-icon-with-as-template allow-set-show-menu-on-left-click"},
    {"core:webview",
     "clear_all_browsing_data create_webview create_webview_window get_all_webviews internal_toggle_devtools "
     "print reparent set_webview_auto_resize set_webview_background_color set_webview_focus "
     "set_webview_position set_webview_size set_webview_zoom webview_close webview_hide webview_position "
     "webview_show webview_size",
     "allow-get-all-webviews allow-webview-position allow-webview-size allow-internal-toggle-devtools"},
    {"core:window",
     "activity_name available_monitors center close create current_monitor cursor_position destroy "
     "get_all_windows hide inner_position inner_size internal_toggle_maximize is_always_on_top is_closable "
     "is_decorated is_enabled is_focused is_fullscreen is_maximizable is_maximized is_minimizable "
     "is_minimized is_resizable is_visible maximize minimize monitor_from_point outer_position outer_size "
     "primary_monitor request_user_attention scale_factor scene_identifier set_always_on_bottom "
     "set_always_on_top set_background_color set_badge_count set_badge_label set_closable "
     "set_content_protected set_cursor_grab set_cursor_icon set_cursor_position set_cursor_visible "
     "set_decorations set_effects set_enabled set_focus set_focusable set_fullscreen set_icon "
     "set_ignore_cursor_events set_max_size set_maximizable set_min_size set_minimizable set_overlay_icon "
     "set_position set_progress_bar set_resizable set_shadow set_simple_fullscreen set_size "
     "set_size_constraints set_skip_taskbar set_theme set_title set_title_bar_style "
     "set_visible_on_all_workspaces show start_dragging start_resize_dragging theme title toggle_maximize "
     "unmaximize unminimize",
     "allow-get-all-windows allow-scale-factor allow-inner-position allow-outer-position allow-inner-size "
     "allow-outer-size allow-is-fullscreen allow-is-minimized allow-is-maximized allow-is-focused "
     "allow-is-decorated allow-is-resizable allow-is-maximizable allow-is-minimizable allow-is-closable "
     "allow-is-visible allow-is-enabled allow-title allow-current-monitor allow-primary-monitor "
     "allow-monitor-from-point allow-available-monitors allow-cursor-position allow-theme "
     "allow-is-always-on-top allow-activity-name allow-scene-identifier allow-internal-toggle-maximize"},
    {"deep-link", "get_current is_registered register unregister", "allow-get-current"},
    {"dialog", "message open save", "allow-message allow-save allow-open"},
    {"global-shortcut", "is_registered register register_all unregister unregister_all", ""},
    {"log", "log", "allow-log"},
    {"opener", "open_path open_url reveal_item_in_dir",
     "allow-open-url allow-reveal-item-in-dir allow-default-urls"},
    {"process", "exit restart", "allow-exit allow-restart"},
    {"updater", "check download download_and_install install",
     "allow-check allow-download allow-install allow-download-and-install"},
    {"window-state", "filename restore_state save_window_state",
     "allow-filename allow-restore-state allow-save-window-state"},
};

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find(' ', i);
    if (end == std::string_view::npos) end = text.size();
    if (end > i) out.emplace_back(text.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

std::string dashed(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

Permission permission(std::string identifier, std::vector<std::string> allowed, std::vector<std::string> denied) {
  Permission p;
  p.identifier = std::move(identifier);
  p.commands_allowed = std::move(allowed);
  p.commands_denied = std::move(denied);
  return p;
}

void add(CatalogueEntry& entry, Permission p) {
  std::string id = p.identifier;
  entry.permissions.emplace(std::move(id), std::move(p));
}

json url_entry(const char* pattern) { return json{{"url", pattern}}; }

// --- the allowed table -----------------------------------------------------------------------

struct TableSource {
  std::string_view group;     // between "plugin:" and "|"
  std::string_view commands;  // separated by spaces
};

// Every key of the table, by group; within a group in byte order. Groups are in byte order too,
// so the keys come in byte order as written.
constexpr TableSource kAllowed[] = {
    {"app", "bundle_type identifier name register_listener remove_listener shell_version "
            "supports_multiple_windows version"},
    {"autostart", "disable enable is_enabled"},
    {"dialog", "open"},
    {"event", "emit emit_to listen unlisten"},
    {"image", "from_bytes from_path new rgba size"},
    {"menu", "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
             "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
             "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"},
    {"opener", "open_path open_url reveal_item_in_dir"},
    {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
    {"process", "exit restart"},
    {"resources", "close"},
    {"tray", "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
             "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"},
    {"updater", "check download download_and_install install"},
    {"webview", "get_all_webviews internal_toggle_devtools set_webview_zoom webview_position webview_size"},
    {"window", "activity_name available_monitors close current_monitor cursor_position get_all_windows "
               "inner_position inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated "
               "is_enabled is_focused is_fullscreen is_maximizable is_maximized is_minimizable is_minimized "
               "is_resizable is_visible maximize minimize monitor_from_point outer_position outer_size "
               "primary_monitor scale_factor scene_identifier set_focus set_fullscreen set_position set_size "
               "start_dragging theme title unmaximize"},
};

// Keys that hold the same grant twice.
constexpr std::string_view kDoubleGrants[] = {
    "plugin:event|emit",           "plugin:event|emit_to",        "plugin:event|listen",
    "plugin:event|unlisten",       "plugin:window|is_focused",    "plugin:window|is_maximized",
    "plugin:window|is_minimized",  "plugin:window|is_visible",    "plugin:window|outer_position",
    "plugin:window|outer_size",
};

CommandGrant main_window_grant(std::optional<uint64_t> scope_id) {
  auto main = WildcardPattern::compile("main");
  if (!main) core::panic(fmt::format("window pattern \"main\": {}", main.error()));
  CommandGrant grant;
  grant.scope_id = scope_id;
  grant.window_patterns.push_back(std::move(*main));
  grant.origin = CallOrigin::local();
  return grant;
}

// --- page origins ----------------------------------------------------------------------------

struct PageOrigin {
  std::string scheme;  // lower case
  std::string host;    // lower case
  uint16_t port = 0;   // the scheme's default filled in; 0 when it has none
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

// "scheme://[userinfo@]host[:port][/?#...]" with a scheme of letters, digits, '+', '-', '.'
// (a letter first) and a non-empty host; anything else is none.
std::optional<PageOrigin> page_origin_of(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view scheme = url.substr(0, sep);
  if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) return std::nullopt;
  for (char c : scheme) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  PageOrigin o;
  o.scheme = lower(scheme);
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return std::nullopt;
      port = host.substr(close + 2);
    }
    host = host.substr(0, close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '%' || c == '"' || c == '<' || c == '>') return std::nullopt;
  }
  o.host = lower(host);
  o.port = default_port(o.scheme);
  if (!port.empty()) {
    uint16_t value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
    o.port = value;
  } else if (authority.ends_with(':')) {
    return std::nullopt;
  }
  return o;
}

}  // namespace

PermissionCatalogue build_permission_catalogue() {
  PermissionCatalogue catalogue;
  for (const auto& source : kCatalogue) {
    CatalogueEntry entry;
    entry.default_set.identifier = "default";
    entry.default_set.permissions = words(source.defaults);
    for (const auto& command : words(source.commands)) {
      add(entry, permission("allow-" + dashed(command), {command}, {}));
      add(entry, permission("deny-" + dashed(command), {}, {command}));
    }
    if (source.key == "dialog") {
      for (const char* alias : {"ask", "confirm"}) {
        add(entry, permission(fmt::format("allow-{}", alias), {"message"}, {}));
        add(entry, permission(fmt::format("deny-{}", alias), {}, {"message"}));
      }
    }
    if (source.key == "opener") {
      Permission urls = permission("allow-default-urls", {}, {});
      urls.scope_allow = std::vector<json>{url_entry("mailto:*"), url_entry("tel:*"), url_entry("http://*"),
                                           url_entry("https://*")};
      add(entry, std::move(urls));
    }
    catalogue.emplace(std::string(source.key), std::move(entry));
  }
  return catalogue;
}

AllowedCommandTable build_allowed_commands() {
  AllowedCommandTable table;
  for (const auto& source : kAllowed) {
    for (const auto& command : words(source.commands)) {
      std::string key = fmt::format("plugin:{}|{}", source.group, command);
      std::optional<uint64_t> scope;
      if (key == "plugin:opener|open_url") scope = kOpenerUrlScopeId;
      if (key == "plugin:opener|open_path") scope = kOpenerPathScopeId;
      std::vector<CommandGrant> grants{main_window_grant(scope)};
      for (auto twice : kDoubleGrants) {
        if (key == twice) grants.push_back(grants.front());
      }
      table.emplace_hint(table.end(), std::move(key), std::move(grants));
    }
  }
  return table;
}

std::string acl_refusal(std::string_view key) {
  return fmt::format("Command {} not allowed by ACL", core::echo_start(key));
}

// --- authority -------------------------------------------------------------------------------

namespace {

bool any_matches(const std::vector<WildcardPattern>& patterns, std::string_view label) {
  for (const auto& p : patterns) {
    if (p.matches(label)) return true;
  }
  return false;
}

bool grant_fits(const CommandGrant& g, std::string_view window_label, std::string_view webview_label,
                const CallOrigin& origin) {
  if (g.origin.remote != origin.remote) return false;
  if (g.origin.remote && !text_pattern_matches(g.origin.url, origin.url)) return false;
  return any_matches(g.webview_patterns, webview_label) || any_matches(g.window_patterns, window_label);
}

}  // namespace

PermissionAuthority::PermissionAuthority() : global_store_(std::make_unique<ScopeStore>()) {}

PermissionAuthority::PermissionAuthority(PermissionCatalogue catalogue, AllowedCommandTable allowed,
                                         DeniedCommandTable denied, CommandScopes command_scopes,
                                         GlobalScopeTable global_scopes, bool app_permissions_declared)
    : catalogue_(std::move(catalogue)),
      allowed_(std::move(allowed)),
      denied_(std::move(denied)),
      command_scopes_(std::move(command_scopes)),
      global_scopes_(std::move(global_scopes)),
      global_store_(std::make_unique<ScopeStore>()),
      app_permissions_declared_(app_permissions_declared) {
  for (const auto& [id, scope] : command_scopes_) scope_cache_.emplace(id, std::make_unique<ScopeStore>());
}

PermissionAuthority::PermissionAuthority(PermissionAuthority&&) noexcept = default;
PermissionAuthority& PermissionAuthority::operator=(PermissionAuthority&&) noexcept = default;
PermissionAuthority::~PermissionAuthority() = default;

std::optional<std::vector<CommandGrant>> PermissionAuthority::authorize(std::string_view key,
                                                                        std::string_view window_label,
                                                                        std::string_view webview_label,
                                                                        const CallOrigin& origin) const {
  if (denied_.find(key) != denied_.end()) return std::nullopt;
  auto it = allowed_.find(key);
  if (it == allowed_.end()) return std::nullopt;
  std::vector<CommandGrant> fitting;
  for (const auto& grant : it->second) {
    if (grant_fits(grant, window_label, webview_label, origin)) fitting.push_back(grant);
  }
  if (fitting.empty()) return std::nullopt;
  return fitting;
}

size_t PermissionAuthority::fitting_grants(std::string_view key, std::string_view window_label,
                                           std::string_view webview_label, const CallOrigin& origin) const {
  if (denied_.find(key) != denied_.end()) return 0;
  auto it = allowed_.find(key);
  if (it == allowed_.end()) return 0;
  size_t n = 0;
  for (const auto& grant : it->second) n += grant_fits(grant, window_label, webview_label, origin) ? 1 : 0;
  return n;
}

ScopeStore* PermissionAuthority::scope_store(uint64_t id) const {
  auto it = scope_cache_.find(id);
  return it == scope_cache_.end() ? nullptr : it->second.get();
}

std::vector<uint64_t> PermissionAuthority::scope_store_ids() const {
  std::vector<uint64_t> ids;
  for (const auto& [id, store] : scope_cache_) ids.push_back(id);
  return ids;
}

PermissionAuthority build_permission_authority() {
  PermissionCatalogue catalogue = build_permission_catalogue();
  AllowedCommandTable allowed = build_allowed_commands();
  DeniedCommandTable denied;
  CommandScopes scopes = build_command_scopes();
  GlobalScopeTable global;
  return PermissionAuthority(std::move(catalogue), std::move(allowed), std::move(denied), std::move(scopes),
                             std::move(global), false);
}

// --- origins ---------------------------------------------------------------------------------

bool is_local_page(std::string_view url, const LocalPages& pages) {
  auto page = page_origin_of(url);
  if (!page || page->scheme == "file") return false;
  const std::string asset_scheme = lower(pages.asset_scheme);
  if (page->scheme == asset_scheme && page->host == lower(pages.asset_host)) return true;
  if (auto front = page_origin_of(pages.frontend_url)) {
    if (front->scheme != "file" && page->scheme == front->scheme && page->host == front->host &&
        page->port == front->port) {
      return true;
    }
  }
  constexpr std::string_view kLocalhost = ".localhost";
  if (page->scheme == asset_scheme && page->host.size() > kLocalhost.size() && page->host.ends_with(kLocalhost)) {
    std::string_view name = std::string_view(page->host).substr(0, page->host.size() - kLocalhost.size());
    for (const auto& protocol : pages.custom_protocols) {
      if (lower(protocol) == name) return true;
    }
  }
  return false;
}

CallOrigin call_origin_of(std::string_view url, const LocalPages& pages) {
  return is_local_page(url, pages) ? CallOrigin::local() : CallOrigin::remote_page(std::string(url));
}

}  // namespace vedur::context
