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
// The bus's own default: long enough for a server that the bus starts on demand.
constexpr int kCallTimeoutMs = 25000;

std::string toast_key(const std::string& app_id, const std::string& tag, const std::string& group) {
  return app_id + '\n' + tag + '\n' + group;
}

HResult dbus_failure(GError* error, const char* what) {
  std::string message = std::string(what) + ": " + (error && error->message ? error->message : "failed");
  if (error) g_error_free(error);
  com::set_error_info(kBackendFailed, std::move(message));
  return kBackendFailed;
}

// Whether a call failed because the connection it was sent to is no longer on the bus.
bool connection_gone(const GError* error) {
  return error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                   g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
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
  guint owner_sub = 0;
  core::Thread loop_thread;
  std::atomic<uint64_t> clicks{0};
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

  // A notification as the server knows it: the connection that gave the id, and the id.
  using ServerId = std::pair<std::string, uint32_t>;

  std::mutex mutex;
  std::string owner;                           // the name's owner as the bus announced it
  std::map<ServerId, ShownToast> shown;
  std::map<std::string, ServerId> by_tag;      // tagged toasts: key -> the shown one

  // The server's answer to Notify reaches the calling thread, and its signals the signal
  // thread: a click or close on a toast just shown can be handled before the caller has
  // recorded the id. While Notify calls are on their way, such signals on ids not known yet
  // are held (a bounded number) for the call that records the id; they are dropped once no
  // call is left on its way.
  static constexpr size_t kMaxEarlySignals = 64;
  enum class Early { Clicked, Closed };
  int notifying = 0;
  std::map<ServerId, Early> early;
  uint64_t signals_heard = 0;

  void forget_locked(const ServerId& sid) {
    auto it = shown.find(sid);
    if (it == shown.end()) return;
    if (!it->second.tag.empty()) {
      auto k = by_tag.find(toast_key(it->second.app_id, it->second.tag, it->second.group));
      if (k != by_tag.end() && k->second == sid) by_tag.erase(k);
    }
    shown.erase(it);
  }

  // A signal on an id this backend does not know: held while a Notify call is on its way.
  void hold_early_locked(const ServerId& sid, Early what) {
    if (notifying == 0 || early.size() >= kMaxEarlySignals) return;
    early.emplace(sid, what);  // a click held first stays a click when the close follows
  }

  // Records what a Notify call answered and ends the call; answers the toast when a click on
  // it was heard before (it is then taken, as a click on a recorded toast is).
  std::optional<ShownToast> record_locked(const ServerId& sid, ShownToast toast, const std::string& key) {
    if (!toast.tag.empty()) by_tag[key] = sid;
    shown[sid] = std::move(toast);
    std::optional<ShownToast> clicked;
    if (auto e = early.find(sid); e != early.end()) {
      if (e->second == Early::Clicked) clicked = shown[sid];
      early.erase(e);
      forget_locked(sid);
    }
    return clicked;
  }

  // The toasts of a connection that lost the server's name went with it.
  void forget_connection_locked(const std::string& connection) {
    for (auto it = shown.begin(); it != shown.end();) {
      auto next = std::next(it);
      if (it->first.first == connection) forget_locked(it->first);
      it = next;
    }
  }

  // Calls a method of the server at `destination` (the well-known name, which the bus may
  // start the server for, or one connection). Answers the reply's body (null when the method
  // answers nothing) and which connection answered; false with `error` set on failure.
  bool call(const std::string& destination, const char* method, GVariant* params, const GVariantType* reply_type,
            GVariant** body_out, std::string* answered_by, GError** error) {
    GDBusMessage* message = g_dbus_message_new_method_call(destination.c_str(), kServerPath, kServerName, method);
    if (params) g_dbus_message_set_body(message, params);
    GDBusMessage* reply = g_dbus_connection_send_message_with_reply_sync(
        conn, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr, error);
    g_object_unref(message);
    if (!reply) return false;
    if (g_dbus_message_to_gerror(reply, error)) {
      g_object_unref(reply);
      return false;
    }
    GVariant* body = g_dbus_message_get_body(reply);
    if (reply_type && (!body || !g_variant_is_of_type(body, reply_type))) {
      g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "the server answered %s",
                  body ? g_variant_get_type_string(body) : "nothing");
      g_object_unref(reply);
      return false;
    }
    if (answered_by) {
      const gchar* sender = g_dbus_message_get_sender(reply);
      *answered_by = sender ? sender : "";
    }
    if (body_out) *body_out = body ? g_variant_ref(body) : nullptr;
    g_object_unref(reply);
    return true;
  }

  // Calls Notify at `destination`; the server's id (with the connection that gave it), or
  // none with `error` set.
  std::optional<ServerId> notify(const ShownToast& t, const std::string& destination, uint32_t replaces,
                                 GError** error) {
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
    GVariant* reply = nullptr;
    ServerId sid;
    if (!call(destination, "Notify",
              g_variant_new("(susssasa{sv}i)", "Vedur", replaces, "", t.title.c_str(), body.c_str(), &actions,
                            &hints, -1),
              G_VARIANT_TYPE("(u)"), &reply, &sid.first, error)) {
      return std::nullopt;
    }
    g_variant_get(reply, "(u)", &sid.second);
    g_variant_unref(reply);
    return sid;
  }

  // The shown toast of a tag.
  std::optional<ServerId> shown_by_tag_locked(const std::string& key) const {
    auto k = by_tag.find(key);
    if (k == by_tag.end()) return std::nullopt;
    return k->second;
  }
};

