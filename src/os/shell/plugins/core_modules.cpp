#include "os/shell/plugins/core_modules.h"

#include <cmath>
#include <typeindex>

#include <nlohmann/json.hpp>

#include "os/shell/backend.h"

namespace vedur::os::shell::plugins {

using nlohmann::json;

namespace {

// One command call: its arguments and its answer.
class Call {
 public:
  explicit Call(CommandRequest& request) : request_(request) {
    const auto* args = std::get_if<json>(&request.payload);
    if (args && args->is_object()) args_ = args;
  }

  void answer(const json& value) { request_.responder.resolve_json(dump_json(value)); }
  void reject(const std::string& text) { request_.responder.reject(json(text)); }
  void answer(const Status& s) {
    if (s) {
      answer(json(nullptr));
    } else {
      reject(s.error());
    }
  }

  const json* member(const char* name) const {
    if (!args_) return nullptr;
    auto it = args_->find(name);
    return it == args_->end() ? nullptr : &*it;
  }
  Result<double> number(const char* name) const {
    const json* v = member(name);
    if (!v) return Errf("missing field `{}`", name);
    if (!v->is_number() || !std::isfinite(v->get<double>())) return Errf("`{}` must be a number", name);
    return v->get<double>();
  }
  Result<bool> boolean(const char* name) const {
    const json* v = member(name);
    if (!v) return Errf("missing field `{}`", name);
    if (!v->is_boolean()) return Errf("`{}` must be true or false", name);
    return v->get<bool>();
  }
  Result<std::string> text(const char* name) const {
    const json* v = member(name);
    if (!v) return Errf("missing field `{}`", name);
    if (!v->is_string()) return Errf("`{}` must be a text", name);
    return v->get<std::string>();
  }
  Result<uint64_t> id(const char* name) const {
    const json* v = member(name);
    if (!v) return Errf("missing field `{}`", name);
    bool whole = v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0);
    if (!whole) return Errf("`{}` must be a whole number", name);
    return v->get<uint64_t>();
  }
  // The window the call names: "label", else the calling page's own.
  Result<std::string> label() const {
    if (member("label")) return text("label");
    return request_.webview;
  }
  const json& payload() const {
    static const json kNull;
    const json* v = member("payload");
    return v ? *v : kNull;
  }
  CommandRequest& request() { return request_; }

 private:
  CommandRequest& request_;
  const json* args_ = nullptr;
};

json monitor_json(const MonitorInfo& m) {
  return json{{"x", m.x},           {"y", m.y}, {"width", m.width}, {"height", m.height},
              {"scaleFactor", m.scale_factor}, {"primary", m.primary}};
}

bool contains(const MonitorInfo& m, double x, double y) {
  return x >= m.x && x < m.x + m.width && y >= m.y && y < m.y + m.height;
}

const context::MainWindowSpec* spec_of(const AppCore& core, const std::string& label) {
  if (!core.context) return nullptr;
  for (const auto& spec : core.context->config.windows) {
    if (spec.label == label) return &spec;
  }
  return nullptr;
}

template <class T>
void put_state(AppCore& app, std::shared_ptr<T> state) {
  std::lock_guard lock(app.state_mutex);
  app.states.emplace_back(std::type_index(typeid(T)), std::move(state));
}

}  // namespace

Result<std::optional<int>> CoreModule::setup(AppCore& app) {
  core_ = app.self;
  return std::optional<int>{};
}

// --- window ----------------------------------------------------------------------------------

