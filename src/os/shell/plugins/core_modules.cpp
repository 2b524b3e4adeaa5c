#include "os/shell/plugins/core_modules.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <typeindex>

#include <nlohmann/json.hpp>

#include "core/text.h"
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

namespace {

// What a command answers: a value or a rejection text; none when the module has no such command.
using Outcome = std::optional<Result<json>>;

Outcome done(const Status& s) {
  if (!s) return Result<json>(tl::unexpected(s.error()));
  return Result<json>(json(nullptr));
}

Outcome refuse(std::string text) { return Result<json>(tl::unexpected(std::move(text))); }

// A command of a module that this desktop has nothing to answer with.
std::string not_on_this_desktop(std::string_view module, std::string_view command) {
  return fmt::format("plugin:{}|{} is not available on this desktop", module, command);
}

bool answer(Call& call, Outcome outcome) {
  if (!outcome) return false;
  if (*outcome) {
    call.answer(**outcome);
  } else {
    call.reject(outcome->error());
  }
  return true;
}

Outcome desktop_command(std::string_view command, const Call& call, Backend& backend) {
  if (command == "get_all_windows") {
    json labels = json::array();
    for (const auto& w : backend.windows()) labels.push_back(w->label());
    return labels;
  }
  if (command == "available_monitors") {
    json list = json::array();
    for (const auto& m : backend.monitors()) list.push_back(monitor_json(m));
    return list;
  }
  if (command == "primary_monitor") {
    for (const auto& m : backend.monitors()) {
      if (m.primary) return monitor_json(m);
    }
    return json(nullptr);
  }
  if (command == "cursor_position") {
    auto at = backend.pointer_position();
    if (!at) return refuse(at.error());
    return json{{"x", at->x}, {"y", at->y}};
  }
  if (command == "monitor_from_point") {
    auto x = call.number("x");
    if (!x) return refuse(x.error());
    auto y = call.number("y");
    if (!y) return refuse(y.error());
    for (const auto& m : backend.monitors()) {
      if (contains(m, *x, *y)) return monitor_json(m);
    }
    return json(nullptr);
  }
  return std::nullopt;
}

Outcome operation(std::string_view command, const Call& call, Window& w) {
  if (command == "show") return done(w.show());
  if (command == "hide") return done(w.hide());
  if (command == "minimize") return done(w.minimize());
  if (command == "unminimize") return done(w.unminimize());
  if (command == "maximize") return done(w.maximize());
  if (command == "unmaximize") return done(w.unmaximize());
  if (command == "toggle_maximize" || command == "internal_toggle_maximize") {
    return done(w.state().maximized ? w.unmaximize() : w.maximize());
  }
  if (command == "set_focus") return done(w.set_focus());
  if (command == "close") return done(w.close());
  if (command == "start_dragging") return done(w.start_dragging());
  if (command == "set_size") {
    auto width = call.number("width");
    if (!width) return refuse(width.error());
    auto height = call.number("height");
    if (!height) return refuse(height.error());
    if (*width <= 0 || *height <= 0) return refuse("a window size must be positive");
    return done(w.set_size(*width, *height));
  }
  if (command == "set_position") {
    auto x = call.number("x");
    if (!x) return refuse(x.error());
    auto y = call.number("y");
    if (!y) return refuse(y.error());
    return done(w.set_position(*x, *y));
  }
  if (command == "set_fullscreen") {
    auto value = call.boolean("value");
    if (!value) return refuse(value.error());
    return done(w.set_fullscreen(*value));
  }
  return std::nullopt;
}

Outcome query(std::string_view command, const std::string& label, const Window& w,
              const context::MainWindowSpec* spec, Backend& backend) {
  WindowState s = w.state();
  if (command == "is_visible") return json(s.visible);
  if (command == "is_minimized") return json(s.minimized);
  if (command == "is_maximized") return json(s.maximized);
  if (command == "is_focused") return json(s.focused);
  if (command == "is_fullscreen") return json(s.fullscreen);
  if (command == "is_decorated") return json(s.decorated);
  if (command == "is_enabled") return json(s.enabled);
  if (command == "theme") {
    auto theme = backend.theme();
    return theme ? json(*theme) : json(nullptr);
  }
  if (command == "scale_factor") return json(s.scale_factor);
  if (command == "title") return json(s.title);
  if (command == "inner_size") return json{{"width", s.width}, {"height", s.height}};
  if (command == "outer_position") return json{{"x", s.x}, {"y", s.y}};
  if (command == "inner_position" || command == "outer_size") {
    // Without decorations the window is its content: the inner and outer rectangles agree.
    // The desktop's frame around a decorated window is not known here.
    if (s.decorated) return refuse(fmt::format("the frame of decorated window {} is not known", core::echo_start(label)));
    if (command == "outer_size") return json{{"width", s.width}, {"height", s.height}};
    return json{{"x", s.x}, {"y", s.y}};
  }
  static const std::pair<std::string_view, bool context::MainWindowSpec::*> kConfigured[] = {
      {"is_resizable", &context::MainWindowSpec::resizable},
      {"is_maximizable", &context::MainWindowSpec::maximizable},
      {"is_minimizable", &context::MainWindowSpec::minimizable},
      {"is_closable", &context::MainWindowSpec::closable},
      {"is_always_on_top", &context::MainWindowSpec::always_on_top},
  };
  for (const auto& [name, member] : kConfigured) {
    if (command != name) continue;
    if (!spec) return refuse(fmt::format("window {} was not configured", core::echo_start(label)));
    return json(spec->*member);
  }
  if (command == "current_monitor") {
    // The monitor under the window's centre, else the one it overlaps most.
    double cx = s.x + s.width / 2, cy = s.y + s.height / 2;
    std::optional<MonitorInfo> best;
    double best_area = 0;
    for (const auto& m : backend.monitors()) {
      if (contains(m, cx, cy)) return monitor_json(m);
      double ox = std::max(0.0, std::min(s.x + s.width, m.x + m.width) - std::max(s.x, m.x));
      double oy = std::max(0.0, std::min(s.y + s.height, m.y + m.height) - std::max(s.y, m.y));
      if (ox * oy > best_area) {
        best_area = ox * oy;
        best = m;
      }
    }
    return best ? monitor_json(*best) : json(nullptr);
  }
  return std::nullopt;
}

}  // namespace

