// The media sessions of a Linux desktop: every player that owns a bus name below
// "org.mpris.MediaPlayer2." on the session bus is a session, its bus name the source application
// id. Its "PlaybackStatus" and "Metadata" (xesam:title, xesam:artist) are the playback status
// and the media properties; the bus's NameOwnerChanged for those names is the manager's two
// events, and the player's PropertiesChanged its session events. Signals arrive on a thread of
// this backend, which hands each event to a thread of its own; that thread ends when the
// program's threads are stopped, and no subscription is made after that.
#include "os/media/media.h"

#ifdef VEDUR_HAVE_GIO

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>

#include "core/text.h"
#include "core/thread.h"

namespace vedur::os::media {

namespace {

constexpr std::string_view kPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
// A generic failure code for bus errors; the bus's message is the text.
constexpr uint32_t kBusFailure = 0x80004005;
constexpr int kCallTimeoutMs = 5000;

WinError bus_error(GError* error, std::string_view what) {
  std::string text = error ? std::string(error->message) : std::string(what);
  if (error) g_error_free(error);
  return WinError{kBusFailure, std::move(text)};
}

// The bus connection and the thread whose main context receives its signals.
class Bus {
 public:
  static WinResult<std::shared_ptr<Bus>> get() {
    static std::mutex mutex;
    static std::shared_ptr<Bus> bus;
    std::lock_guard lock(mutex);
    if (bus) return bus;
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!connection) return WinErr(bus_error(error, "no session bus"));
    auto made = std::shared_ptr<Bus>(new Bus(connection));
    if (auto started = made->start(); !started) return WinErr(started.error());
    bus = std::move(made);
    return bus;
  }

  GDBusConnection* connection() const { return connection_; }

  // Runs `fn` on the signal thread (at once when called there) and answers its result; none
  // once that thread has been stopped (the program is exiting).
  template <class F>
  auto on_loop(F fn) -> std::optional<decltype(fn())> {
    if (g_main_context_is_owner(context_)) return fn();
    using R = decltype(fn());
    struct Job {
      F fn;
      std::promise<R> done;
    };
    auto* job = new Job{std::move(fn), {}};
    auto future = job->done.get_future();
    {
      // A job queued before the thread's end is still run by it (see start).
      std::lock_guard lock(loop_mutex_);
      if (loop_ended_) {
        delete job;
        return std::nullopt;
      }
      g_main_context_invoke_full(
          context_, G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            auto* j = static_cast<Job*>(data);
            j->done.set_value(j->fn());
            return G_SOURCE_REMOVE;
          },
          job, [](gpointer data) { delete static_cast<Job*>(data); });
    }
    return future.get();
  }

  // Calls the handlers on a thread of their own, so a slow handler holds up no other signal;
  // when no thread can be had, here on the signal thread: the event is late, never lost, and a
  // refused thread never ends the program.
  static void deliver(std::vector<Ref<EventHandler>> handlers) {
    if (handlers.empty()) return;
    auto shared = std::make_shared<std::vector<Ref<EventHandler>>>(std::move(handlers));
    auto run = [shared] {
      for (const auto& h : *shared) (void)h->invoke();
    };
    if (auto thread = core::Thread::spawn("mpris-event", run)) {
      thread->detach();
    } else {
      run();
    }
  }

