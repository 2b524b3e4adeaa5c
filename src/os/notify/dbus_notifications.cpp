#include "os/notify/dbus_notifications.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include "core/thread.h"
#include "os/notify/action_centre.h"
#include "os/notify/activation.h"

namespace vedur::os::notify {

namespace {

constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 5000;

std::string toast_key(const std::string& app_id, const std::string& tag, const std::string& group) {
  return app_id + '\n' + tag + '\n' + group;
}

HResult dbus_failure(GError* error, const char* what) {
  std::string message = std::string(what) + ": " + (error && error->message ? error->message : "failed");
  if (error) g_error_free(error);
  com::set_error_info(kBackendFailed, std::move(message));
  return kBackendFailed;
}

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the user's bus socket in
// XDG_RUNTIME_DIR. Never starts a bus.
std::optional<std::string> session_bus_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return std::string(a);
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r == '/') {
    const std::string path = std::string(r) + "/bus";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + path;
  }
  return std::nullopt;
}

class UnavailableBackend final : public ToastBackend {
 public:
  explicit UnavailableBackend(std::string reason) : reason_(std::move(reason)) {}
  std::string name() const override { return "none"; }
  HResult show(ShownToast) override { return fail(); }
  HResult update(const std::string&, const std::string&, const std::string&,
                 const std::vector<std::pair<std::string, std::string>>&, uint32_t,
                 NotificationUpdateResult*) override {
    return fail();
  }
  HResult setting(const std::string&, NotificationSetting*) override { return fail(); }
  HResult remove(const std::string&, const std::string&, const std::string&) override { return fail(); }

 private:
  HResult fail() {
    com::set_error_info(kNoToastBackend, reason_);
    return kNoToastBackend;
  }
  std::string reason_;
};

}  // namespace

struct DbusNotifications::State {
  GDBusConnection* conn = nullptr;
  GMainContext* context = nullptr;
  guint action_sub = 0;
  guint closed_sub = 0;
  std::string owner;
  core::Thread loop_thread;
  std::atomic<uint64_t> clicks{0};
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

  std::mutex mutex;
  std::map<uint32_t, ShownToast> shown;        // by the server's id
  std::map<std::string, uint32_t> by_tag;      // tagged toasts: key -> id

  void forget_locked(uint32_t id) {
    auto it = shown.find(id);
    if (it == shown.end()) return;
    if (!it->second.tag.empty()) {
      auto k = by_tag.find(toast_key(it->second.app_id, it->second.tag, it->second.group));
      if (k != by_tag.end() && k->second == id) by_tag.erase(k);
    }
    shown.erase(it);
  }

  // Calls Notify; the server's id, or 0 with the error left.
  uint32_t notify(const ShownToast& t, uint32_t replaces, HResult* hr) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // A toast without pop-up goes in quietly at low urgency.
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(t.popup ? 1 : 0));
    if (t.image) g_variant_builder_add(&hints, "{sv}", "image-path", g_variant_new_string(t.image->c_str()));
    const std::string body = escape_body_markup(t.body);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        conn, owner.c_str(), kServerPath, kServerName, "Notify",
        g_variant_new("(susssasa{sv}i)", "Vedur", replaces, "", t.title.c_str(), body.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!reply) {
      *hr = dbus_failure(error, "Notify");
      return 0;
    }
    uint32_t id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    *hr = com::kOk;
    return id;
  }
};

namespace {

void on_action_invoked(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                       GVariant* params, gpointer user_data) {
  auto* s = static_cast<DbusNotifications::State*>(user_data);
  // Only the server may report clicks, and only on toasts it was given by us.
  if (!sender || s->owner != sender) return;
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
  uint32_t id = 0;
  const gchar* action = nullptr;
  g_variant_get(params, "(u&s)", &id, &action);
  std::optional<ShownToast> clicked;
  {
    std::lock_guard lock(s->mutex);
    auto it = s->shown.find(id);
    if (it == s->shown.end()) return;
    clicked = it->second;
    s->forget_locked(id);
  }
  // Activation may wait for a second launch: never on the bus's thread.
  std::atomic<uint64_t>* clicks = &s->clicks;
  auto t = core::Thread::spawn("", [toast = std::move(*clicked), clicks] {
    (void)activate_toast(toast);
    ++*clicks;
  });
  if (t) t->detach();
}

void on_notification_closed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                            GVariant* params, gpointer user_data) {
  auto* s = static_cast<DbusNotifications::State*>(user_data);
  if (!sender || s->owner != sender) return;
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) return;
  uint32_t id = 0, reason = 0;
  g_variant_get(params, "(uu)", &id, &reason);
  std::lock_guard lock(s->mutex);
  s->forget_locked(id);
}

}  // namespace

