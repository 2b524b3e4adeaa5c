#include "os/shell/plugins/path_module.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "os/shell/path_resolver.h"

namespace vedur::os::shell::plugins {

using nlohmann::json;

namespace {

// The texts the commands read are bounded before the call reaches the loop (arg_bounds()).
Result<std::string> text_arg(const json* args, const char* name) {
  if (!args || !args->contains(name)) return Errf("missing field `{}`", name);
  const json& v = (*args)[name];
  if (!v.is_string()) return Errf("`{}` must be a text", name);
  return v.get<std::string>();
}

Result<std::vector<std::string>> texts_arg(const json* args, const char* name) {
  if (!args || !args->contains(name)) return Errf("missing field `{}`", name);
  const json& v = (*args)[name];
  if (!v.is_array()) return Errf("`{}` must be a list of texts", name);
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) return Errf("`{}` must be a list of texts", name);
    out.push_back(item.get<std::string>());
  }
  return out;
}

constexpr ArgBound kPathBounds[] = {
    {"path", kMaxPathBytes},
    {"ext", kMaxPathBytes},
    {"paths", kMaxPathBytes, ArgMeasure::Joined},
};

std::string normal(const fs::path& p) {
  std::string out = p.lexically_normal().string();
  // "a/b/" normalises to "a/b/" in the standard library; the page gets "a/b".
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? std::string(".") : out;
}

fs::path joined(const std::vector<std::string>& parts) {
  fs::path out;
  for (const auto& part : parts) out /= part;
  return out;
}

Result<json> path_command(std::string_view command, const json* args, const AppCore& app) {
  if (command == "resolve_directory") {
    auto variable = text_arg(args, "directory");
    if (!variable) return tl::unexpected(variable.error());
    auto dir = resolve_folder_variable(*app.paths, *variable);
    if (!dir) return tl::unexpected(dir.error());
    if (args->contains("path") && !(*args)["path"].is_null()) {
      auto rest = text_arg(args, "path");
      if (!rest) return tl::unexpected(rest.error());
      return json(normal(*dir / *rest));
    }
    return json(normal(*dir));
  }
  if (command == "resolve" || command == "join") {
    auto parts = texts_arg(args, "paths");
    if (!parts) return tl::unexpected(parts.error());
    fs::path p = joined(*parts);
    if (command == "resolve") p = fs::path(app.process.cwd) / p;
    return json(normal(p));
  }
  auto path = text_arg(args, "path");
  if (!path) return tl::unexpected(path.error());
  fs::path p(*path);
  if (command == "normalize") return json(normal(p));
  if (command == "is_absolute") return json(p.is_absolute());
  // The last component of the path, a trailing '/' left out.
  fs::path last = fs::path(normal(p)).filename();
  if (command == "dirname") {
    fs::path parent = fs::path(normal(p)).parent_path();
    if (parent.empty() || normal(p) == "/") return Errf("the path {} has no parent", core::echo_start(*path));
    return json(parent.string());
  }
  if (command == "extname") {
    std::string ext = last.extension().string();
    if (ext.size() < 2) return Errf("the path {} has no extension", core::echo_start(*path));
    return json(ext.substr(1));
  }
  if (command == "basename") {
    std::string base = last.string();
    if (base.empty() || base == "." || base == "..") {
      return Errf("the path {} has no base name", core::echo_start(*path));
    }
    if (args->contains("ext") && !(*args)["ext"].is_null()) {
      auto ext = text_arg(args, "ext");
      if (!ext) return tl::unexpected(ext.error());
      if (!ext->empty() && base.size() > ext->size() && base.ends_with(*ext)) base.resize(base.size() - ext->size());
    }
    return json(base);
  }
  return Errf("no such path command");
}

}  // namespace

Result<fs::path> resolve_folder_variable(const Paths& paths, std::string_view variable) {
  std::optional<BaseDir> dir;
  if (variable.starts_with('$')) dir = base_dir_named(variable.substr(1));
  if (!dir) return Errf("unknown folder variable {}", dump_json(json(core::echo_start(variable))));
  return resolve_base_dir(*dir, paths);
}

std::span<const ArgBound> PathModule::arg_bounds(std::string_view) const { return kPathBounds; }

bool PathModule::command(std::string_view command, CommandRequest& request) {
  static constexpr std::string_view kCommands[] = {"basename", "dirname", "extname", "is_absolute",
                                                   "join",     "normalize", "resolve", "resolve_directory"};
  bool known = false;
  for (auto c : kCommands) known = known || c == command;
  auto app = core();
  if (!known || !app || !app->paths) return false;
  const auto* args = std::get_if<json>(&request.payload);
  if (args && !args->is_object()) args = nullptr;
  auto out = path_command(command, args, *app);
  if (out) {
    request.responder.resolve_json(dump_json(*out));
  } else {
    request.responder.reject(json(out.error()));
  }
  return true;
}

bool UnbuiltModule::command(std::string_view command, CommandRequest& request) {
  request.responder.reject(json(fmt::format("plugin:{}|{} is not available in this build yet", name_, command)));
  return true;
}

}  // namespace vedur::os::shell::plugins
