#pragma once
// The deep-link facility: makes this program the desktop's handler of its URL schemes. Its
// settings name them: {"desktop": {"schemes": ["vedur"]}}, or "desktop" a list of such objects.
// While the application is built it writes a desktop entry for the schemes to
// $XDG_DATA_HOME/applications/{identifier}.url-handler.desktop and, when the entry is new or
// changed (the program moved), makes it the default handler with
// `xdg-mime default {entry} x-scheme-handler/{scheme}...` on the blocking pool (in the
// environment of that moment), so the start does not wait for it. An unchanged entry is left
// alone. A failure is logged and never stops the start.
//
// The URL then reaches the program as a launch argument: a second launch hands it to the
// running instance.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/shell/app.h"

namespace vedur::os::shell::plugins {

namespace fs = std::filesystem;

// The schemes the settings name, in order, each checked to be a URL scheme (a letter, then
// letters, digits, '+', '-', '.'); an error for settings of another shape.
Result<std::vector<std::string>> url_schemes_of(const nlohmann::json& settings);

// The handler entry's text for the program at `exe`, shown as `name`.
Result<std::string> url_handler_entry(const fs::path& exe, std::string_view name,
                                      const std::vector<std::string>& schemes);

// The handler entry's file name for an application identifier.
std::string url_handler_file_name(std::string_view identifier);

struct UrlHandlerRegistration {
  fs::path file;
  bool changed = false;  // the entry was written and made the default now
};

// Writes the entry under the user's data folder (unless it already holds that text).
Result<UrlHandlerRegistration> write_url_handler(const fs::path& exe, std::string_view identifier,
                                                 std::string_view name, const std::vector<std::string>& schemes);

// Makes the written entry the default handler of the schemes with xdg-mime, started with `env`
// (none: this process's environment). On failure the entry is removed, so that the next start
// writes it and tries again.
Status make_default_url_handler(const UrlHandlerRegistration& entry, const std::vector<std::string>& schemes,
                                const std::vector<std::string>* env = nullptr);

// Both: writes the entry and, when it changed, makes it the default.
Result<UrlHandlerRegistration> register_url_handler(const fs::path& exe, std::string_view identifier,
                                                    std::string_view name, const std::vector<std::string>& schemes);

class DeepLinkPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "deep-link"; }
  // Takes its settings from the configuration's plugin settings and registers the handler.
  Result<std::optional<int>> setup(AppCore& app) override;
};

}  // namespace vedur::os::shell::plugins