  WinResult<GVariant*> call(const char* destination, const char* path, const char* interface, const char* method,
                            GVariant* args, const GVariantType* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, destination, path, interface, method, args, reply_type,
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!reply) return WinErr(bus_error(error, "the call failed"));
    return reply;
  }

  // Waits until the bus has taken every message sent before, such as the match rule a signal
  // subscription adds: the bus handles one connection's messages in order, so once a call made
  // after them is answered, signals matching the rule reach us.
  void settle() {
    if (auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr,
                          G_VARIANT_TYPE("(s)"))) {
      g_variant_unref(*reply);
    }
  }

  // One property of the player interface; the caller unrefs the answer.
  WinResult<GVariant*> player_property(const std::string& name, const char* property) {
    auto reply = call(name.c_str(), kObjectPath, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", kPlayerInterface, property), G_VARIANT_TYPE("(v)"));
    if (!reply) return reply;
    GVariant* value = nullptr;
    g_variant_get(*reply, "(v)", &value);
    g_variant_unref(*reply);
    return value;
  }

 private:
  explicit Bus(GDBusConnection* connection) : connection_(connection), context_(g_main_context_new()) {}

  // Starts the signal thread and waits until it dispatches. The process keeps its bus for its
  // whole life; the thread runs until the program's threads are stopped, which wakes it.
  WinStatus start() {
    auto running = std::make_shared<std::promise<void>>();
    auto started = running->get_future();
    core::StopFlag stop = core::make_stop_flag();
    GMainContext* context = context_;
    auto thread = core::Thread::spawn(
        "mpris-bus",
        [this, running, stop] {
          g_main_context_push_thread_default(context_);
          g_main_context_invoke_full(
              context_, G_PRIORITY_DEFAULT,
              [](gpointer data) -> gboolean {
                (*static_cast<std::shared_ptr<std::promise<void>>*>(data))->set_value();
                return G_SOURCE_REMOVE;
              },
              new std::shared_ptr<std::promise<void>>(running),
              [](gpointer data) { delete static_cast<std::shared_ptr<std::promise<void>>*>(data); });
          while (!core::stop_requested(stop)) g_main_context_iteration(context_, TRUE);
          {
            std::lock_guard lock(loop_mutex_);
            loop_ended_ = true;
          }
          // What was queued before the end still runs, so that nobody waits for it for good.
          while (g_main_context_iteration(context_, FALSE)) {
          }
          g_main_context_pop_thread_default(context_);
        },
        core::ThreadOptions{0, stop, [context] { g_main_context_wakeup(context); }});
    if (!thread) return OwnErr("the session bus's signal thread: " + thread.error());
    thread->detach();
    started.wait();
    return {};
  }

  GDBusConnection* connection_;
  GMainContext* context_;
  std::mutex loop_mutex_;
  bool loop_ended_ = false;
};

class StatusInfo final : public PlaybackInfo {
 public:
  explicit StatusInfo(WinResult<PlaybackStatus> status) : status_(std::move(status)) {}
  WinResult<PlaybackStatus> playback_status() override { return status_; }

 private:
  WinResult<PlaybackStatus> status_;
};

class Metadata final : public MediaProperties {
 public:
  Metadata(std::u16string title, std::u16string artist) : title_(std::move(title)), artist_(std::move(artist)) {}
  WinResult<std::u16string> title() override { return title_; }
  WinResult<std::u16string> artist() override { return artist_; }

 private:
  std::u16string title_, artist_;
};

template <class T>
class Done final : public AsyncOperation<T> {
 public:
  explicit Done(WinResult<T> r) : r_(std::move(r)) {}
  WinResult<T> get() override { return r_; }

 private:
  WinResult<T> r_;
};

// The handlers of one event kind with the bus subscriptions that feed them.
struct Subscriptions {
  std::mutex mutex;
  std::map<EventToken, Ref<EventHandler>> handlers;
  std::vector<Ref<EventHandler>> copy() {
    std::lock_guard lock(mutex);
    std::vector<Ref<EventHandler>> out;
    for (auto& [t, h] : handlers) out.push_back(h);
    return out;
  }
};

std::atomic<EventToken> g_next_token{1};

template <class T>
void free_weak(gpointer data) {
  delete static_cast<std::weak_ptr<T>*>(data);
}