bool WindowModule::command(std::string_view command, CommandRequest& request) {
  Call call(request);
  auto app = core();
  if (!app || !app->backend) return false;
  Backend& backend = *app->backend;

  if (command == "get_all_windows") {
    json labels = json::array();
    for (const auto& w : backend.windows()) labels.push_back(w->label());
    call.answer(labels);
    return true;
  }
  if (command == "available_monitors") {
    json list = json::array();
    for (const auto& m : backend.monitors()) list.push_back(monitor_json(m));
    call.answer(list);
    return true;
  }
  if (command == "primary_monitor") {
    json found = nullptr;
    for (const auto& m : backend.monitors()) {
      if (m.primary) found = monitor_json(m);
    }
    call.answer(found);
    return true;
  }
  if (command == "monitor_from_point") {
    auto x = call.number("x");
    auto y = call.number("y");
    if (!x || !y) {
      call.reject(!x ? x.error() : y.error());
      return true;
    }
    json found = nullptr;
    for (const auto& m : backend.monitors()) {
      if (contains(m, *x, *y)) {
        found = monitor_json(m);
        break;
      }
    }
    call.answer(found);
    return true;
  }

  // The rest act on one window.
  static const std::set<std::string_view> kKnown = {
      "show", "hide", "minimize", "unminimize", "maximize", "unmaximize", "toggle_maximize",
      "internal_toggle_maximize", "set_focus", "close", "start_dragging", "set_size",
      "set_position", "set_fullscreen", "is_visible", "is_minimized", "is_maximized",
      "is_focused", "is_fullscreen", "is_decorated", "is_resizable", "is_maximizable",
      "is_minimizable", "is_closable", "is_always_on_top", "inner_size", "outer_size",
      "inner_position", "outer_position", "scale_factor", "title", "current_monitor"};
  if (!kKnown.contains(command)) return false;
  auto label = call.label();
  if (!label) {
    call.reject(label.error());
    return true;
  }
  auto window = backend.window(*label);
  if (!window) {
    call.reject(fmt::format("no window labelled {}", *label));
    return true;
  }
  Window& w = *window;

  if (command == "show") return call.answer(w.show()), true;
  if (command == "hide") return call.answer(w.hide()), true;
  if (command == "minimize") return call.answer(w.minimize()), true;
  if (command == "unminimize") return call.answer(w.unminimize()), true;
  if (command == "maximize") return call.answer(w.maximize()), true;
  if (command == "unmaximize") return call.answer(w.unmaximize()), true;
  if (command == "toggle_maximize" || command == "internal_toggle_maximize") {
    return call.answer(w.state().maximized ? w.unmaximize() : w.maximize()), true;
  }
  if (command == "set_focus") return call.answer(w.set_focus()), true;
  if (command == "close") return call.answer(w.close()), true;
  if (command == "start_dragging") return call.answer(w.start_dragging()), true;
  if (command == "set_size") {
    auto width = call.number("width");
    auto height = call.number("height");
    if (!width || !height) return call.reject(!width ? width.error() : height.error()), true;
    if (*width <= 0 || *height <= 0) return call.reject("a window size must be positive"), true;
    return call.answer(w.set_size(*width, *height)), true;
  }
  if (command == "set_position") {
    auto x = call.number("x");
    auto y = call.number("y");
    if (!x || !y) return call.reject(!x ? x.error() : y.error()), true;
    return call.answer(w.set_position(*x, *y)), true;
  }
  if (command == "set_fullscreen") {
    auto value = call.boolean("value");
    if (!value) return call.reject(value.error()), true;
    return call.answer(w.set_fullscreen(*value)), true;
  }

  WindowState s = w.state();
  const context::MainWindowSpec* spec = spec_of(*app, *label);
  if (command == "is_visible") return call.answer(json(s.visible)), true;
  if (command == "is_minimized") return call.answer(json(s.minimized)), true;
  if (command == "is_maximized") return call.answer(json(s.maximized)), true;
  if (command == "is_focused") return call.answer(json(s.focused)), true;
  if (command == "is_fullscreen") return call.answer(json(s.fullscreen)), true;
  if (command == "is_decorated") return call.answer(json(s.decorated)), true;
  if (command == "scale_factor") return call.answer(json(s.scale_factor)), true;
  if (command == "title") return call.answer(json(s.title)), true;
  if (command == "inner_size") return call.answer(json{{"width", s.width}, {"height", s.height}}), true;
  if (command == "is_resizable" || command == "is_maximizable" || command == "is_minimizable" ||
      command == "is_closable" || command == "is_always_on_top") {
    if (!spec) return call.reject(fmt::format("window {} was not configured", *label)), true;
    bool v = command == "is_resizable"     ? spec->resizable
             : command == "is_maximizable" ? spec->maximizable
             : command == "is_minimizable" ? spec->minimizable
             : command == "is_closable"    ? spec->closable
                                           : spec->always_on_top;
    return call.answer(json(v)), true;
  }
  if (command == "outer_position" || command == "inner_position" || command == "outer_size") {
    // Without decorations the window is its content: the inner and outer rectangles agree.
    // The desktop's frame around a decorated window is not known here.
    if (s.decorated && command != "outer_position") {
      return call.reject(fmt::format("the frame of decorated window {} is not known", *label)), true;
    }
    if (command == "outer_size") return call.answer(json{{"width", s.width}, {"height", s.height}}), true;
    return call.answer(json{{"x", s.x}, {"y", s.y}}), true;
  }
  if (command == "current_monitor") {
    // The monitor under the window's centre, else the one it overlaps most.
    double cx = s.x + s.width / 2, cy = s.y + s.height / 2;
    const MonitorInfo* best = nullptr;
    double best_area = 0;
    auto monitors = backend.monitors();
    for (const auto& m : monitors) {
      if (contains(m, cx, cy)) {
        best = &m;
        break;
      }
      double ox = std::max(0.0, std::min(s.x + s.width, m.x + m.width) - std::max(s.x, m.x));
      double oy = std::max(0.0, std::min(s.y + s.height, m.y + m.height) - std::max(s.y, m.y));
      if (ox * oy > best_area) {
        best_area = ox * oy;
        best = &m;
      }
    }
    return call.answer(best ? monitor_json(*best) : json(nullptr)), true;
  }
  return false;
}

// --- event -----------------------------------------------------------------------------------

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void EventListeners::add(const std::string& webview, const std::string& event, uint64_t handler) {
  std::lock_guard lock(mutex_);
  by_view_and_event_[{webview, event}].insert(handler);
}

