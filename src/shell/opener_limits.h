#pragma once
// The opener's limits as the application's command scopes set them: "plugin:opener|open_url"
// admits the URLs of its grant's scope, "plugin:opener|open_path" the paths of its grant's scope
// ("$DOWNLOAD": the user's Downloads folder itself). Paths are compared in canonical form (links,
// "." and ".." resolved, no trailing '/'); a path that cannot be canonicalised is refused.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context/command_scope.h"
#include "os/shell/paths.h"
#include "os/shell/plugins/opener.h"

namespace vedur::shell {

class ScopedOpenerLimits final : public os::shell::plugins::OpenerLimits {
 public:
  // `url_scope_ids` / `path_scope_ids`: the scopes that the open_url / open_path grants carry, read
  // for calls that no permission table governed; an admitted call reads its own grants' scopes.
  ScopedOpenerLimits(context::CommandScopes scopes, std::vector<uint64_t> url_scope_ids,
                     std::vector<uint64_t> path_scope_ids, os::shell::Paths paths);

  bool admit_url(const os::shell::CommandRequest& call, std::string_view url,
                 std::optional<std::string_view> app) const override;
  Result<std::string> admit_path(const os::shell::CommandRequest& call, std::string_view path,
                                 std::optional<std::string_view> app) const override;

 private:
  context::CommandScopes scopes_;
  std::vector<uint64_t> url_scope_ids_;
  std::vector<uint64_t> path_scope_ids_;
  os::shell::Paths paths_;
};

// This program's limits: open_url reads scope 1, open_path scope 2.
std::shared_ptr<const os::shell::plugins::OpenerLimits> program_opener_limits();

// How many of the desktop's handlers this program runs at once, and how many targets, holding
// how many bytes together, wait for a turn; an open past those is refused at once.
inline constexpr size_t kOpenerHandlersRunning = 16;
inline constexpr size_t kOpenerTargetsWaiting = 1024;
inline constexpr size_t kOpenerWaitingBytes = size_t{64} << 20;
os::shell::plugins::HandlerLimits program_handler_limits();

// The canonical form of an absolute path that exists; an error otherwise.
Result<std::string> canonical_existing_path(std::string_view path);

// A scope's path pattern as compared with canonical paths: a leading variable resolved to its
// folder, taken literally; that folder and the pattern's components before the first one holding
// '*' canonicalised (they must exist) as the base, the rest kept as the pattern below it.
Result<context::RootedPathPattern> canonical_path_pattern(std::string_view pattern, const os::shell::Paths& paths);

}  // namespace vedur::shell