namespace {

// Activation may wait for a second launch: never on the bus's thread.
void deliver_click(DbusNotifications::State* s, ShownToast toast) {
  std::atomic<uint64_t>* clicks = &s->clicks;
  auto t = core::Thread::spawn("", [toast = std::move(toast), clicks] {
    (void)activate_toast(toast);
    ++*clicks;
  });
  if (t) t->detach();
}

// Counts a Notify call on its way for as long as it lives, unless `end_locked` ended it first
// (under the state's lock, together with recording what it answered).
class NotifyInFlight {
 public:
  explicit NotifyInFlight(DbusNotifications::State& s) : s_(s) {
    std::lock_guard lock(s_.mutex);
    ++s_.notifying;
  }
  ~NotifyInFlight() {
    if (ended_) return;
    std::lock_guard lock(s_.mutex);
    end_locked();
  }
  NotifyInFlight(const NotifyInFlight&) = delete;
  NotifyInFlight& operator=(const NotifyInFlight&) = delete;
  void end_locked() {
    ended_ = true;
    if (--s_.notifying == 0) s_.early.clear();
  }

 private:
  DbusNotifications::State& s_;
  bool ended_ = false;
};

void on_action_invoked(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                       GVariant* params, gpointer user_data) {
  auto* s = static_cast<DbusNotifications::State*>(user_data);
  if (!sender || !g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
  uint32_t id = 0;
  const gchar* action = nullptr;
  g_variant_get(params, "(u&s)", &id, &action);
  std::optional<ShownToast> clicked;
  {
    // Only the server that owns the name now may report clicks, and only on toasts it was
    // given by us.
    std::lock_guard lock(s->mutex);
    if (s->owner != sender) return;
    ++s->signals_heard;
    const DbusNotifications::State::ServerId sid{sender, id};
    auto it = s->shown.find(sid);
    if (it == s->shown.end()) {
      s->hold_early_locked(sid, DbusNotifications::State::Early::Clicked);
      return;
    }
    clicked = it->second;
    s->forget_locked(sid);
  }
  deliver_click(s, std::move(*clicked));
}

void on_notification_closed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                            GVariant* params, gpointer user_data) {
  auto* s = static_cast<DbusNotifications::State*>(user_data);
  if (!sender || !g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) return;
  uint32_t id = 0, reason = 0;
  g_variant_get(params, "(uu)", &id, &reason);
  std::lock_guard lock(s->mutex);
  if (s->owner != sender) return;
  ++s->signals_heard;
  const DbusNotifications::State::ServerId sid{sender, id};
  if (!s->shown.count(sid)) {
    s->hold_early_locked(sid, DbusNotifications::State::Early::Closed);
    return;
  }
  s->forget_locked(sid);
}

// The bus announces every change of the server name's owner, in the order it happened.
void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                      gpointer user_data) {
  auto* s = static_cast<DbusNotifications::State*>(user_data);
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
  const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (std::string_view(name) != kServerName) return;
  std::lock_guard lock(s->mutex);
  if (*old_owner) s->forget_connection_locked(old_owner);
  s->owner = new_owner;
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

  // Signals are dispatched on a thread of their own, in a context of their own. The server's
  // signals are matched on its well-known name, so the bus sends those of whichever connection
  // owns it; the handlers take only those of the owner the bus last announced.
  state->context = g_main_context_new();
  g_main_context_push_thread_default(state->context);
  state->owner_sub = g_dbus_connection_signal_subscribe(
      state->conn, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
      kServerName, G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, state.get(), nullptr);
  state->action_sub = g_dbus_connection_signal_subscribe(state->conn, kServerName, kServerName, "ActionInvoked",
                                                         kServerPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                         on_action_invoked, state.get(), nullptr);
  state->closed_sub = g_dbus_connection_signal_subscribe(state->conn, kServerName, kServerName,
                                                         "NotificationClosed", kServerPath, nullptr,
                                                         G_DBUS_SIGNAL_FLAGS_NONE, on_notification_closed,
                                                         state.get(), nullptr);
  g_main_context_pop_thread_default(state->context);
  auto unsubscribe = [&state] {
    g_dbus_connection_signal_unsubscribe(state->conn, state->owner_sub);
    g_dbus_connection_signal_unsubscribe(state->conn, state->action_sub);
    g_dbus_connection_signal_unsubscribe(state->conn, state->closed_sub);
    while (g_main_context_iteration(state->context, FALSE)) {
    }
    g_dbus_connection_close_sync(state->conn, nullptr, nullptr);
    g_object_unref(state->conn);
    g_main_context_unref(state->context);
    state->conn = nullptr;
  };

  // The server's name, asked for after the match rules were sent (the bus takes one
  // connection's messages in order), so no change of its owner after this answer goes unseen.
  // The bus starts a server that it starts on demand.
  GVariant* info = nullptr;
  std::string owner;
  if (!state->call(kServerName, "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"), &info, &owner, &error)) {
    std::string text = error ? error->message : "failed";
    if (error) g_error_free(error);
    unsubscribe();
    return Err("no notification server: " + text);
  }
  g_variant_unref(info);
  state->owner = owner;

  GMainContext* context = g_main_context_ref(state->context);  // the thread's own reference
  auto stop = state->stop;
  // When the program's threads are stopped (it exits), the raised flag ends the loop once the
  // wake has ended the wait of its iteration; the wake holds a reference of its own.
  std::shared_ptr<GMainContext> woken(g_main_context_ref(state->context), &g_main_context_unref);
  auto thread = core::Thread::spawn(
      "notify-dbus",
      [context, stop] {
        g_main_context_push_thread_default(context);
        while (!stop->load()) g_main_context_iteration(context, TRUE);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
      },
      core::ThreadOptions{0, stop, [woken] { g_main_context_wakeup(woken.get()); }});
  if (!thread) {
    g_main_context_unref(context);
    unsubscribe();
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
  g_dbus_connection_signal_unsubscribe(s.conn, s.owner_sub);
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
  const std::string key = toast_key(toast.app_id, toast.tag, toast.group);
  NotifyInFlight in_flight(s);
  std::optional<State::ServerId> replaces;
  if (!toast.tag.empty()) {
    std::lock_guard lock(s.mutex);
    replaces = s.shown_by_tag_locked(key);
  }
  GError* error = nullptr;
  std::optional<State::ServerId> sid;
  if (replaces) {
    // The replacement goes to the connection that showed the toast: its ids are its own.
    sid = s.notify(toast, replaces->first, replaces->second, &error);
    if (!sid && connection_gone(error)) {
      g_clear_error(&error);
      std::lock_guard lock(s.mutex);
      s.forget_locked(*replaces);
      replaces.reset();
    }
  }
  if (!sid && !error) sid = s.notify(toast, kServerName, 0, &error);
  if (!sid) return dbus_failure(error, "Notify");
  std::optional<ShownToast> clicked;
  {
    std::lock_guard lock(s.mutex);
    if (replaces && *replaces != *sid) s.forget_locked(*replaces);
    toast.id = sid->second;
    clicked = s.record_locked(*sid, std::move(toast), key);
    in_flight.end_locked();
  }
  if (clicked) deliver_click(&s, std::move(*clicked));
  return com::kOk;
}

