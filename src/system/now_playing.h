#pragma once
// What the user is listening to: the current session of a known music player among the
// system's media sessions, answered on demand (get_current_activity) and announced as
// "activity-changed" by a watcher that follows the sessions (start_activity_watcher).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "command/call.h"
#include "command/reply.h"
#include "core/result.h"
#include "os/media/media.h"

namespace vedur::system {

inline constexpr std::string_view kMediaLogTarget = "app_lib::system::media";

struct NowPlaying {
  std::string title;                  // never empty
  std::optional<std::string> artist;  // none: no artist, or an empty one
  std::string app;                    // the player's display name
  bool operator==(const NowPlaying&) const = default;
};

// {"kind": "music", "title", "artist" (or null), "app"}, or null for none.
nlohmann::ordered_json now_playing_json(const std::optional<NowPlaying>& now);

// The display name of the known player whose needle occurs in the id (ASCII letters compared
// without case), the first in table order; none for any other id.
std::optional<std::string_view> media_player_name(std::u16string_view source_app_id);

// The first playing session of a known player, else the first known player's session.
os::media::Ref<os::media::Session> pick_media_session(os::media::SessionManager& manager);

// One complete query: a NowPlaying, none, or the text of the call that failed.
Result<std::optional<NowPlaying>> query_now_playing();

// The session the watcher follows, with the tokens of its two registrations.
class MediaSessionWatch {
 public:
  struct Watched {
    os::media::Ref<os::media::Session> session;
    os::media::EventToken properties_token = 0;
    os::media::EventToken playback_token = 0;
  };
  bool empty() const;
  os::media::Ref<os::media::Session> session() const;

 private:
  friend void watch_media_sessions(os::media::SessionManager&, const std::shared_ptr<MediaSessionWatch>&,
                                   const std::function<void()>&);
  mutable std::mutex mutex_;
  // Held for a whole re-subscription, so that two manager events never both subscribe one
  // session (the registrations themselves are made outside mutex_).
  std::mutex moving_;
  std::optional<Watched> watched_;
};

// Moves the subscriptions to the session pick_media_session picks now. `announce` sends
// "activity-changed"; the subscribed handlers call it.
void watch_media_sessions(os::media::SessionManager& manager, const std::shared_ptr<MediaSessionWatch>& watch,
                          const std::function<void()>& announce);

// The watcher: subscribes to the manager's two events and the picked session's two events.
// Answers once it has subscribed (or failed to); an error when the manager is unavailable.
// `announce` is called on the system's threads.
Status start_media_session_watch(std::function<void()> announce, std::shared_ptr<MediaSessionWatch>* watch_out = nullptr);

// Command bodies.
Result<command::Reply> get_current_activity_command(command::Call& call);
Result<command::Reply> start_activity_watcher_command(command::Call& call);

// For tests: forgets that the watcher was started.
void reset_activity_watcher_for_tests();

}  // namespace vedur::system
