#include "os/shell/plugins/dialog.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "os/shell/backend.h"
#include "os/shell/plugins/path_module.h"
#include "os/shell/dialog.h"

namespace vedur::os::shell::plugins {

using nlohmann::json;

namespace {

constexpr std::string_view kPageScript = R"JS((function () {
  'use strict';
  const ipc = window.__VEDUR_IPC__;
  if (!ipc) return;
  const invoke = ipc.invoke;
  window.alert = function (message) {
    invoke('plugin:dialog|message', { message: String(message === undefined ? '' : message), kind: 'info', buttons: 'ok' })
      .catch(function () {});
  };
  window.confirm = function (message) {
    return invoke('plugin:dialog|message', { message: String(message === undefined ? '' : message), kind: 'info', buttons: 'okCancel' });
  };
})();
)JS";

// An optional member of the call's arguments; an error when present with another type.
template <class T>
Result<std::optional<T>> optional_member(const json& args, const char* name, bool (json::*is)() const noexcept,
                                         const char* what) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::optional<T>{};
  if (!((*it).*is)()) return Errf("`{}` must be {}", name, what);
  return std::optional<T>(it->get<T>());
}

Result<MessageDialogSpec> message_spec(const json& args, const std::string& parent) {
  MessageDialogSpec spec;
  spec.parent = parent;
  auto message = optional_member<std::string>(args, "message", &json::is_string, "a text");
  if (!message) return tl::unexpected(message.error());
  if (!*message) return Err("missing field `message`");
  spec.text = **message;
  auto title = optional_member<std::string>(args, "title", &json::is_string, "a text");
  if (!title) return tl::unexpected(title.error());
  spec.title = title->value_or("");
  auto kind = optional_member<std::string>(args, "kind", &json::is_string, "a text");
  if (!kind) return tl::unexpected(kind.error());
  std::string k = kind->value_or("info");
  if (k == "info") {
    spec.level = DialogLevel::Info;
  } else if (k == "warning") {
    spec.level = DialogLevel::Warning;
  } else if (k == "error") {
    spec.level = DialogLevel::Error;
  } else {
    return Errf("`kind` must be \"info\", \"warning\" or \"error\", not {}", dump_json(json(core::echo_start(k))));
  }
  auto buttons = optional_member<std::string>(args, "buttons", &json::is_string, "a text");
  if (!buttons) return tl::unexpected(buttons.error());
  std::string b = buttons->value_or("ok");
  if (b == "ok") {
    spec.buttons = DialogButtons::Ok;
  } else if (b == "okCancel") {
    spec.buttons = DialogButtons::OkCancel;
  } else if (b == "yesNo") {
    spec.buttons = DialogButtons::YesNo;
  } else {
    return Errf("`buttons` must be \"ok\", \"okCancel\" or \"yesNo\", not {}", dump_json(json(core::echo_start(b))));
  }
  return spec;
}

Result<FileDialogSpec> file_spec(const json& args, const std::string& parent) {
  FileDialogSpec spec;
  spec.parent = parent;
  auto title = optional_member<std::string>(args, "title", &json::is_string, "a text");
  auto directory = optional_member<bool>(args, "directory", &json::is_boolean, "true or false");
  auto multiple = optional_member<bool>(args, "multiple", &json::is_boolean, "true or false");
  auto path = optional_member<std::string>(args, "defaultPath", &json::is_string, "a text");
  for (const auto* r : {&title, &path}) {
    if (!*r) return tl::unexpected(r->error());
  }
  for (const auto* r : {&directory, &multiple}) {
    if (!*r) return tl::unexpected(r->error());
  }
  spec.title = title->value_or("");
  spec.directory = directory->value_or(false);
  spec.multiple = multiple->value_or(false);
  spec.default_path = path->value_or("");
  auto filters = args.find("filters");
  if (filters != args.end() && !filters->is_null()) {
    if (!filters->is_array()) return Err("`filters` must be a list");
    for (const auto& f : *filters) {
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
          !f["extensions"].is_array()) {
        return Err("each filter must be {\"name\": text, \"extensions\": [texts]}");
      }
      FileFilter filter;
      filter.name = f["name"].get<std::string>();
      for (const auto& e : f["extensions"]) {
        if (!e.is_string()) return Err("each filter must be {\"name\": text, \"extensions\": [texts]}");
        filter.extensions.push_back(e.get<std::string>());
      }
      spec.filters.push_back(std::move(filter));
    }
  }
  return spec;
}

}  // namespace

std::string_view dialog_page_script() { return kPageScript; }

std::span<const ArgBound> DialogPlugin::arg_bounds(std::string_view) const {
  static constexpr ArgBound kBounds[] = {
      {"message", size_t{16} << 10},
      {"defaultPath", kMaxPathBytes},
  };
  return kBounds;
}

bool DialogPlugin::command(std::string_view command, CommandRequest& request) {
  if (command != "message" && command != "open") return false;
  auto app = core();
  if (!app || !app->backend) return false;
  static const json kEmpty = json::object();
  const auto* given = std::get_if<json>(&request.payload);
  const json& args = given && given->is_object() ? *given : kEmpty;
  Responder responder = request.responder;
  if (command == "message") {
    auto spec = message_spec(args, request.webview);
    if (!spec) {
      responder.reject(json(spec.error()));
      return true;
    }
    app->backend->show_message_dialog(std::move(*spec), [responder](bool accepted) mutable {
      responder.resolve_json(accepted ? "true" : "false");
    });
    return true;
  }
  auto spec = file_spec(args, request.webview);
  if (!spec) {
    responder.reject(json(spec.error()));
    return true;
  }
  bool multiple = spec->multiple;
  app->backend->show_file_dialog(std::move(*spec), [responder, multiple](std::optional<std::vector<std::string>> paths) mutable {
    if (!paths || paths->empty()) {
      responder.resolve_json("null");
    } else if (multiple) {
      responder.resolve_json(dump_json(json(*paths)));
    } else {
      responder.resolve_json(dump_json(json(paths->front())));
    }
  });
  return true;
}

}  // namespace vedur::os::shell::plugins
