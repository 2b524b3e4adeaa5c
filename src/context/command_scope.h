#pragma once
// Command scopes: the URL and path limits that a command's grant carries, and the wildcard
// patterns that label, URL and path checks are written in.
//
// Pattern syntax. A pattern is matched against the whole text, case-sensitively; every
// character other than '*' matches only itself ('?' and '[' are plain characters).
//   - Text patterns (window and webview labels, URLs): "*" matches any run of characters, '/'
//     included, and so does "**".
//   - Path patterns: "*" matches any run of characters inside one path component (no '/');
//     "**" standing as a whole component matches any number of components, none included, so
//     "/a/**" matches "/a", "/a/b" and "/a/b/c"; "**" inside a component acts as "*".

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace vedur::context {

// One scope: an allow list and a deny list of entries, each a JSON object with one member
// ("url" or "path") naming a pattern.
struct CommandScope {
  uint64_t id = 0;
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;

  bool operator==(const CommandScope&) const = default;
};

// Scopes by id, in ascending id order.
using CommandScopes = std::map<uint64_t, CommandScope>;

// The opener's URL scope (read by "plugin:opener|open_url") and path scope (read by
// "plugin:opener|open_path").
inline constexpr uint64_t kOpenerUrlScopeId = 1;
inline constexpr uint64_t kOpenerPathScopeId = 2;

// Scope 1: "https://**", "http://**", "x-apple.systempreferences:*" as "url" entries; no deny.
CommandScope opener_url_scope();
// Scope 2: "$DOWNLOAD" as a "path" entry; no deny.
CommandScope opener_path_scope();
// The program's command scopes: an empty map, then scope 1, then scope 2.
CommandScopes build_command_scopes();

enum class PatternKind { Text, Path };

// A checked pattern. Compiling refuses what no pattern may hold: an empty pattern and a NUL byte.
class WildcardPattern {
 public:
  static Result<WildcardPattern> compile(std::string_view pattern, PatternKind kind = PatternKind::Text);

  bool matches(std::string_view text) const;
  const std::string& text() const { return pattern_; }
  PatternKind kind() const { return kind_; }

 private:
  WildcardPattern(std::string pattern, PatternKind kind) : pattern_(std::move(pattern)), kind_(kind) {}
  std::string pattern_;
  PatternKind kind_;
};

// Matches without compiling first: labels and URLs ("*" crosses '/').
bool text_pattern_matches(std::string_view pattern, std::string_view text);
// Paths ("*" stays in a component, a "**" component spans components).
bool path_pattern_matches(std::string_view pattern, std::string_view path);

// The entries that hold for one call: the allow lists and the deny lists of the scopes its
// fitting grants carry (and of the plugin's global scope), each taken together.
struct ScopeEntries {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

// Appends the lists of each scope in `ids` that `scopes` holds, in the order of `ids`.
void gather_scope_entries(const CommandScopes& scopes, const std::vector<uint64_t>& ids, ScopeEntries& into);

// An entry's application condition for a call that names `app` (none: the default handler). An
// entry without an "app" member, or with false, holds only for a call that names no application;
// true holds for every call; a text holds for a call that names exactly that application.
bool application_condition_holds(const nlohmann::json& entry, std::optional<std::string_view> app);

// The URL check: refused when a deny entry's "url" pattern matches and its condition holds, else
// admitted when an allow entry's does. Entries without a text "url" member take no part.
bool url_scope_admits(const ScopeEntries& entries, std::string_view url, std::optional<std::string_view> app);

// A path pattern ready to compare with canonical paths: `base`, a canonical folder taken as it
// is (no character of it is a wildcard, whatever it holds), and `rest`, the pattern's components
// after it ("" or text starting with '/'), matched by the path-pattern rules above. An empty
// `rest` admits `base` itself only.
struct RootedPathPattern {
  std::string base;
  std::string rest;
};

bool rooted_path_pattern_matches(const RootedPathPattern& pattern, std::string_view canonical_path);

// Turns an entry's "path" pattern into a rooted one: a leading folder variable resolved to its
// folder (literal text), and the folder part before the first wildcard component canonicalised.
// An error refuses.
using PathPatternResolver = std::function<Result<RootedPathPattern>(std::string_view pattern)>;

// The path check, on an already canonical path: refused when a deny entry matches (or cannot be
// resolved), else admitted when an allow entry matches. Entries without a text "path" member take
// no part.
bool path_scope_admits(const ScopeEntries& entries, std::string_view canonical_path,
                       std::optional<std::string_view> app, const PathPatternResolver& resolve);

}  // namespace vedur::context
