#pragma once
// The shell's path module, reached by the page as "plugin:path|{command}", over the shell's path
// resolver (the one the opener's limits use). Paths are this system's own (POSIX here); every
// command answers JSON:
//   resolve_directory {directory, path?} -> the folder the variable names ("$DOWNLOAD",
//       "$APPDATA", "$HOME", ...: see path_resolver.h), with `path` joined to it
//   resolve {paths: [...]}   -> the paths joined onto the working folder, normalised
//   normalize {path}          -> the path with "." and ".." taken out lexically ("." for empty)
//   join {paths: [...]}       -> the paths joined, normalised
//   dirname {path}            -> the parent path; an error for a path without one
//   extname {path}            -> the extension without its dot; an error without one
//   basename {path, ext?}     -> the last component, without `ext` when it ends so
//   is_absolute {path}        -> bool
// A bad argument rejects with its error text. The commands run on the event loop, so what
// they take is bounded (arg_bounds(), checked before the call reaches the loop): a `path` (or
// `ext`) longer than kMaxPathBytes, or `paths` longer than that joined (each with a
// separator), is refused before any work ("\"path\" is longer than 65536 bytes").

#include <string_view>

#include "os/shell/plugins/core_modules.h"

namespace vedur::os::shell::plugins {

inline constexpr size_t kMaxPathBytes = 65536;

// The folder a variable names ("$" and a name of the shell's path resolver: "$DOWNLOAD",
// "$APPDATA", "$HOME", ...); an error for a variable that names none, or when the resolver
// cannot find the folder.
Result<fs::path> resolve_folder_variable(const Paths& paths, std::string_view variable);

class PathModule final : public CoreModule {
 public:
  std::string_view name() const override { return "path"; }
  std::span<const ArgBound> arg_bounds(std::string_view command) const override;
  bool command(std::string_view command, CommandRequest& request) override;
};

// A core module of the shell that this build does not have yet: each of its commands answers
// "plugin:{name}|{command} is not available in this build yet".
class UnbuiltModule final : public Plugin {
 public:
  explicit UnbuiltModule(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  bool command(std::string_view command, CommandRequest& request) override;

 private:
  std::string name_;
};

}  // namespace vedur::os::shell::plugins