class MprisSession final : public Session {
 public:
  MprisSession(std::shared_ptr<Bus> bus, std::string name) : bus_(std::move(bus)), name_(std::move(name)) {}
  ~MprisSession() override {
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_->connection(), subscription_);
  }

  WinResult<std::u16string> source_app_user_model_id() override { return core::utf8_to_utf16_lossy(name_); }

  WinResult<Ref<PlaybackInfo>> playback_info() override {
    auto value = bus_->player_property(name_, "PlaybackStatus");
    if (!value) return WinErr(value.error());
    WinResult<PlaybackStatus> status = OwnErr("PlaybackStatus is not a text");
    if (g_variant_is_of_type(*value, G_VARIANT_TYPE_STRING)) {
      std::string_view text = g_variant_get_string(*value, nullptr);
      status = text == "Playing" ? PlaybackStatus::Playing
               : text == "Paused" ? PlaybackStatus::Paused
                                  : PlaybackStatus::Stopped;
    }
    g_variant_unref(*value);
    return Ref<PlaybackInfo>(std::make_shared<StatusInfo>(std::move(status)));
  }

  WinResult<Ref<AsyncOperation<Ref<MediaProperties>>>> try_get_media_properties_async() override {
    auto value = bus_->player_property(name_, "Metadata");
    WinResult<Ref<MediaProperties>> result = WinErr(value ? WinError{} : value.error());
    if (value) {
      std::u16string title, artist;
      if (g_variant_is_of_type(*value, G_VARIANT_TYPE_VARDICT)) {
        const gchar* t = nullptr;
        if (g_variant_lookup(*value, "xesam:title", "&s", &t) && t) title = core::utf8_to_utf16_lossy(t);
        GVariant* artists = g_variant_lookup_value(*value, "xesam:artist", G_VARIANT_TYPE_STRING_ARRAY);
        if (artists) {
          gsize n = 0;
          const gchar** list = g_variant_get_strv(artists, &n);
          std::string joined;
          for (gsize i = 0; i < n; ++i) {
            if (!joined.empty()) joined += ", ";
            joined += list[i];
          }
          g_free(list);
          g_variant_unref(artists);
          artist = core::utf8_to_utf16_lossy(joined);
        }
      }
      g_variant_unref(*value);
      result = Ref<MediaProperties>(std::make_shared<Metadata>(std::move(title), std::move(artist)));
    }
    return Ref<AsyncOperation<Ref<MediaProperties>>>(std::make_shared<Done<Ref<MediaProperties>>>(std::move(result)));
  }

  WinResult<EventToken> add_media_properties_changed(Ref<EventHandler> h) override {
    return add(signals_->properties, std::move(h));
  }
  WinStatus remove_media_properties_changed(EventToken t) override { return remove(signals_->properties, t); }
  WinResult<EventToken> add_playback_info_changed(Ref<EventHandler> h) override {
    return add(signals_->playback, std::move(h));
  }
  WinStatus remove_playback_info_changed(EventToken t) override { return remove(signals_->playback, t); }

  const std::string& name() const { return name_; }

 private:
  WinResult<EventToken> add(Subscriptions& subs, Ref<EventHandler> h) {
    if (!h) return WinErr(0x80004003);
    if (auto s = subscribe(); !s) return WinErr(s.error());
    std::lock_guard lock(subs.mutex);
    EventToken t = g_next_token++;
    subs.handlers[t] = std::move(h);
    return t;
  }
  WinStatus remove(Subscriptions& subs, EventToken t) {
    Ref<EventHandler> gone;
    std::lock_guard lock(subs.mutex);
    if (auto it = subs.handlers.find(t); it != subs.handlers.end()) {
      gone = std::move(it->second);
      subs.handlers.erase(it);
    }
    return {};
  }

  // One PropertiesChanged subscription per session, made on the signal thread; it is matched
  // on the player's bus name, so only the name's owner's signals arrive.
  WinStatus subscribe() {
    std::lock_guard lock(subscribe_mutex_);
    if (subscription_) return {};
    subscription_ = bus_->on_loop([this] {
                           return g_dbus_connection_signal_subscribe(
                               bus_->connection(), name_.c_str(), "org.freedesktop.DBus.Properties",
                               "PropertiesChanged", kObjectPath, kPlayerInterface, G_DBUS_SIGNAL_FLAGS_NONE,
                               &MprisSession::on_signal, new std::weak_ptr<Signals>(signals_),
                               &free_weak<Signals>);
                         })
                        .value_or(0);
    if (!subscription_) return OwnErr("could not subscribe to the player's changes");
    bus_->settle();
    return {};
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        gpointer data) {
    auto signals = static_cast<std::weak_ptr<Signals>*>(data)->lock();
    if (!signals) return;
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    GVariant* changed = g_variant_get_child_value(params, 1);
    bool metadata = g_variant_lookup_value(changed, "Metadata", nullptr) != nullptr;
    bool status = false;
    if (GVariant* v = g_variant_lookup_value(changed, "PlaybackStatus", nullptr)) {
      status = true;
      g_variant_unref(v);
    }
    if (metadata) {
      if (GVariant* v = g_variant_lookup_value(changed, "Metadata", nullptr)) g_variant_unref(v);
    }
    g_variant_unref(changed);
    if (metadata) Bus::deliver(signals->properties.copy());
    if (status) Bus::deliver(signals->playback.copy());
  }

  std::shared_ptr<Bus> bus_;
  std::string name_;
  std::mutex subscribe_mutex_;
  guint subscription_ = 0;
  struct Signals {
    Subscriptions properties, playback;
  };
  // Shared with the subscription, which holds it weakly: a signal being delivered while the
  // session goes finds nothing.
  std::shared_ptr<Signals> signals_ = std::make_shared<Signals>();
};

