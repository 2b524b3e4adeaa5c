#pragma once
// The shell's own command modules, reached by the page as "plugin:{module}|{command}" like the
// facilities: "window" (the page's window operations and queries), "event" (listeners and
// events between pages), "app" (what the application is) and "webview" (the page's own view).
// Every command runs on the event-loop thread and names the window it acts on by "label"
// (default: the calling page's own window). Answers are JSON; a failing operation rejects with
// its error text; a command a module does not have is left unhandled ("Command {} not found").
//
// window:
//   get_all_windows                                       -> ["main", ...]
//   show, hide, minimize, unminimize, maximize, unmaximize, toggle_maximize,
//   internal_toggle_maximize, set_focus, close, start_dragging         -> null
//   set_size {width, height}, set_position {x, y}, set_fullscreen {value} -> null
//   is_visible, is_minimized, is_maximized, is_focused, is_fullscreen, is_decorated -> bool
//   is_resizable, is_maximizable, is_minimizable, is_closable, is_always_on_top -> bool
//                                                         (as the window was configured)
//   is_enabled -> bool; theme -> "light", "dark" or null (what the desktop asks windows for)
//   cursor_position -> {x, y} (logical pixels; refused where the desktop has no pointer)
//   activity_name, scene_identifier: refused, this desktop has neither
//   inner_size -> {width, height}; outer_position -> {x, y}; outer_size -> {width, height},
//   inner_position -> {x, y} (the last two of an undecorated window only: the desktop's frame
//   of a decorated one is not known here); scale_factor -> number; title -> text
//   current_monitor, primary_monitor -> monitor or null; available_monitors -> [monitor];
//   monitor_from_point {x, y} -> monitor or null
//   (a monitor: {x, y, width, height, scaleFactor, primary}, logical pixels)
// event:
//   listen {event, handler} -> handler; unlisten {event, eventId} -> null (the calling page's
//   own listener; a page holds at most kMaxPageListeners, and its listeners go when its
//   connection or page does)
//   emit {event, payload} -> null (to every page)
//   emit_to {target, event, payload} -> null (target: a label, or {"label": ...}; the page of
//   that window, nothing when there is none)
//   Event names hold only letters, digits, '-', '/', ':' and '_', at most kMaxEventNameBytes; a
//   payload, sent to every page that hears it, at most kMaxEventPayloadBytes as JSON.
// app:
//   version, name, identifier (from the configuration), shell_version, supports_multiple_windows,
//   bundle_type (kBundleType); register_listener, remove_listener: refused, this desktop raises
//   no application events for a page
// webview:
//   get_all_webviews -> [{label, windowLabel}]; webview_position -> {x: 0, y: 0} (the view fills
//   its window); webview_size -> {width, height}; set_webview_zoom {value} -> null;
//   internal_toggle_devtools: refused (the program turns the inspector off)

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "os/shell/app.h"

namespace vedur::os::shell::plugins {

inline constexpr const char* kShellVersion = "1.0.0";
// The kind of package this build installs and updates as: one executable installer, which the
// updater starts (and names in an update address's "{{bundle_type}}").
inline constexpr const char* kBundleType = "exe";

// Whether `name` may name an event.
bool valid_event_name(std::string_view name);

// Listeners one page may hold at once (pairs of event and handler), and the longest event name.
inline constexpr size_t kMaxPageListeners = 1024;
inline constexpr size_t kMaxEventNameBytes = 1024;
// The longest payload (as JSON) a page's event carries to the other pages.
inline constexpr size_t kMaxEventPayloadBytes = 65536;

// The listeners the pages registered: by web view label and event name, the handler ids, each
// under the page that registered it (its transport, `owner`; null for a caller without one).
// A page holds at most kMaxPageListeners, and forget(owner) lets go of all of a page's.
class EventListeners {
 public:
  // Fails (nothing registered) when the owner holds kMaxPageListeners already.
  Status add(const std::string& webview, const std::string& event, uint64_t handler,
             const void* owner = nullptr);
  // False when the owner registered no such listener.
  bool remove(const std::string& webview, const std::string& event, uint64_t handler,
              const void* owner = nullptr);
  bool listening(const std::string& webview, const std::string& event) const;
  // Every page's handlers of that web view and event, in order.
  std::vector<uint64_t> handlers(const std::string& webview, const std::string& event) const;
  // Whether the owner holds any listener.
  bool holds(const void* owner) const;
  void forget(const void* owner);
  // Listeners held over all pages.
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::map<const void*, std::set<uint64_t>>> by_view_and_event_;
  std::map<const void*, size_t> per_owner_;
};

class CoreModule : public Plugin {
 public:
  Result<std::optional<int>> setup(AppCore& app) override;

 protected:
  std::shared_ptr<AppCore> core() const { return core_.lock(); }

 private:
  std::weak_ptr<AppCore> core_;
};

class WindowModule final : public CoreModule {
 public:
  std::string_view name() const override { return "window"; }
  bool command(std::string_view command, CommandRequest& request) override;
};

class EventModule final : public CoreModule {
 public:
  std::string_view name() const override { return "event"; }
  Result<std::optional<int>> setup(AppCore& app) override;
  std::span<const ArgBound> arg_bounds(std::string_view command) const override;
  bool command(std::string_view command, CommandRequest& request) override;

 private:
  std::shared_ptr<EventListeners> listeners_ = std::make_shared<EventListeners>();
};

class AppModule final : public CoreModule {
 public:
  std::string_view name() const override { return "app"; }
  bool command(std::string_view command, CommandRequest& request) override;
};

class WebviewModule final : public CoreModule {
 public:
  std::string_view name() const override { return "webview"; }
  bool command(std::string_view command, CommandRequest& request) override;
};

// The four modules, in this order: window, event, app, webview.
std::vector<std::unique_ptr<Plugin>> core_modules();

}  // namespace vedur::os::shell::plugins
