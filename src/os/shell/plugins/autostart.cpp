#include "os/shell/plugins/autostart.h"

#include "os/shell/paths.h"
#include "os/shell/plugins/desktop_entry.h"

namespace vedur::os::shell::plugins {

using nlohmann::json;

Result<std::string> autostart_entry(const fs::path& exe, std::string_view name, const std::vector<std::string>& args) {
  auto program = desktop_exec_argument(exe.string());
  if (!program) return program;
  std::string exec = *program;
  for (const auto& a : args) {
    auto quoted = desktop_exec_argument(a);
    if (!quoted) return quoted;
    exec += " " + *quoted;
  }
  auto shown = desktop_string_value(name);
  if (!shown) return shown;
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      *shown, exec);
}

Result<fs::path> autostart_file(std::string_view identifier) {
  auto config = config_home();
  if (!config) return config;
  return *config / "autostart" / fmt::format("{}.desktop", identifier);
}

Result<std::optional<int>> AutostartPlugin::setup(AppCore& app) {
  if (app.context) {
    identifier_ = app.context->config.identifier;
    shown_name_ = app.context->config.product_name;
  }
  if (settings_.is_object()) {
    if (auto n = settings_.find("name"); n != settings_.end() && n->is_string()) shown_name_ = n->get<std::string>();
    if (auto a = settings_.find("args"); a != settings_.end()) {
      if (!a->is_array()) return Err("autostart \"args\" must be a list of texts");
      for (const auto& arg : *a) {
        if (!arg.is_string()) return Err("autostart \"args\" must be a list of texts");
        args_.push_back(arg.get<std::string>());
      }
    }
  }
  if (shown_name_.empty()) shown_name_ = identifier_;
  return std::optional<int>{};
}

bool AutostartPlugin::command(std::string_view command, CommandRequest& request) {
  if (command != "enable" && command != "disable" && command != "is_enabled") return false;
  Responder responder = request.responder;
  auto file = autostart_file(identifier_);
  if (!file) {
    responder.reject(json(file.error()));
    return true;
  }
  std::error_code ec;
  if (command == "is_enabled") {
    // Only a regular file of that name is the entry, as enable writes it: a link there (which
    // enable refuses to write through) is not, whatever it leads to.
    const bool present = fs::symlink_status(*file, ec).type() == fs::file_type::regular;
    responder.resolve_json(present ? "true" : "false");
    return true;
  }
  if (command == "disable") {
    fs::remove(*file, ec);
    if (ec) {
      responder.reject(json(fmt::format("remove {}: {}", file->string(), ec.message())));
    } else {
      responder.resolve_json("null");
    }
    return true;
  }
  auto exe = program_path_for_entries();
  Result<std::string> text = exe ? autostart_entry(*exe, shown_name_, args_) : Result<std::string>(tl::unexpected(exe.error()));
  Result<bool> written = text ? write_if_changed(*file, *text) : Result<bool>(tl::unexpected(text.error()));
  if (!written) {
    responder.reject(json(written.error()));
  } else {
    responder.resolve_json("null");
  }
  return true;
}

}  // namespace vedur::os::shell::plugins