class MprisManager final : public SessionManager {
 public:
  explicit MprisManager(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}
  ~MprisManager() override {
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_->connection(), subscription_);
  }

  WinResult<std::vector<Ref<Session>>> sessions() override {
    auto reply = bus_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                            nullptr, G_VARIANT_TYPE("(as)"));
    if (!reply) return WinErr(reply.error());
    std::vector<std::string> names;
    GVariantIter* iter = nullptr;
    g_variant_get(*reply, "(as)", &iter);
    const gchar* n = nullptr;
    while (g_variant_iter_loop(iter, "&s", &n)) {
      if (std::string_view(n).starts_with(kPrefix)) names.emplace_back(n);
    }
    g_variant_iter_free(iter);
    g_variant_unref(*reply);
    std::sort(names.begin(), names.end());
    std::vector<Ref<Session>> out;
    std::lock_guard lock(mutex_);
    std::map<std::string, std::weak_ptr<MprisSession>> alive;
    for (auto& name : names) {
      auto s = objects_[name].lock();
      if (!s) s = std::make_shared<MprisSession>(bus_, name);
      alive[name] = s;
      out.push_back(std::move(s));
    }
    objects_.swap(alive);
    return out;
  }

  WinResult<EventToken> add_current_session_changed(Ref<EventHandler> h) override { return add(std::move(h)); }
  WinResult<EventToken> add_sessions_changed(Ref<EventHandler> h) override { return add(std::move(h)); }

 private:
  WinResult<EventToken> add(Ref<EventHandler> h) {
    if (!h) return WinErr(0x80004003);
    {
      std::lock_guard lock(mutex_);
      if (!subscription_) {
        subscription_ = bus_->on_loop([this] {
                               return g_dbus_connection_signal_subscribe(
                                   bus_->connection(), "org.freedesktop.DBus", "org.freedesktop.DBus",
                                   "NameOwnerChanged", "/org/freedesktop/DBus", "org.mpris.MediaPlayer2",
                                   G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE, &MprisManager::on_owner_changed,
                                   new std::weak_ptr<Subscriptions>(handlers_), &free_weak<Subscriptions>);
                             })
                            .value_or(0);
        if (!subscription_) return OwnErr("could not subscribe to the bus's name changes");
        bus_->settle();
      }
    }
    std::lock_guard lock(handlers_->mutex);
    EventToken t = g_next_token++;
    handlers_->handlers[t] = std::move(h);
    return t;
  }

  static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                               gpointer data) {
    // The manager's two events, each registered handler once per change.
    if (auto handlers = static_cast<std::weak_ptr<Subscriptions>*>(data)->lock()) Bus::deliver(handlers->copy());
  }

  std::shared_ptr<Bus> bus_;
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<MprisSession>> objects_;
  guint subscription_ = 0;
  std::shared_ptr<Subscriptions> handlers_ = std::make_shared<Subscriptions>();
};

}  // namespace

WinResult<Ref<AsyncOperation<Ref<SessionManager>>>> request_mpris_session_manager() {
  static std::mutex mutex;
  static Ref<SessionManager> manager;
  auto bus = Bus::get();
  if (!bus) return WinErr(bus.error());
  std::lock_guard lock(mutex);
  if (!manager) manager = std::make_shared<MprisManager>(*bus);
  return Ref<AsyncOperation<Ref<SessionManager>>>(std::make_shared<Done<Ref<SessionManager>>>(manager));
}

}  // namespace vedur::os::media

#else

namespace vedur::os::media {

WinResult<Ref<AsyncOperation<Ref<SessionManager>>>> request_mpris_session_manager() {
  return OwnErr("this build has no D-Bus support");
}

}  // namespace vedur::os::media

#endif
