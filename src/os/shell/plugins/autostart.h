#pragma once
// The autostart facility: starts the program when the user logs in, through a desktop entry in
// $XDG_CONFIG_HOME/autostart/{identifier}.desktop that runs this program by its absolute path
// with the configured extra arguments (none here), named by the configured name. Settings:
// {"args": [texts], "name": text}.
//
// Page commands:
//   "plugin:autostart|enable"     -> null: writes the entry (again, when the program moved);
//                                    refused when no program can start from its path
//                                    (program_path_for_entries)
//   "plugin:autostart|disable"    -> null: removes the entry (nothing to remove is no error)
//   "plugin:autostart|is_enabled" -> bool: whether the entry exists: a regular file at its name
//                                    (a link there is not the entry: enable refuses it)
// A failing file operation rejects with its error text.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/shell/app.h"

namespace vedur::os::shell::plugins {

namespace fs = std::filesystem;

// The entry's text for the program at `exe` with `args`, shown as `name`.
Result<std::string> autostart_entry(const fs::path& exe, std::string_view name, const std::vector<std::string>& args);

// $XDG_CONFIG_HOME/autostart/{identifier}.desktop (~/.config/autostart/...).
Result<fs::path> autostart_file(std::string_view identifier);

class AutostartPlugin final : public Plugin {
 public:
  explicit AutostartPlugin(nlohmann::json settings) : settings_(std::move(settings)) {}
  std::string_view name() const override { return "autostart"; }
  Result<std::optional<int>> setup(AppCore& app) override;
  bool command(std::string_view command, CommandRequest& request) override;

 private:
  nlohmann::json settings_;
  std::string identifier_ = "vedur";
  std::string shown_name_;
  std::vector<std::string> args_;
};

}  // namespace vedur::os::shell::plugins