bool WindowModule::command(std::string_view command, CommandRequest& request) {
  Call call(request);
  auto app = core();
  if (!app || !app->backend) return false;
  Backend& backend = *app->backend;
  if (Outcome o = desktop_command(command, call, backend)) return answer(call, std::move(o));

  // The rest act on one window.
  static const std::set<std::string_view> kKnown = {
      "show", "hide", "minimize", "unminimize", "maximize", "unmaximize", "toggle_maximize",
      "internal_toggle_maximize", "set_focus", "close", "start_dragging", "set_size",
      "set_position", "set_fullscreen", "is_visible", "is_minimized", "is_maximized",
      "is_focused", "is_fullscreen", "is_decorated", "is_resizable", "is_maximizable",
      "is_minimizable", "is_closable", "is_always_on_top", "inner_size", "outer_size",
      "inner_position", "outer_position", "scale_factor", "title", "current_monitor", "is_enabled", "theme"};
  if (command == "activity_name" || command == "scene_identifier") {
    return answer(call, refuse(not_on_this_desktop(name(), command)));
  }
  if (!kKnown.contains(command)) return false;
  auto label = call.label();
  if (!label) return answer(call, refuse(label.error()));
  auto window = backend.window(*label);
  if (!window) return answer(call, refuse(fmt::format("no window labelled {}", core::echo_start(*label))));
  if (Outcome o = operation(command, call, *window)) return answer(call, std::move(o));
  return answer(call, query(command, *label, *window, spec_of(*app, *label), backend));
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

Status EventListeners::add(const std::string& webview, const std::string& event, uint64_t handler,
                           const void* owner) {
  std::lock_guard lock(mutex_);
  auto& held = per_owner_[owner];
  auto& handlers = by_view_and_event_[{webview, event}][owner];
  if (handlers.contains(handler)) return Ok();
  if (held >= kMaxPageListeners) {
    if (handlers.empty()) {
      // Leave no empty entries behind.
      auto it = by_view_and_event_.find({webview, event});
      it->second.erase(owner);
      if (it->second.empty()) by_view_and_event_.erase(it);
    }
    return Errf("this page listens to {} events already (at most {})", held, kMaxPageListeners);
  }
  handlers.insert(handler);
  ++held;
  return Ok();
}

bool EventListeners::remove(const std::string& webview, const std::string& event, uint64_t handler,
                            const void* owner) {
  std::lock_guard lock(mutex_);
  auto it = by_view_and_event_.find({webview, event});
  if (it == by_view_and_event_.end()) return false;
  auto own = it->second.find(owner);
  if (own == it->second.end() || own->second.erase(handler) == 0) return false;
  if (own->second.empty()) it->second.erase(own);
  if (it->second.empty()) by_view_and_event_.erase(it);
  if (auto held = per_owner_.find(owner); held != per_owner_.end() && --held->second == 0) per_owner_.erase(held);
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
  std::set<uint64_t> all;
  for (const auto& [owner, ids] : it->second) all.insert(ids.begin(), ids.end());
  return {all.begin(), all.end()};
}

bool EventListeners::holds(const void* owner) const {
  std::lock_guard lock(mutex_);
  auto it = per_owner_.find(owner);
  return it != per_owner_.end() && it->second > 0;
}

void EventListeners::forget(const void* owner) {
  std::lock_guard lock(mutex_);
  if (per_owner_.erase(owner) == 0) return;
  for (auto it = by_view_and_event_.begin(); it != by_view_and_event_.end();) {
    it->second.erase(owner);
    it = it->second.empty() ? by_view_and_event_.erase(it) : std::next(it);
  }
}

size_t EventListeners::size() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& [owner, held] : per_owner_) n += held;
  return n;
}

