#include "system/now_playing.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "core/thread.h"
#include "os/com/com.h"

namespace vedur::system {

namespace {

using os::media::EventHandler;
using os::media::PlaybackStatus;
using os::media::Ref;
using os::media::Session;
using os::media::SessionManager;

struct Player {
  std::string_view needle;
  std::string_view name;
};

constexpr std::array<Player, 5> kPlayers{{
    {"spotify", "Spotify"},
    {"applemusic", "Apple Music"},
    {"itunes", "iTunes"},
    {"tidal", "Tidal"},
    {"foobar2000", "foobar2000"},
}};

std::atomic<bool> g_watcher_started{false};

// The text a failed system call leaves: its message, else its code.
std::string error_text(const core::WinError& e) { return e.message.empty() ? e.text() : e.message; }

void enter_multithreaded_apartment() {
  (void)os::com::co_initialize_ex(nullptr, os::com::Concurrency::Multithreaded);
}

// A handler body: sends the announcement and always reports success.
class AnnounceHandler final : public EventHandler {
 public:
  explicit AnnounceHandler(std::function<void()> body) : body_(std::move(body)) {}
  uint32_t invoke() override {
    try {
      body_();
    } catch (...) {
      // A handler never lets a failure reach the system.
    }
    return 0;
  }

 private:
  std::function<void()> body_;
};

Ref<EventHandler> handler(std::function<void()> body) { return std::make_shared<AnnounceHandler>(std::move(body)); }

// Where the active subscription ends when the program stops.
struct WatcherThread {
  std::mutex mutex;
  std::condition_variable stop;
};

}  // namespace

nlohmann::ordered_json now_playing_json(const std::optional<NowPlaying>& now) {
  if (!now) return nullptr;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["kind"] = "music";
  j["title"] = now->title;
  j["artist"] = now->artist ? nlohmann::ordered_json(*now->artist) : nlohmann::ordered_json(nullptr);
  j["app"] = now->app;
  return j;
}

std::optional<std::string_view> media_player_name(std::u16string_view source_app_id) {
  std::u16string lowered(source_app_id);
  for (char16_t& c : lowered) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  for (const Player& p : kPlayers) {
    std::u16string needle(p.needle.begin(), p.needle.end());
    if (lowered.find(needle) != std::u16string::npos) return p.name;
  }
  return std::nullopt;
}

Ref<Session> pick_media_session(SessionManager& manager) {
  auto sessions = manager.sessions();
  if (!sessions) return nullptr;
  Ref<Session> fallback;
  for (const Ref<Session>& session : *sessions) {
    if (!session) continue;
    auto id = session->source_app_user_model_id();
    if (!id || !media_player_name(*id)) continue;
    bool playing = false;
    if (auto info = session->playback_info(); info && *info) {
      if (auto status = (*info)->playback_status()) playing = *status == PlaybackStatus::Playing;
    }
    if (playing) return session;
    if (!fallback) fallback = session;
  }
  return fallback;
}

Result<std::optional<NowPlaying>> query_now_playing() {
  enter_multithreaded_apartment();
  auto request = os::media::request_session_manager();
  if (!request) return Err(error_text(request.error()));
  auto manager = (*request)->get();
  if (!manager) return Err(error_text(manager.error()));
  if (!*manager) return Err("the session manager is unavailable");

  Ref<Session> session = pick_media_session(**manager);
  if (!session) return std::optional<NowPlaying>();

  auto id = session->source_app_user_model_id();
  if (!id) return Err(error_text(id.error()));
  auto player = media_player_name(*id);
  if (!player) return std::optional<NowPlaying>();

  auto info = session->playback_info();
  if (!info) return Err(error_text(info.error()));
  if (!*info) return Err("the session has no playback information");
  auto status = (*info)->playback_status();
  if (!status) return Err(error_text(status.error()));
  if (*status != PlaybackStatus::Playing) return std::optional<NowPlaying>();

  auto op = session->try_get_media_properties_async();
  if (!op) return Err(error_text(op.error()));
  auto properties = (*op)->get();
  if (!properties) return Err(error_text(properties.error()));
  if (!*properties) return Err("the session has no media properties");
  auto title = (*properties)->title();
  if (!title) return Err(error_text(title.error()));
  if (title->empty()) return std::optional<NowPlaying>();

  NowPlaying now;
  now.title = core::utf16_to_utf8_lossy(*title);
  if (auto artist = (*properties)->artist(); artist && !artist->empty()) {
    now.artist = core::utf16_to_utf8_lossy(*artist);
  }
  now.app = std::string(*player);
  return std::optional<NowPlaying>(std::move(now));
}

bool MediaSessionWatch::empty() const {
  std::lock_guard lock(mutex_);
  return !watched_.has_value();
}

Ref<Session> MediaSessionWatch::session() const {
  std::lock_guard lock(mutex_);
  return watched_ ? watched_->session : nullptr;
}

void watch_media_sessions(SessionManager& manager, const std::shared_ptr<MediaSessionWatch>& watch,
                          const std::function<void()>& announce) {
  std::lock_guard moving(watch->moving_);
  Ref<Session> picked = pick_media_session(manager);

  std::optional<MediaSessionWatch::Watched> old;
  {
    std::lock_guard lock(watch->mutex_);
    if (!watch->watched_ && !picked) return;
    if (watch->watched_ && watch->watched_->session == picked) return;
    old = std::move(watch->watched_);
    watch->watched_.reset();
  }
  if (old) {
    (void)old->session->remove_media_properties_changed(old->properties_token);
    (void)old->session->remove_playback_info_changed(old->playback_token);
    old.reset();
  }
  if (!picked) return;

  auto properties = picked->add_media_properties_changed(handler(announce));
  if (!properties) {
    LOG_WARN(kMediaLogTarget, "[media] MediaPropertiesChanged subscribe failed: {}", error_text(properties.error()));
    return;
  }
  auto playback = picked->add_playback_info_changed(handler(announce));
  if (!playback) {
    LOG_WARN(kMediaLogTarget, "[media] PlaybackInfoChanged subscribe failed: {}", error_text(playback.error()));
    (void)picked->remove_media_properties_changed(*properties);
    return;
  }
  std::lock_guard lock(watch->mutex_);
  watch->watched_ = MediaSessionWatch::Watched{std::move(picked), *properties, *playback};
}

Status start_media_session_watch(std::function<void()> announce, std::shared_ptr<MediaSessionWatch>* watch_out) {
  enter_multithreaded_apartment();
  auto request = os::media::request_session_manager();
  core::WinResult<Ref<SessionManager>> manager =
      request ? (*request)->get() : core::WinResult<Ref<SessionManager>>(core::WinErr(request.error()));
  if (manager && !*manager) manager = core::OwnErr("no session manager");
  if (!manager) {
    std::string text = error_text(manager.error());
    LOG_WARN(kMediaLogTarget, "[media] session manager unavailable: {}", text);
    return Err(std::move(text));
  }

  auto watch = std::make_shared<MediaSessionWatch>();
  if (watch_out) *watch_out = watch;
  watch_media_sessions(**manager, watch, announce);

  // The manager handlers hold the manager weakly: the manager keeps its handlers, and a
  // handler that kept the manager would keep both alive for ever.
  std::weak_ptr<SessionManager> weak_manager = *manager;
  auto on_session_changed = [weak_manager, watch, announce] {
    if (auto m = weak_manager.lock()) watch_media_sessions(*m, watch, announce);
    announce();
  };
  if (auto r = (*manager)->add_current_session_changed(handler(on_session_changed)); !r) {
    LOG_WARN(kMediaLogTarget, "[media] failed to subscribe CurrentSessionChanged: {}", error_text(r.error()));
  }
  if (auto r = (*manager)->add_sessions_changed(handler(on_session_changed)); !r) {
    LOG_WARN(kMediaLogTarget, "[media] failed to subscribe SessionsChanged: {}", error_text(r.error()));
  }
  return {};
}

Result<command::Reply> get_current_activity_command(command::Call&) {
  auto done = core::run_caught([] { return query_now_playing(); });
  if (!done) return Err(done.error());
  if (!*done) return Err(done->error());
  return command::Reply::record(now_playing_json(**done));
}

Result<command::Reply> start_activity_watcher_command(command::Call& call) {
  if (g_watcher_started.exchange(true)) return command::Reply::null();
  os::shell::AppHandle app = call.app();
  auto announce = [app] { (void)app.emit("activity-changed", nullptr); };
  auto parked = std::make_shared<WatcherThread>();
  core::ThreadOptions options;
  options.stop = core::make_stop_flag();
  core::StopFlag stop = options.stop;
  auto thread = core::Thread::spawn(
      "media-watch",
      [announce, parked, stop] {
        if (!start_media_session_watch(announce)) {
          // Unavailable now: a later start_activity_watcher tries again.
          g_watcher_started.store(false);
          return;
        }
        // The subscriptions do the work from here on; the thread waits for the program's end.
        std::unique_lock lock(parked->mutex);
        while (!core::stop_requested(stop)) {
          parked->stop.wait_for(lock, std::chrono::milliseconds(250));
        }
      },
      std::move(options));
  if (!thread) {
    g_watcher_started.store(false);
    return Errf("failed to start the media session watcher: {}", thread.error());
  }
  thread->detach();
  return command::Reply::null();
}

void reset_activity_watcher_for_tests() { g_watcher_started.store(false); }

}  // namespace vedur::system
