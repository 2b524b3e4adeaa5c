#include "os/shell/plugins/deep_link.h"

#include "core/log.h"
#include "core/runtime.h"
#include "os/fs/tree.h"
#include "os/shell/paths.h"
#include "os/shell/plugins/desktop_entry.h"
#include "os/shell/spawn.h"

namespace vedur::os::shell::plugins {

using nlohmann::json;

namespace {

constexpr const char* kDeepLinkLogTarget = "app_lib::os::shell::deep_link";

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || !(std::isalnum(u) || c == '+' || c == '-' || c == '.')) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<std::string>> url_schemes_of(const json& settings) {
  if (!settings.is_object()) return Err("deep-link settings must be an object");
  auto desktop = settings.find("desktop");
  if (desktop == settings.end()) return Err("deep-link settings name no \"desktop\" schemes");
  std::vector<json> entries;
  if (desktop->is_array()) {
    entries.assign(desktop->begin(), desktop->end());
  } else {
    entries.push_back(*desktop);
  }
  std::vector<std::string> schemes;
  for (const auto& entry : entries) {
    auto list = entry.is_object() ? entry.find("schemes") : entry.end();
    if (!entry.is_object() || list == entry.end() || !list->is_array()) {
      return Err("each deep-link \"desktop\" entry must hold a list of \"schemes\"");
    }
    for (const auto& s : *list) {
      if (!s.is_string() || !valid_scheme(s.get_ref<const std::string&>())) {
        return Errf("{} is not a URL scheme", s.dump());
      }
      schemes.push_back(s.get<std::string>());
    }
  }
  if (schemes.empty()) return Err("deep-link settings name no scheme");
  return schemes;
}

Result<std::string> url_handler_entry(const fs::path& exe, std::string_view name,
                                      const std::vector<std::string>& schemes) {
  auto program = desktop_exec_argument(exe.string());
  if (!program) return program;
  auto shown = desktop_string_value(name);
  if (!shown) return shown;
  std::string mime;
  for (const auto& s : schemes) mime += "x-scheme-handler/" + s + ";";
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={} %u\n"
      "MimeType={}\n"
      "NoDisplay=true\n"
      "Terminal=false\n",
      *shown, *program, mime);
}

std::string url_handler_file_name(std::string_view identifier) {
  return fmt::format("{}.url-handler.desktop", identifier);
}

Result<UrlHandlerRegistration> write_url_handler(const fs::path& exe, std::string_view identifier,
                                                 std::string_view name, const std::vector<std::string>& schemes) {
  auto text = url_handler_entry(exe, name, schemes);
  if (!text) return tl::unexpected(text.error());
  auto data = data_home();
  if (!data) return tl::unexpected(data.error());
  UrlHandlerRegistration reg;
  reg.file = *data / "applications" / url_handler_file_name(identifier);
  auto written = write_if_changed(reg.file, *text);
  if (!written) return tl::unexpected(written.error());
  reg.changed = *written;
  return reg;
}

Status make_default_url_handler(const UrlHandlerRegistration& entry, const std::vector<std::string>& schemes,
                                const std::vector<std::string>* env) {
  // xdg-mime reads the desktop's list of default handlers and writes it anew beside it, then
  // renames it over the list: it would wait for ever on a FIFO there, and write through a link.
  if (auto config = config_home()) {
    for (const char* name : {"mimeapps.list", "mimeapps.list.new"}) {
      if (auto in_the_way = os::fs::in_the_way_of_file(*config / name)) {
        std::error_code ec;
        fs::remove(entry.file, ec);
        return Errf("xdg-mime default: {} (the desktop's list of default applications)", in_the_way->text);
      }
    }
  }
  std::vector<std::string> argv = {"xdg-mime", "default", entry.file.filename().string()};
  for (const auto& s : schemes) argv.push_back("x-scheme-handler/" + s);
  if (auto ran = run_program(std::move(argv), env); !ran) {
    std::error_code ec;
    fs::remove(entry.file, ec);
    return Errf("xdg-mime default: {}", ran.error());
  }
  return Ok();
}

Result<UrlHandlerRegistration> register_url_handler(const fs::path& exe, std::string_view identifier,
                                                    std::string_view name, const std::vector<std::string>& schemes) {
  auto reg = write_url_handler(exe, identifier, name, schemes);
  if (!reg || !reg->changed) return reg;
  if (auto made = make_default_url_handler(*reg, schemes); !made) return tl::unexpected(made.error());
  return reg;
}

Result<std::optional<int>> DeepLinkPlugin::setup(AppCore& app) {
  json settings;
  if (app.context) {
    auto it = app.context->config.plugins.find(std::string(name()));
    if (it != app.context->config.plugins.end()) settings = it->second;
  }
  if (settings.is_null()) return std::optional<int>{};  // no schemes: nothing to register
  auto schemes = url_schemes_of(settings);
  auto exe = program_path_for_entries();
  if (!schemes || !exe) {
    LOG_ERROR(kDeepLinkLogTarget, "URL handler not registered: {}", !schemes ? schemes.error() : exe.error());
    return std::optional<int>{};
  }
  std::string identifier = app.context ? app.context->config.identifier : std::string("vedur");
  std::string shown = app.context ? app.context->config.product_name : std::string("vedur");
  auto reg = write_url_handler(*exe, identifier, shown, *schemes);
  if (!reg) {
    LOG_ERROR(kDeepLinkLogTarget, "URL handler not registered: {}", reg.error());
    return std::optional<int>{};
  }
  if (!reg->changed) return std::optional<int>{};
  // The default is set off the start path; the Future is not awaited (the job logs).
  (void)core::Runtime::global().spawn_blocking(
      [entry = *reg, schemes = *schemes, env = environment_snapshot()] {
        const core::ThreadActivity doing("the URL handler's registration");
        if (auto made = make_default_url_handler(entry, schemes, &env); !made) {
          LOG_ERROR(kDeepLinkLogTarget, "URL handler not registered: {}", made.error());
        } else {
          LOG_INFO(kDeepLinkLogTarget, "URL handler registered: {}", entry.file.string());
        }
      });
  return std::optional<int>{};
}

}  // namespace vedur::os::shell::plugins