bool EventListeners::remove(const std::string& webview, const std::string& event, uint64_t handler) {
  std::lock_guard lock(mutex_);
  auto it = by_view_and_event_.find({webview, event});
  if (it == by_view_and_event_.end() || it->second.erase(handler) == 0) return false;
  if (it->second.empty()) by_view_and_event_.erase(it);
  return true;
}

bool EventListeners::listening(const std::string& webview, const std::string& event) const {
  std::lock_guard lock(mutex_);
  return by_view_and_event_.contains({webview, event});
}

std::vector<uint64_t> EventListeners::handlers(const std::string& webview, const std::string& event) const {
  std::lock_guard lock(mutex_);
  auto it = by_view_and_event_.find({webview, event});
  if (it == by_view_and_event_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

Result<std::optional<int>> EventModule::setup(AppCore& app) {
  put_state(app, listeners_);
  return CoreModule::setup(app);
}

bool EventModule::command(std::string_view command, CommandRequest& request) {
  if (command != "listen" && command != "unlisten" && command != "emit" && command != "emit_to") {
    return false;
  }
  Call call(request);
  auto event = call.text("event");
  if (!event) return call.reject(event.error()), true;
  if (!valid_event_name(*event)) {
    return call.reject(fmt::format(
               "invalid event name {}: only letters, digits, '-', '/', ':' and '_' are allowed",
               dump_json(json(*event)))),
           true;
  }
  if (command == "listen") {
    auto handler = call.id("handler");
    if (!handler) return call.reject(handler.error()), true;
    listeners_->add(request.webview, *event, *handler);
    return call.answer(json(*handler)), true;
  }
  if (command == "unlisten") {
    auto handler = call.id("eventId");
    if (!handler) return call.reject(handler.error()), true;
    listeners_->remove(request.webview, *event, *handler);
    return call.answer(json(nullptr)), true;
  }
  if (command == "emit") return call.answer(request.app.emit(*event, call.payload())), true;
  // emit_to
  const json* target = call.member("target");
  std::string label;
  if (target && target->is_string()) {
    label = target->get<std::string>();
  } else if (target && target->is_object() && target->contains("label") && (*target)["label"].is_string()) {
    label = (*target)["label"].get<std::string>();
  } else {
    return call.reject("`target` must be a window label or {\"label\": ...}"), true;
  }
  if (!request.app.window(label)) return call.answer(json(nullptr)), true;
  return call.answer(request.app.emit(*event, call.payload())), true;
}

// --- app -------------------------------------------------------------------------------------

bool AppModule::command(std::string_view command, CommandRequest& request) {
  auto app = core();
  if (!app || !app->context) return false;
  const auto& config = app->context->config;
  Call call(request);
  if (command == "version") return call.answer(json(config.version)), true;
  if (command == "name") return call.answer(json(config.product_name)), true;
  if (command == "identifier") return call.answer(json(config.identifier)), true;
  if (command == "shell_version") return call.answer(json(kShellVersion)), true;
  if (command == "supports_multiple_windows") return call.answer(json(true)), true;
  return false;
}

// --- webview ---------------------------------------------------------------------------------

bool WebviewModule::command(std::string_view command, CommandRequest& request) {
  auto app = core();
  if (!app || !app->backend) return false;
  Call call(request);
  if (command == "get_all_webviews") {
    json list = json::array();
    for (const auto& w : app->backend->windows()) {
      list.push_back(json{{"label", w->label()}, {"windowLabel", w->label()}});
    }
    return call.answer(list), true;
  }
  if (command != "webview_position" && command != "webview_size" && command != "set_webview_zoom") {
    return false;
  }
  auto label = call.label();
  if (!label) return call.reject(label.error()), true;
  auto window = app->backend->window(*label);
  if (!window) return call.reject(fmt::format("no web view labelled {}", *label)), true;
  if (command == "webview_position") return call.answer(json{{"x", 0}, {"y", 0}}), true;
  if (command == "webview_size") {
    WindowState s = window->state();
    return call.answer(json{{"width", s.width}, {"height", s.height}}), true;
  }
  auto value = call.number("value");
  if (!value) return call.reject(value.error()), true;
  if (*value <= 0) return call.reject("a zoom factor must be positive"), true;
  Status zoomed = Ok();
  Status reached = window->with_web_view([&](WebView& view) { zoomed = view.set_zoom(*value); });
  return call.answer(reached ? zoomed : reached), true;
}

std::vector<std::unique_ptr<Plugin>> core_modules() {
  std::vector<std::unique_ptr<Plugin>> modules;
  modules.push_back(std::make_unique<WindowModule>());
  modules.push_back(std::make_unique<EventModule>());
  modules.push_back(std::make_unique<AppModule>());
  modules.push_back(std::make_unique<WebviewModule>());
  return modules;
}

}  // namespace vedur::os::shell::plugins