Result<std::optional<int>> EventModule::setup(AppCore& app) {
  put_state(app, listeners_);
  return CoreModule::setup(app);
}

std::span<const ArgBound> EventModule::arg_bounds(std::string_view) const {
  static constexpr ArgBound kBounds[] = {
      {"event", kMaxEventNameBytes},
      {"payload", kMaxEventPayloadBytes, ArgMeasure::Json},
  };
  return kBounds;
}

bool EventModule::command(std::string_view command, CommandRequest& request) {
  if (command != "listen" && command != "unlisten" && command != "emit" && command != "emit_to") {
    return false;
  }
  Call call(request);
  // The event's name and payload are bounded before the call reaches the loop (arg_bounds()).
  auto event = call.text("event");
  if (!event) return answer(call, refuse(event.error()));
  if (!valid_event_name(*event)) {
    return answer(call, refuse(fmt::format(
                            "invalid event name {}: only letters, digits, '-', '/', ':' and '_' are allowed",
                            dump_json(json(core::echo_start(*event))))));
  }
  // The page's transport owns its listeners: they go when it goes.
  std::shared_ptr<ChannelSink> page = request.channels.lock();
  const void* owner = page.get();
  if (command == "listen") {
    auto handler = call.id("handler");
    if (!handler) return answer(call, refuse(handler.error()));
    const bool first = page && !listeners_->holds(owner);
    if (auto added = listeners_->add(request.webview, *event, *handler, owner); !added) {
      return answer(call, refuse(added.error()));
    }
    if (first) {
      std::weak_ptr<EventListeners> listeners = listeners_;
      page->keep_until_gone(std::shared_ptr<void>(nullptr, [listeners, owner](void*) {
        if (auto l = listeners.lock()) l->forget(owner);
      }));
    }
    return answer(call, json(*handler));
  }
  if (command == "unlisten") {
    auto handler = call.id("eventId");
    if (!handler) return answer(call, refuse(handler.error()));
    listeners_->remove(request.webview, *event, *handler, owner);
    return answer(call, json(nullptr));
  }
  if (command == "emit") return answer(call, done(request.app.emit(*event, call.payload())));
  // emit_to: the page of the window the target names, when there is one.
  const json* target = call.member("target");
  std::string label;
  if (target && target->is_string()) {
    label = target->get<std::string>();
  } else if (target && target->is_object() && target->contains("label") && (*target)["label"].is_string()) {
    label = (*target)["label"].get<std::string>();
  } else {
    return answer(call, refuse("`target` must be a window label or {\"label\": ...}"));
  }
  if (!request.app.window(label)) return answer(call, json(nullptr));
  return answer(call, done(request.app.emit(*event, call.payload())));
}

// --- app -------------------------------------------------------------------------------------

bool AppModule::command(std::string_view command, CommandRequest& request) {
  auto app = core();
  if (!app || !app->context) return false;
  const auto& config = app->context->config;
  Call call(request);
  if (command == "version") return answer(call, json(config.version));
  if (command == "name") return answer(call, json(config.product_name));
  if (command == "identifier") return answer(call, json(config.identifier));
  if (command == "shell_version") return answer(call, json(kShellVersion));
  if (command == "supports_multiple_windows") return answer(call, json(true));
  if (command == "bundle_type") return answer(call, json(kBundleType));
  // No application-wide events reach a page here (there is no platform back button or the
  // like to listen to).
  if (command == "register_listener" || command == "remove_listener") {
    return answer(call, refuse(not_on_this_desktop(name(), command)));
  }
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
    return answer(call, list);
  }
  if (command == "internal_toggle_devtools") {
    // The program turns the engine's inspector off for its pages.
    return answer(call, refuse("plugin:webview|internal_toggle_devtools: the developer tools are turned off"));
  }
  if (command != "webview_position" && command != "webview_size" && command != "set_webview_zoom") {
    return false;
  }
  auto label = call.label();
  if (!label) return answer(call, refuse(label.error()));
  auto window = app->backend->window(*label);
  if (!window) return answer(call, refuse(fmt::format("no web view labelled {}", core::echo_start(*label))));
  if (command == "webview_position") return answer(call, json{{"x", 0}, {"y", 0}});
  if (command == "webview_size") {
    WindowState s = window->state();
    return answer(call, json{{"width", s.width}, {"height", s.height}});
  }
  auto value = call.number("value");
  if (!value) return answer(call, refuse(value.error()));
  if (*value <= 0) return answer(call, refuse("a zoom factor must be positive"));
  Status zoomed = Ok();
  Status reached = window->with_web_view([&](WebView& view) { zoomed = view.set_zoom(*value); });
  return answer(call, done(reached ? zoomed : reached));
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
