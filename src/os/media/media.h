#pragma once
// The system's media transport controls: the session manager, the media sessions that players
// publish (their source application id, playback status, title and artist) and the events they
// raise. Two backends: the simulated sessions of the World (sim::MediaSessions) and, on a Linux
// desktop, the MPRIS players on the session bus. Handlers run on threads of the backend's
// choice, possibly at the same time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/winerr.h"

namespace vedur::os::media {

using core::WinError;
using core::WinResult;
using core::WinStatus;
using core::WinErr;
using core::OwnErr;

template <class T>
using Ref = std::shared_ptr<T>;

using EventToken = int64_t;

// The playback status numbering of the platform.
enum class PlaybackStatus : int32_t {
  Closed = 0,
  Opened = 1,
  Changing = 2,
  Stopped = 3,
  Playing = 4,
  Paused = 5,
};

// A delegate registered on an event; answers a status that the raiser ignores.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual uint32_t invoke() = 0;
};

// An asynchronous operation; get() waits for its completion and answers its result.
template <class T>
class AsyncOperation {
 public:
  virtual ~AsyncOperation() = default;
  virtual WinResult<T> get() = 0;
};

class PlaybackInfo {
 public:
  virtual ~PlaybackInfo() = default;
  virtual WinResult<PlaybackStatus> playback_status() = 0;
};

class MediaProperties {
 public:
  virtual ~MediaProperties() = default;
  virtual WinResult<std::u16string> title() = 0;
  virtual WinResult<std::u16string> artist() = 0;
};

class Session {
 public:
  virtual ~Session() = default;
  virtual WinResult<std::u16string> source_app_user_model_id() = 0;
  // Null (with success) when the session has no playback information.
  virtual WinResult<Ref<PlaybackInfo>> playback_info() = 0;
  virtual WinResult<Ref<AsyncOperation<Ref<MediaProperties>>>> try_get_media_properties_async() = 0;
  virtual WinResult<EventToken> add_media_properties_changed(Ref<EventHandler> handler) = 0;
  virtual WinStatus remove_media_properties_changed(EventToken token) = 0;
  virtual WinResult<EventToken> add_playback_info_changed(Ref<EventHandler> handler) = 0;
  virtual WinStatus remove_playback_info_changed(EventToken token) = 0;
};

class SessionManager {
 public:
  virtual ~SessionManager() = default;
  // The sessions in the manager's order. One session is the same object for as long as it
  // exists, so two answers can be compared by identity.
  virtual WinResult<std::vector<Ref<Session>>> sessions() = 0;
  virtual WinResult<EventToken> add_current_session_changed(Ref<EventHandler> handler) = 0;
  virtual WinResult<EventToken> add_sessions_changed(Ref<EventHandler> handler) = 0;
};

enum class Backend { Simulated, Mpris };

// The backend the next request_session_manager uses. The program picks it at start; the
// simulated one is the default.
void set_backend(Backend backend);
Backend backend();
// "sim" or "mpris"; an error for any other text.
Result<Backend> parse_backend(std::string_view text);

// Requests the session manager of the current backend.
WinResult<Ref<AsyncOperation<Ref<SessionManager>>>> request_session_manager();

// The MPRIS backend's manager (fails where the program was built without D-Bus support or no
// session bus answers).
WinResult<Ref<AsyncOperation<Ref<SessionManager>>>> request_mpris_session_manager();

}  // namespace vedur::os::media
