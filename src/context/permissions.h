#pragma once
// Command permissions: which shell and plugin commands the page may call, from which window and
// from which page origin. A command key is "plugin:{module or plugin}|{command}", compared byte
// by byte. The tables are built once from constants and never change; `authorize` reads them.
//
// The catalogue lists every permission the shell's modules and plugins know (for reference; the
// call path never reads it). The allowed-command table is the program's own choice from it,
// written out literally: 115 keys, each with its grants (a local page of window "main").

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/command_scope.h"

namespace vedur::context {

// Where a call comes from: the application's own page (local) or any other page (remote, with
// its URL). In a grant, a remote origin carries the URL pattern the calling page must match.
struct CallOrigin {
  bool remote = false;
  std::string url;

  static CallOrigin local() { return {}; }
  static CallOrigin remote_page(std::string url) { return {true, std::move(url)}; }
  bool operator==(const CallOrigin&) const = default;
};

struct CommandGrant {
  std::optional<uint64_t> scope_id;
  std::vector<WildcardPattern> window_patterns;
  std::vector<WildcardPattern> webview_patterns;
  CallOrigin origin;
};

// Key -> its grants (never empty), in byte order of the key.
using AllowedCommandTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;
// Same shape, for refused keys.
using DeniedCommandTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

// A scope that holds for every command of one plugin.
struct GlobalScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};
using GlobalScopeTable = std::map<std::string, GlobalScope, std::less<>>;

// --- catalogue -------------------------------------------------------------------------------

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Permission identifiers of the same entry, or "{catalogue key}:default" for another entry's
  // default set; in the stored order.
  std::vector<std::string> permissions;
};

struct CatalogueEntry {
  PermissionSet default_set;
  std::map<std::string, Permission> permissions;  // by identifier
  std::map<std::string, PermissionSet> sets;      // none are named
  std::optional<nlohmann::json> global_scope_schema;
};

// Catalogue key ("core:window", "opener", ...) -> entry, in byte order of the key.
using PermissionCatalogue = std::map<std::string, CatalogueEntry>;

PermissionCatalogue build_permission_catalogue();

// --- tables ----------------------------------------------------------------------------------

// The 115 keys with their grants, inserted in byte order of the key. The window pattern "main"
// is compiled here; a pattern that fails to compile is a fatal internal error.
AllowedCommandTable build_allowed_commands();

// The text a refused call fails with: "Command {key} not allowed by ACL", the key as sent (its
// start: core::echo_start).
std::string acl_refusal(std::string_view key);

// What a plugin keeps of a parsed scope, once per scope. Safe on any thread.
class ScopeStore {
 public:
  // The stored value when it is a T, else `make()` stored and answered (the first filling wins).
  template <class T, class Make>
  std::shared_ptr<const T> get_or_fill(Make make) {
    std::lock_guard lock(mutex_);
    if (value_ && type_ == std::type_index(typeid(T))) return std::static_pointer_cast<const T>(value_);
    std::shared_ptr<const T> made = std::make_shared<const T>(make());
    if (!value_) {
      value_ = made;
      type_ = std::type_index(typeid(T));
    }
    return made;
  }
  bool empty() const {
    std::lock_guard lock(mutex_);
    return value_ == nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const void> value_;
  std::type_index type_ = std::type_index(typeid(void));
};

class PermissionAuthority {
 public:
  // No tables: every key is refused.
  PermissionAuthority();
  PermissionAuthority(PermissionCatalogue catalogue, AllowedCommandTable allowed, DeniedCommandTable denied,
                      CommandScopes command_scopes, GlobalScopeTable global_scopes, bool app_permissions_declared);
  PermissionAuthority(PermissionAuthority&&) noexcept;
  PermissionAuthority& operator=(PermissionAuthority&&) noexcept;
  ~PermissionAuthority();

  // The key's grants that fit a call from a page of `window_label` / `webview_label` with
  // `origin`, copied in table order; none when the call is refused (the key is denied, absent,
  // or no grant fits). Reads the tables only.
  std::optional<std::vector<CommandGrant>> authorize(std::string_view key, std::string_view window_label,
                                                     std::string_view webview_label,
                                                     const CallOrigin& origin) const;
  // The same decision, answering only how many grants fit (0: refused); copies nothing.
  size_t fitting_grants(std::string_view key, std::string_view window_label, std::string_view webview_label,
                        const CallOrigin& origin) const;

  const PermissionCatalogue& catalogue() const { return catalogue_; }
  const AllowedCommandTable& allowed() const { return allowed_; }
  const DeniedCommandTable& denied() const { return denied_; }
  const CommandScopes& command_scopes() const { return command_scopes_; }
  const GlobalScopeTable& global_scopes() const { return global_scopes_; }
  bool app_permissions_declared() const { return app_permissions_declared_; }

  // The store of one command scope's parsed form; null for an id without a scope.
  ScopeStore* scope_store(uint64_t id) const;
  ScopeStore& global_scope_store() const { return *global_store_; }
  // The ids that have a store, ascending.
  std::vector<uint64_t> scope_store_ids() const;

 private:
  PermissionCatalogue catalogue_;
  AllowedCommandTable allowed_;
  DeniedCommandTable denied_;
  CommandScopes command_scopes_;
  GlobalScopeTable global_scopes_;
  std::map<uint64_t, std::unique_ptr<ScopeStore>> scope_cache_;
  std::unique_ptr<ScopeStore> global_store_;
  bool app_permissions_declared_ = false;
};

// The program's authority: the catalogue, the allowed table, an empty denied table, scopes 1 and
// 2, an empty global scope table, and no permissions declared for the program's own commands.
PermissionAuthority build_permission_authority();

// --- call origin -----------------------------------------------------------------------------

// What makes a page the application's own.
struct LocalPages {
  std::string asset_scheme;  // the embedded-asset protocol's scheme ("vedur-app")
  std::string asset_host;    // and its host ("localhost")
  std::string frontend_url;  // the application's front-end URL (scheme, host and port count)
  std::vector<std::string> custom_protocols;  // names of the custom protocols the shell serves
};

// Whether a page at `url` is local by any of three rules: it has the asset protocol's scheme and
// host; or the scheme, host and port of the front-end URL; or the asset protocol's scheme and a
// host "{name}.localhost" for a registered custom protocol {name}. Schemes and hosts compare
// without regard to ASCII case, ports with the scheme's default filled in. "null", an opaque URL
// (data:, about:, blob:, ...), file:// and anything that does not parse are not local.
bool is_local_page(std::string_view url, const LocalPages& pages);

// The origin of a call from a page at `url`.
CallOrigin call_origin_of(std::string_view url, const LocalPages& pages);

}  // namespace vedur::context