std::string escape_body_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

Result<std::shared_ptr<DbusNotifications>> DbusNotifications::connect(std::optional<std::string> address) {
  if (!address) address = session_bus_address();
  if (!address) return Err("no session bus");
  auto state = std::make_shared<State>();
  GError* error = nullptr;
  state->conn = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!state->conn) {
    std::string text = error ? error->message : "failed";
    if (error) g_error_free(error);
    return Err("the session bus: " + text);
  }
  g_dbus_connection_set_exit_on_close(state->conn, FALSE);
  GVariant* owner = g_dbus_connection_call_sync(state->conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner",
                                                g_variant_new("(s)", kServerName), G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!owner) {
    std::string text = error ? error->message : "failed";
    if (error) g_error_free(error);
    g_object_unref(state->conn);
    state->conn = nullptr;
    return Err("no notification server: " + text);
  }
  const gchar* unique = nullptr;
  g_variant_get(owner, "(&s)", &unique);
  state->owner = unique ? unique : "";
  g_variant_unref(owner);

  // Signals are dispatched on a thread of their own, in a context of their own.
  state->context = g_main_context_new();
  g_main_context_push_thread_default(state->context);
  state->action_sub = g_dbus_connection_signal_subscribe(state->conn, state->owner.c_str(), kServerName,
                                                         "ActionInvoked", kServerPath, nullptr,
                                                         G_DBUS_SIGNAL_FLAGS_NONE, on_action_invoked, state.get(),
                                                         nullptr);
  state->closed_sub = g_dbus_connection_signal_subscribe(state->conn, state->owner.c_str(), kServerName,
                                                         "NotificationClosed", kServerPath, nullptr,
                                                         G_DBUS_SIGNAL_FLAGS_NONE, on_notification_closed,
                                                         state.get(), nullptr);
  g_main_context_pop_thread_default(state->context);
  // The match rules are in place once the bus answered a call made after them.
  g_dbus_connection_flush_sync(state->conn, nullptr, nullptr);
  GVariant* ping = g_dbus_connection_call_sync(state->conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (ping) g_variant_unref(ping);
  GMainContext* context = g_main_context_ref(state->context);  // the thread's own reference
  auto stop = state->stop;
  auto thread = core::Thread::spawn("notify-dbus", [context, stop] {
    g_main_context_push_thread_default(context);
    while (!stop->load()) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  });
  if (!thread) {
    g_main_context_unref(context);
    g_dbus_connection_signal_unsubscribe(state->conn, state->action_sub);
    g_dbus_connection_signal_unsubscribe(state->conn, state->closed_sub);
    g_object_unref(state->conn);
    g_main_context_unref(state->context);
    state->conn = nullptr;
    return Err(thread.error());
  }
  state->loop_thread = std::move(*thread);
  return std::shared_ptr<DbusNotifications>(new DbusNotifications(std::move(state)));
}

DbusNotifications::~DbusNotifications() {
  State& s = *state_;
  if (!s.conn) return;
  s.stop->store(true);
  g_main_context_wakeup(s.context);
  // A signal thread that does not end in time is left running with what it holds (the
  // connection stays open) rather than holding up whoever lets go of the backend.
  if (!s.loop_thread.join_until(std::chrono::steady_clock::now() + std::chrono::seconds(5))) {
    s.loop_thread.detach();
    (void)new std::shared_ptr<State>(state_);  // its callbacks may still run: kept for good
    return;
  }
  g_dbus_connection_signal_unsubscribe(s.conn, s.action_sub);
  g_dbus_connection_signal_unsubscribe(s.conn, s.closed_sub);
  // Let the context hand back what the subscriptions held.
  while (g_main_context_iteration(s.context, FALSE)) {
  }
  g_dbus_connection_close_sync(s.conn, nullptr, nullptr);
  g_object_unref(s.conn);
  g_main_context_unref(s.context);
  s.conn = nullptr;
}

