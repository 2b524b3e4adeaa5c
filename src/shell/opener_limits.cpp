#include "shell/opener_limits.h"

#include <filesystem>
#include <system_error>

#include "context/config.h"
#include "os/shell/path_resolver.h"

namespace vedur::shell {

namespace fs = std::filesystem;

ScopedOpenerLimits::ScopedOpenerLimits(context::CommandScopes scopes, std::vector<uint64_t> url_scope_ids,
                                       std::vector<uint64_t> path_scope_ids, os::shell::Paths paths)
    : scopes_(std::move(scopes)),
      url_scope_ids_(std::move(url_scope_ids)),
      path_scope_ids_(std::move(path_scope_ids)),
      paths_(std::move(paths)) {}

namespace {

// A call that the permission tables admitted reads the scopes its fitting grants carry; one that
// no table governed (the program's own use) reads the scopes this program's grant carries.
const std::vector<uint64_t>& scopes_of_call(const os::shell::CommandRequest& call,
                                            const std::vector<uint64_t>& own) {
  return call.grants > 0 ? call.scope_ids : own;
}

}  // namespace

bool ScopedOpenerLimits::admit_url(const os::shell::CommandRequest& call, std::string_view url,
                                   std::optional<std::string_view> app) const {
  context::ScopeEntries entries;
  context::gather_scope_entries(scopes_, scopes_of_call(call, url_scope_ids_), entries);
  return context::url_scope_admits(entries, url, app);
}

Result<std::string> ScopedOpenerLimits::admit_path(const os::shell::CommandRequest& call, std::string_view path,
                                                   std::optional<std::string_view> app) const {
  auto canonical = canonical_existing_path(path);
  if (!canonical) return canonical;
  context::ScopeEntries entries;
  context::gather_scope_entries(scopes_, scopes_of_call(call, path_scope_ids_), entries);
  auto resolve = [this](std::string_view pattern) { return canonical_path_pattern(pattern, paths_); };
  if (!context::path_scope_admits(entries, *canonical, app, resolve)) return Err("not admitted by the path scope");
  return canonical;
}

std::shared_ptr<const os::shell::plugins::OpenerLimits> program_opener_limits() {
  return std::make_shared<ScopedOpenerLimits>(context::build_command_scopes(),
                                              std::vector<uint64_t>{context::kOpenerUrlScopeId},
                                              std::vector<uint64_t>{context::kOpenerPathScopeId},
                                              os::shell::Paths(context::kIdentifier));
}

os::shell::plugins::HandlerLimits program_handler_limits() {
  return os::shell::plugins::HandlerLimits{kOpenerHandlersRunning, kOpenerTargetsWaiting, kOpenerWaitingBytes};
}

Result<std::string> canonical_existing_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return Errf("{} is not an absolute path", path);
  if (path.find('\0') != std::string_view::npos) return Err("a path may not hold a NUL byte");
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(path), ec);
  if (ec) return Errf("{}: {}", path, ec.message());
  return canonical.string();
}

Result<context::RootedPathPattern> canonical_path_pattern(std::string_view pattern, const os::shell::Paths& paths) {
  // A leading folder variable stands for a folder whose name is taken as it is: a '*' in the
  // user's Downloads folder's name is a letter of that name, not a wildcard.
  std::string literal;
  std::string_view rest = pattern;
  if (pattern.starts_with('$')) {
    size_t slash = pattern.find('/');
    auto folder = os::shell::resolve_path_variables(pattern.substr(0, slash), paths);
    if (!folder) return tl::unexpected(folder.error());
    literal = folder->string();
    rest = slash == std::string_view::npos ? std::string_view() : pattern.substr(slash);
  } else if (!pattern.starts_with('/')) {
    return Errf("{} is not an absolute path", pattern);
  }
  // The pattern's own components before the first one holding a wildcard name a real folder too.
  size_t star = rest.find('*');
  size_t cut = star == std::string_view::npos ? rest.size() : rest.rfind('/', star);
  literal += rest.substr(0, cut);
  auto base = canonical_existing_path(literal.empty() ? std::string_view("/") : std::string_view(literal));
  if (!base) return tl::unexpected(base.error());
  return context::RootedPathPattern{std::move(*base), std::string(rest.substr(cut))};
}

}  // namespace vedur::shell
