#pragma once
// The simulated media sessions: players of the simulated desktop publish sessions with a
// source application id, a playback status, a title and an artist. Changes raise the
// platform's events, each on a thread of its own, as the system does. The World's scenario
// section "media" gives the sessions at start:
//   {"sessions": [{"appId": "Spotify.exe", "status": "playing", "title": "...", "artist": "...",
//                  "playbackInfo": true}]}
// and the control socket's "media" op changes them (see apply_op). What the op may store is
// bounded: at most kMaxOpSessions sessions (an add past them is refused; the scenario may hold
// more), each text at most kMaxOpTextBytes bytes as sent, so no client makes the desktop hold,
// or every later answer list, more than that.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "os/media/media.h"

namespace vedur::os::media::sim {

// The most sessions there may be after an add of the control op, and the longest text (appId,
// title, artist) it takes, in UTF-8 bytes.
inline constexpr size_t kMaxOpSessions = 32;
inline constexpr size_t kMaxOpTextBytes = 4096;

struct SessionSpec {
  std::u16string app_id;
  PlaybackStatus status = PlaybackStatus::Stopped;
  std::u16string title;
  std::u16string artist;
  bool has_playback_info = true;
};

class MediaSessions {
 public:
  MediaSessions();
  ~MediaSessions();
  MediaSessions(const MediaSessions&) = delete;
  MediaSessions& operator=(const MediaSessions&) = delete;

  // The process's sessions; filled from the World's "media" section on first use.
  static MediaSessions& global();

  // Replaces every session (no events), forgetting registered handlers.
  void reset(std::vector<SessionSpec> sessions);
  Status load_json(const nlohmann::json& section);

  // Adds a session at the end of the manager's order; raises SessionsChanged and
  // CurrentSessionChanged. Answers the session's id.
  uint64_t add(SessionSpec spec);
  // The same, refused (nothing added) when `at_most` sessions are there already.
  Result<uint64_t> add_within(SessionSpec spec, size_t at_most);
  Status remove(uint64_t id);
  // Raises PlaybackInfoChanged.
  Status set_status(uint64_t id, PlaybackStatus status);
  // Raises MediaPropertiesChanged.
  Status set_properties(uint64_t id, std::u16string title, std::u16string artist);

  // The manager over these sessions (one object for the process).
  Ref<SessionManager> manager();

  // Handlers registered now: on the manager, and on each session (both events together).
  size_t manager_handler_count() const;
  size_t session_handler_count(uint64_t id) const;
  std::vector<uint64_t> ids() const;
  nlohmann::json describe() const;

  // Waits until every event raised so far has been delivered.
  void drain();

  // The control socket's op: {"action": "list"} | {"action": "add", "appId", "status", "title",
  // "artist"} | {"action": "remove", "session"} | {"action": "set", "session", "status"?,
  // "title"?, "artist"?}. Answers the sessions after the change (and "session" for an add).
  // An add when kMaxOpSessions are there already is refused, and changes nothing.
  Result<nlohmann::json> apply_op(const nlohmann::json& msg);
  // What is wrong with such a message in itself (its action, its fields, a text longer than
  // kMaxOpTextBytes), without looking at the sessions: the caller refuses it at once, before it
  // waits for its turn.
  static Status check_op(const nlohmann::json& msg);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

Result<PlaybackStatus> parse_status(std::string_view text);
std::string_view status_name(PlaybackStatus status);

}  // namespace vedur::os::media::sim