HResult DbusNotifications::show(ShownToast toast) {
  State& s = *state_;
  uint32_t replaces = 0;
  const std::string key = toast_key(toast.app_id, toast.tag, toast.group);
  if (!toast.tag.empty()) {
    std::lock_guard lock(s.mutex);
    if (auto it = s.by_tag.find(key); it != s.by_tag.end()) replaces = it->second;
  }
  HResult hr = com::kOk;
  const uint32_t id = s.notify(toast, replaces, &hr);
  if (com::bad(hr)) return hr;
  std::lock_guard lock(s.mutex);
  if (replaces && replaces != id) s.forget_locked(replaces);
  toast.id = id;
  if (!toast.tag.empty()) s.by_tag[key] = id;
  s.shown[id] = std::move(toast);
  return com::kOk;
}

HResult DbusNotifications::update(const std::string& app_id, const std::string& tag, const std::string& group,
                                  const std::vector<std::pair<std::string, std::string>>& values, uint32_t sequence,
                                  NotificationUpdateResult* result) {
  if (!result) return com::kPointer;
  State& s = *state_;
  ShownToast toast;
  {
    std::lock_guard lock(s.mutex);
    auto k = tag.empty() ? s.by_tag.end() : s.by_tag.find(toast_key(app_id, tag, group));
    if (k == s.by_tag.end()) {
      *result = NotificationUpdateResult::NotificationNotFound;
      return com::kOk;
    }
    toast = s.shown[k->second];
  }
  for (auto& [key, v] : values) {
    bool found = false;
    for (auto& e : toast.values) {
      if (e.first == key) {
        e.second = v;
        found = true;
      }
    }
    if (!found) toast.values.emplace_back(key, v);
  }
  toast.sequence = sequence;
  fill_toast_texts(toast);
  HResult hr = com::kOk;
  const uint32_t id = s.notify(toast, toast.id, &hr);
  if (com::bad(hr)) {
    *result = NotificationUpdateResult::Failed;
    return com::kOk;
  }
  std::lock_guard lock(s.mutex);
  if (id != toast.id) s.forget_locked(toast.id);
  toast.id = id;
  s.by_tag[toast_key(app_id, tag, group)] = id;
  s.shown[id] = std::move(toast);
  *result = NotificationUpdateResult::Succeeded;
  return com::kOk;
}

HResult DbusNotifications::setting(const std::string&, NotificationSetting* out) {
  if (!out) return com::kPointer;
  *out = NotificationSetting::Enabled;
  return com::kOk;
}

HResult DbusNotifications::remove(const std::string& app_id, const std::string& tag, const std::string& group) {
  State& s = *state_;
  uint32_t id = 0;
  {
    std::lock_guard lock(s.mutex);
    auto k = s.by_tag.find(toast_key(app_id, tag, group));
    if (k == s.by_tag.end()) return com::kOk;
    id = k->second;
    s.forget_locked(id);
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(s.conn, s.owner.c_str(), kServerPath, kServerName,
                                                "CloseNotification", g_variant_new("(u)", id), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) return dbus_failure(error, "CloseNotification");
  g_variant_unref(reply);
  return com::kOk;
}

std::string DbusNotifications::server_owner() const { return state_->owner; }

uint64_t DbusNotifications::clicks_delivered() const { return state_->clicks.load(); }

std::shared_ptr<ToastBackend> unavailable_toast_backend(std::string reason) {
  return std::make_shared<UnavailableBackend>(std::move(reason));
}

std::string select_toast_backend(std::string_view setting, bool desktop) {
  if (setting == "sim") {
    set_toast_backend(ActionCentre::global());
    return "the simulated action centre (chosen)";
  }
  if (setting == "linux" || desktop) {
    auto server = DbusNotifications::connect();
    if (server) {
      const std::string owner = (*server)->server_owner();
      set_toast_backend(std::move(*server));
      return "the session's notification server " + owner;
    }
    if (setting == "linux") {
      set_toast_backend(unavailable_toast_backend(server.error()));
      return "none (" + server.error() + ")";
    }
  }
  set_toast_backend(ActionCentre::global());
  return "the simulated action centre";
}

}  // namespace vedur::os::notify
