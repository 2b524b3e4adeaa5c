#include "os/shell/plugins/opener.h"


#include <algorithm>
#include <mutex>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "os/shell/spawn.h"

namespace vedur::os::shell::plugins {

Result<pid_t> start_system_open(std::string_view target) {
  if (target.empty()) return Err("nothing to open: the target is empty");
  if (target.find('\0') != std::string_view::npos) {
    return Err("cannot open a target that holds a NUL byte");
  }
  if (target.front() == '-') {
    return Errf("refusing to open {}: a target may not begin with '-'", target);
  }
  return start_program({kSystemOpenProgram, std::string(target)});
}

Status wait_system_open(pid_t pid) { return wait_program(pid, kSystemOpenProgram); }

void system_open(std::string target, std::function<void(Status)> done) {
  auto pid = start_system_open(target);
  if (!pid) {
    if (done) done(tl::unexpected(pid.error()));
    return;
  }
  // The Future is not awaited: the pool job reports through `done` (and a job that cannot run
  // reports its failure there too, through the Future's text).
  auto waited = std::make_shared<core::Future<Result<Status>>>(
      core::Runtime::global().spawn_blocking([p = *pid, done] {
        Status outcome = wait_system_open(p);
        if (done) done(outcome);
        return outcome;
      }));
  if (waited->ready()) {
    auto r = waited->get();
    if (!r) {
      // The pool never ran the wait: reap the handler here so it leaves no zombie.
      Status outcome = wait_system_open(*pid);
      if (done) done(outcome ? Status(tl::unexpected(r.error())) : outcome);
    }
  }
}

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kLinkScript = R"JS((function () {
  'use strict';
  const ipc = window.__VEDUR_IPC__;
  if (!ipc) return;
  const invoke = ipc.invoke;
  const opened = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    const path = typeof e.composedPath === 'function' ? e.composedPath() : [];
    let a = null;
    for (const node of path) {
      if (node instanceof HTMLAnchorElement) { a = node; break; }
    }
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(a.href, document.baseURI); } catch (err) { return; }
    if (!opened.includes(url.protocol)) return;
    e.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch(function (err) { console.error(err); });
  });
})();
)JS";

// The call's text member `name`, or an error.
Result<std::string> text_member(const json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end()) return Errf("missing field `{}`", name);
  if (!it->is_string()) return Errf("`{}` must be a text", name);
  return it->get<std::string>();
}

// The application a call names in "with" (none when absent or null).
Result<std::optional<std::string>> named_app(const json& args) {
  auto it = args.find("with");
  if (it == args.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return Err("`with` must be a text");
  return std::optional<std::string>(it->get<std::string>());
}

// " with {app}" for a call that names an application, else "".
std::string with_suffix(const std::optional<std::string>& app) { return app ? " with " + *app : std::string(); }

std::optional<std::string_view> view_of(const std::optional<std::string>& app) {
  return app ? std::optional<std::string_view>(*app) : std::nullopt;
}

void answer_when_done(Responder responder, std::string target) {
  system_open(std::move(target), [responder](Status s) mutable {
    if (s) {
      responder.resolve_json("null");
    } else {
      responder.reject(json(s.error()));
    }
  });
}

}  // namespace

std::string_view opener_page_script() { return kLinkScript; }

bool OpenerPlugin::command(std::string_view command, CommandRequest& request) {
  if (command != "open_url" && command != "open_path" && command != "reveal_item_in_dir") return false;
  static const json kEmpty = json::object();
  const auto* given = std::get_if<json>(&request.payload);
  const json& args = given && given->is_object() ? *given : kEmpty;
  Responder responder = request.responder;
  auto reject = [&](const std::string& text) {
    responder.reject(json(text));
    return true;
  };

  if (command == "open_url") {
    auto url = text_member(args, "url");
    if (!url) return reject(url.error());
    auto app = named_app(args);
    if (!app) return reject(app.error());
    if (!limits_ || !limits_->admit_url(request, *url, view_of(*app))) {
      return reject(fmt::format("Not allowed to open url {}{}", *url, with_suffix(*app)));
    }
    answer_when_done(responder, *url);
    return true;
  }

  if (command == "open_path") {
    auto path = text_member(args, "path");
    if (!path) return reject(path.error());
    auto app = named_app(args);
    if (!app) return reject(app.error());
    Result<std::string> admitted = limits_ ? limits_->admit_path(request, *path, view_of(*app))
                                           : Result<std::string>(Err("no limits"));
    if (!admitted) return reject(fmt::format("Not allowed to open path {}{}", *path, with_suffix(*app)));
    answer_when_done(responder, *admitted);
    return true;
  }

  // reveal_item_in_dir
  std::vector<std::string> items;
  if (auto paths = args.find("paths"); paths != args.end()) {
    if (!paths->is_array()) return reject("`paths` must be a list of texts");
    for (const auto& p : *paths) {
      if (!p.is_string()) return reject("`paths` must be a list of texts");
      items.push_back(p.get<std::string>());
    }
  } else {
    auto path = text_member(args, "path");
    if (!path) return reject(path.error());
    items.push_back(*path);
  }
  if (items.empty()) return reject("no item to reveal");
  std::vector<std::string> folders;
  for (const auto& item : items) {
    std::error_code ec;
    fs::path p(item);
    if (!p.is_absolute() || !fs::exists(p, ec)) return reject(fmt::format("cannot reveal {}: no such item", item));
    std::string folder = p.lexically_normal().parent_path().string();
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  }
  // One handler per folder; the answer is the first failure, else null, once all have ended.
  struct Pending {
    std::mutex mutex;
    size_t left;
    Status first = Ok();
  };
  auto pending = std::make_shared<Pending>();
  pending->left = folders.size();
  for (const auto& folder : folders) {
    system_open(folder, [pending, responder](Status s) mutable {
      std::lock_guard lock(pending->mutex);
      if (pending->first && !s) pending->first = s;
      if (--pending->left > 0) return;
      if (pending->first) {
        responder.resolve_json("null");
      } else {
        responder.reject(json(pending->first.error()));
      }
    });
  }
  return true;
}

}  // namespace vedur::os::shell::plugins