HResult DbusNotifications::update(const std::string& app_id, const std::string& tag, const std::string& group,
                                  const std::vector<std::pair<std::string, std::string>>& values, uint32_t sequence,
                                  NotificationUpdateResult* result) {
  if (!result) return com::kPointer;
  State& s = *state_;
  const std::string key = toast_key(app_id, tag, group);
  NotifyInFlight in_flight(s);
  ShownToast toast;
  State::ServerId shown_by;
  {
    std::lock_guard lock(s.mutex);
    auto sid = tag.empty() ? std::nullopt : s.shown_by_tag_locked(key);
    if (!sid) {
      *result = NotificationUpdateResult::NotificationNotFound;
      return com::kOk;
    }
    shown_by = *sid;
    toast = s.shown[shown_by];
  }
  for (auto& [k, v] : values) {
    bool found = false;
    for (auto& e : toast.values) {
      if (e.first == k) {
        e.second = v;
        found = true;
      }
    }
    if (!found) toast.values.emplace_back(k, v);
  }
  toast.sequence = sequence;
  fill_toast_texts(toast);
  GError* error = nullptr;
  const auto sid = s.notify(toast, shown_by.first, shown_by.second, &error);
  if (!sid) {
    // A server that went away took the toast with it.
    const bool gone = connection_gone(error);
    g_clear_error(&error);
    if (gone) {
      std::lock_guard lock(s.mutex);
      s.forget_locked(shown_by);
    }
    *result = gone ? NotificationUpdateResult::NotificationNotFound : NotificationUpdateResult::Failed;
    return com::kOk;
  }
  std::optional<ShownToast> clicked;
  {
    std::lock_guard lock(s.mutex);
    if (*sid != shown_by) s.forget_locked(shown_by);
    toast.id = sid->second;
    clicked = s.record_locked(*sid, std::move(toast), key);
    in_flight.end_locked();
  }
  if (clicked) deliver_click(&s, std::move(*clicked));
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
  State::ServerId sid;
  {
    std::lock_guard lock(s.mutex);
    auto k = s.by_tag.find(toast_key(app_id, tag, group));
    if (k == s.by_tag.end()) return com::kOk;
    sid = k->second;
    s.forget_locked(sid);
  }
  // Closed on the connection that showed it; one that went away took its toasts along.
  GError* error = nullptr;
  if (!s.call(sid.first, "CloseNotification", g_variant_new("(u)", sid.second), nullptr, nullptr, nullptr, &error)) {
    if (connection_gone(error)) {
      g_error_free(error);
      return com::kOk;
    }
    return dbus_failure(error, "CloseNotification");
  }
  return com::kOk;
}

std::string DbusNotifications::server_owner() const {
  std::lock_guard lock(state_->mutex);
  return state_->owner;
}

uint64_t DbusNotifications::clicks_delivered() const { return state_->clicks.load(); }

uint64_t DbusNotifications::signals_heard() const {
  std::lock_guard lock(state_->mutex);
  return state_->signals_heard;
}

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
