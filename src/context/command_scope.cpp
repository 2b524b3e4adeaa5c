#include "context/command_scope.h"

namespace vedur::context {

using nlohmann::json;

namespace {

json one_member(const char* name, const char* value) {
  json entry = json::object();
  entry[name] = value;
  return entry;
}

// Splits at every '/', keeping empty components ("/a/" -> "", "a", "").
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(path.substr(start));
      return parts;
    }
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

CommandScope opener_url_scope() {
  CommandScope scope;
  scope.id = kOpenerUrlScopeId;
  scope.allow.push_back(one_member("url", "https://**"));
  scope.allow.push_back(one_member("url", "http://**"));
  scope.allow.push_back(one_member("url", "x-apple.systempreferences:*"));
  return scope;
}

CommandScope opener_path_scope() {
  CommandScope scope;
  scope.id = kOpenerPathScopeId;
  scope.allow.push_back(one_member("path", "$DOWNLOAD"));
  return scope;
}

CommandScopes build_command_scopes() {
  CommandScopes scopes;
  scopes.emplace(kOpenerUrlScopeId, opener_url_scope());
  scopes.emplace(kOpenerPathScopeId, opener_path_scope());
  return scopes;
}

bool text_pattern_matches(std::string_view pattern, std::string_view text) {
  // Greedy matching with one backtrack point, the last run of '*' seen: a later star can always
  // take over what an earlier one would have matched, so one point is enough.
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      star = p;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool path_pattern_matches(std::string_view pattern, std::string_view path) {
  const auto pat = path_components(pattern);
  const auto txt = path_components(path);
  // reach[j]: the first i pattern components can match the first j path components.
  std::vector<char> reach(txt.size() + 1, 0);
  reach[0] = 1;
  for (const auto& component : pat) {
    std::vector<char> next(txt.size() + 1, 0);
    if (component == "**") {
      // Zero or more whole components.
      char any = 0;
      for (size_t j = 0; j <= txt.size(); ++j) {
        any = static_cast<char>(any || reach[j]);
        next[j] = any;
      }
    } else {
      for (size_t j = 0; j < txt.size(); ++j) {
        if (reach[j] && text_pattern_matches(component, txt[j])) next[j + 1] = 1;
      }
    }
    reach.swap(next);
  }
  return reach[txt.size()] != 0;
}

bool rooted_path_pattern_matches(const RootedPathPattern& pattern, std::string_view canonical_path) {
  const std::string_view base = pattern.base;
  if (pattern.rest.empty()) return canonical_path == base;
  // The part below the base, compared component by component with the rest ("" for the base
  // itself, which a rest such as "/**" admits).
  std::string_view below;
  if (base == "/") {
    below = canonical_path;
  } else if (canonical_path == base) {
    below = std::string_view();
  } else if (canonical_path.size() > base.size() && canonical_path.starts_with(base) &&
             canonical_path[base.size()] == '/') {
    below = canonical_path.substr(base.size());
  } else {
    return false;
  }
  return path_pattern_matches(pattern.rest, below);
}

Result<WildcardPattern> WildcardPattern::compile(std::string_view pattern, PatternKind kind) {
  if (pattern.empty()) return Err("a pattern may not be empty");
  if (pattern.find('\0') != std::string_view::npos) return Err("a pattern may not hold a NUL byte");
  return WildcardPattern(std::string(pattern), kind);
}

bool WildcardPattern::matches(std::string_view text) const {
  return kind_ == PatternKind::Path ? path_pattern_matches(pattern_, text) : text_pattern_matches(pattern_, text);
}

void gather_scope_entries(const CommandScopes& scopes, const std::vector<uint64_t>& ids, ScopeEntries& into) {
  for (uint64_t id : ids) {
    auto it = scopes.find(id);
    if (it == scopes.end()) continue;
    into.allow.insert(into.allow.end(), it->second.allow.begin(), it->second.allow.end());
    into.deny.insert(into.deny.end(), it->second.deny.begin(), it->second.deny.end());
  }
}

bool application_condition_holds(const json& entry, std::optional<std::string_view> app) {
  auto it = entry.find("app");
  if (it == entry.end() || (it->is_boolean() && !it->get<bool>())) return !app;
  if (it->is_boolean()) return true;
  if (it->is_string()) return app && *app == it->get_ref<const std::string&>();
  return false;
}

namespace {

// The text member `name` of an entry, or none.
const std::string* text_of(const json& entry, const char* name) {
  if (!entry.is_object()) return nullptr;
  auto it = entry.find(name);
  return it != entry.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

bool url_scope_admits(const ScopeEntries& entries, std::string_view url, std::optional<std::string_view> app) {
  auto matches = [&](const json& entry) {
    const std::string* pattern = text_of(entry, "url");
    return pattern && application_condition_holds(entry, app) && text_pattern_matches(*pattern, url);
  };
  for (const auto& entry : entries.deny) {
    if (matches(entry)) return false;
  }
  for (const auto& entry : entries.allow) {
    if (matches(entry)) return true;
  }
  return false;
}

bool path_scope_admits(const ScopeEntries& entries, std::string_view canonical_path,
                       std::optional<std::string_view> app, const PathPatternResolver& resolve) {
  // nullopt: the entry cannot be resolved.
  auto matches = [&](const json& entry) -> std::optional<bool> {
    const std::string* pattern = text_of(entry, "path");
    if (!pattern || !application_condition_holds(entry, app)) return false;
    auto resolved = resolve(*pattern);
    if (!resolved) return std::nullopt;
    return rooted_path_pattern_matches(*resolved, canonical_path);
  };
  for (const auto& entry : entries.deny) {
    if (matches(entry).value_or(true)) return false;
  }
  for (const auto& entry : entries.allow) {
    if (matches(entry).value_or(false)) return true;
  }
  return false;
}

}  // namespace vedur::context
