#include "os/media/simulated.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "core/text.h"
#include "os/sim/fault_plan.h"
#include "os/sim/world.h"

namespace vedur::os::media::sim {

namespace {

// The platform's code for an object whose session has gone.
constexpr uint32_t kObjectClosed = 0x80000013;

using HandlerList = std::vector<std::pair<EventToken, Ref<EventHandler>>>;

// A planned failure of a named call, as the call reports it.
std::optional<WinError> planned_failure(std::string_view call, bool* empty = nullptr) {
  auto p = os::sim::planned(call);
  if (empty) *empty = p.empty;
  if (p.fail) return p.error();
  return std::nullopt;
}

struct SessionState {
  SessionSpec spec;
  HandlerList properties_handlers;
  HandlerList playback_handlers;
};

}  // namespace

struct MediaSessions::State : std::enable_shared_from_this<MediaSessions::State> {
  mutable std::mutex mutex;
  std::map<uint64_t, SessionState> sessions;  // by id; the order is the id order
  uint64_t next_id = 1;
  EventToken next_token = 1;
  HandlerList current_changed;
  HandlerList sessions_changed;
  std::map<uint64_t, std::weak_ptr<Session>> objects;  // one object per live session
  Ref<SessionManager> manager;

  // Event delivery: one thread per raised event, joined by drain() and at the end.
  std::mutex threads_mutex;
  std::condition_variable threads_done;
  struct Delivery {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Delivery> threads;
  size_t running = 0;

  void raise(std::vector<Ref<EventHandler>> handlers) {
    if (handlers.empty()) return;
    std::vector<Delivery> finished;
    std::lock_guard lock(threads_mutex);
    // Threads whose delivery has ended are joined as new ones start.
    auto ended = std::stable_partition(threads.begin(), threads.end(),
                                       [](const Delivery& d) { return !d.done->load(); });
    for (auto it = ended; it != threads.end(); ++it) it->thread.join();
    threads.erase(ended, threads.end());
    ++running;
    auto self = shared_from_this();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads.push_back({std::thread([self, done, handlers = std::move(handlers)] {
                         for (const auto& h : handlers) (void)h->invoke();
                         std::lock_guard l(self->threads_mutex);
                         --self->running;
                         done->store(true);
                         self->threads_done.notify_all();
                       }),
                       done});
  }

  void drain() {
    std::vector<Delivery> joinable;
    {
      std::unique_lock lock(threads_mutex);
      threads_done.wait(lock, [&] { return running == 0; });
      joinable.swap(threads);
    }
    for (auto& d : joinable) {
      if (d.thread.get_id() == std::this_thread::get_id()) {
        d.thread.detach();
      } else {
        d.thread.join();
      }
    }
  }

  static std::vector<Ref<EventHandler>> handlers_of(const HandlerList& list) {
    std::vector<Ref<EventHandler>> out;
    for (const auto& [t, h] : list) out.push_back(h);
    return out;
  }
};

namespace {

using State = MediaSessions::State;

// The handler of that token, now out of the list (null when there is none); the caller lets
// go of it after its lock.
Ref<EventHandler> remove_token(HandlerList& list, EventToken token) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.first == token; });
  if (it == list.end()) return nullptr;
  Ref<EventHandler> h = std::move(it->second);
  list.erase(it);
  return h;
}

class SimPlaybackInfo final : public PlaybackInfo {
 public:
  explicit SimPlaybackInfo(PlaybackStatus status) : status_(status) {}
  WinResult<PlaybackStatus> playback_status() override {
    if (auto e = planned_failure("MediaPlaybackInfo::get_PlaybackStatus")) return WinErr(*e);
    return status_;
  }

 private:
  PlaybackStatus status_;
};

class SimProperties final : public MediaProperties {
 public:
  SimProperties(std::u16string title, std::u16string artist)
      : title_(std::move(title)), artist_(std::move(artist)) {}
  WinResult<std::u16string> title() override {
    bool empty = false;
    if (auto e = planned_failure("MediaProperties::get_Title", &empty)) return WinErr(*e);
    if (empty) return std::u16string();
    return title_;
  }
  WinResult<std::u16string> artist() override {
    bool empty = false;
    if (auto e = planned_failure("MediaProperties::get_Artist", &empty)) return WinErr(*e);
    if (empty) return std::u16string();
    return artist_;
  }

 private:
  std::u16string title_;
  std::u16string artist_;
};

template <class T>
class Completed final : public AsyncOperation<T> {
 public:
  explicit Completed(WinResult<T> result) : result_(std::move(result)) {}
  WinResult<T> get() override { return result_; }

 private:
  WinResult<T> result_;
};

class SimSession final : public Session {
 public:
  SimSession(std::shared_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}

  WinResult<std::u16string> source_app_user_model_id() override {
    if (auto e = planned_failure("MediaSession::get_SourceAppUserModelId")) return WinErr(*e);
    std::lock_guard lock(state_->mutex);
    auto* s = find();
    if (!s) return WinErr(kObjectClosed);
    return s->spec.app_id;
  }

  WinResult<Ref<PlaybackInfo>> playback_info() override {
    bool empty = false;
    if (auto e = planned_failure("MediaSession::GetPlaybackInfo", &empty)) return WinErr(*e);
    if (empty) return Ref<PlaybackInfo>();
    std::lock_guard lock(state_->mutex);
    auto* s = find();
    if (!s) return WinErr(kObjectClosed);
    if (!s->spec.has_playback_info) return Ref<PlaybackInfo>();
    return Ref<PlaybackInfo>(std::make_shared<SimPlaybackInfo>(s->spec.status));
  }

  WinResult<Ref<AsyncOperation<Ref<MediaProperties>>>> try_get_media_properties_async() override {
    if (auto e = planned_failure("MediaSession::TryGetMediaPropertiesAsync")) return WinErr(*e);
    WinResult<Ref<MediaProperties>> result = WinErr(kObjectClosed);
    {
      std::lock_guard lock(state_->mutex);
      if (auto* s = find()) {
        result = Ref<MediaProperties>(std::make_shared<SimProperties>(s->spec.title, s->spec.artist));
      }
    }
    if (result) {
      if (auto e = planned_failure("MediaSession::TryGetMediaPropertiesAsync.Completed")) result = WinErr(*e);
    }
    return Ref<AsyncOperation<Ref<MediaProperties>>>(
        std::make_shared<Completed<Ref<MediaProperties>>>(std::move(result)));
  }

  WinResult<EventToken> add_media_properties_changed(Ref<EventHandler> handler) override {
    return add(&SessionState::properties_handlers, std::move(handler), "MediaSession::add_MediaPropertiesChanged");
  }
  WinStatus remove_media_properties_changed(EventToken token) override {
    return remove(&SessionState::properties_handlers, token);
  }
  WinResult<EventToken> add_playback_info_changed(Ref<EventHandler> handler) override {
    return add(&SessionState::playback_handlers, std::move(handler), "MediaSession::add_PlaybackInfoChanged");
  }
  WinStatus remove_playback_info_changed(EventToken token) override {
    return remove(&SessionState::playback_handlers, token);
  }

 private:
  SessionState* find() {
    auto it = state_->sessions.find(id_);
    return it == state_->sessions.end() ? nullptr : &it->second;
  }
  WinResult<EventToken> add(HandlerList SessionState::*list, Ref<EventHandler> handler, std::string_view call) {
    if (auto e = planned_failure(call)) return WinErr(*e);
    if (!handler) return WinErr(0x80004003);  // E_POINTER
    std::lock_guard lock(state_->mutex);
    auto* s = find();
    if (!s) return WinErr(kObjectClosed);
    EventToken t = state_->next_token++;
    (s->*list).emplace_back(t, std::move(handler));
    return t;
  }
  WinStatus remove(HandlerList SessionState::*list, EventToken token) {
    Ref<EventHandler> released;
    std::lock_guard lock(state_->mutex);
    auto* s = find();
    if (!s) return WinErr(kObjectClosed);
    released = remove_token(s->*list, token);
    return {};
  }

  std::shared_ptr<State> state_;
  uint64_t id_;
};

class SimManager final : public SessionManager {
 public:
  explicit SimManager(std::weak_ptr<State> state) : state_(std::move(state)) {}

  WinResult<std::vector<Ref<Session>>> sessions() override {
    bool empty = false;
    if (auto e = planned_failure("MediaSessionManager::GetSessions", &empty)) return WinErr(*e);
    std::vector<Ref<Session>> out;
    if (empty) return out;
    auto state = state_.lock();
    if (!state) return out;
    std::lock_guard lock(state->mutex);
    for (auto& [id, s] : state->sessions) {
      auto& weak = state->objects[id];
      Ref<Session> obj = weak.lock();
      if (!obj) {
        obj = std::make_shared<SimSession>(state, id);
        weak = obj;
      }
      out.push_back(std::move(obj));
    }
    return out;
  }
  WinResult<EventToken> add_current_session_changed(Ref<EventHandler> handler) override {
    return add(&State::current_changed, std::move(handler), "MediaSessionManager::add_CurrentSessionChanged");
  }
  WinResult<EventToken> add_sessions_changed(Ref<EventHandler> handler) override {
    return add(&State::sessions_changed, std::move(handler), "MediaSessionManager::add_SessionsChanged");
  }

 private:
  WinResult<EventToken> add(HandlerList State::*list, Ref<EventHandler> handler, std::string_view call) {
    if (auto e = planned_failure(call)) return WinErr(*e);
    if (!handler) return WinErr(0x80004003);
    auto state = state_.lock();
    if (!state) return WinErr(kObjectClosed);
    std::lock_guard lock(state->mutex);
    EventToken t = state->next_token++;
    (state.get()->*list).emplace_back(t, std::move(handler));
    return t;
  }

  std::weak_ptr<State> state_;
};

std::u16string u16(const nlohmann::json& v) { return core::utf8_to_utf16_lossy(v.get<std::string>()); }

// The text of `key` in `v`, when it is one of at most `max_bytes` bytes.
Result<std::u16string> text_of(const nlohmann::json& v, std::string_view key, std::string_view what, size_t max_bytes) {
  if (!v.is_string()) return Errf("{}\"{}\" must be a text", what, key);
  if (v.get_ref<const std::string&>().size() > max_bytes) {
    return Errf("media session \"{}\" is longer than {} bytes", key, max_bytes);
  }
  return u16(v);
}

// A session as the scenario or an add describes it; its texts at most `max_text` bytes each.
// An add's message describes it beside the op's own members (`op_message`), which are passed over.
Result<SessionSpec> spec_from_json(const nlohmann::json& j, size_t max_text = SIZE_MAX, bool op_message = false) {
  if (!j.is_object()) return Err("a media session must be an object");
  SessionSpec spec;
  for (const auto& [key, value] : j.items()) {
    if (op_message && (key == "op" || key == "id" || key == "session" || key == "action")) continue;
    if (key == "appId" || key == "title" || key == "artist") {
      auto text = text_of(value, key, "media session ", max_text);
      if (!text) return Err(text.error());
      (key == "appId" ? spec.app_id : key == "title" ? spec.title : spec.artist) = std::move(*text);
    } else if (key == "status") {
      if (!value.is_string()) return Err("media session \"status\" must be a text");
      auto st = parse_status(value.get<std::string>());
      if (!st) return Err(st.error());
      spec.status = *st;
    } else if (key == "playbackInfo") {
      if (!value.is_boolean()) return Err("media session \"playbackInfo\" must be true or false");
      spec.has_playback_info = value.get<bool>();
    } else {
      return Errf("unknown media session field \"{}\"", core::echo_start(key));
    }
  }
  return spec;
}

Result<uint64_t> id_field(const nlohmann::json& msg) {
  auto it = msg.find("session");
  if (it == msg.end() || !it->is_number_integer() || it->get<int64_t>() < 0) {
    return Err("\"session\" must be a session id");
  }
  return it->get<uint64_t>();
}

// A control op's message, checked whole.
struct MediaOp {
  enum class Action { List, Add, Remove, Set } action = Action::List;
  SessionSpec spec;  // an add's session
  uint64_t session = 0;  // remove, set
  std::optional<PlaybackStatus> status;  // set
  std::optional<std::u16string> title, artist;  // set
};

Result<MediaOp> media_op_of(const nlohmann::json& msg) {
  auto action = msg.find("action");
  if (action == msg.end() || !action->is_string()) return Err("\"action\" must be list, add, remove or set");
  const std::string& a = action->get_ref<const std::string&>();
  MediaOp op;
  if (a == "list") return op;
  if (a == "add") {
    op.action = MediaOp::Action::Add;
    auto spec = spec_from_json(msg, kMaxOpTextBytes, true);
    if (!spec) return Err(spec.error());
    op.spec = std::move(*spec);
    return op;
  }
  if (a != "remove" && a != "set") return Errf("unknown media action \"{}\"", core::echo_start(a));
  auto id = id_field(msg);
  if (!id) return Err(id.error());
  op.session = *id;
  if (a == "remove") {
    op.action = MediaOp::Action::Remove;
    return op;
  }
  op.action = MediaOp::Action::Set;
  if (auto st = msg.find("status"); st != msg.end()) {
    if (!st->is_string()) return Err("\"status\" must be a text");
    auto status = parse_status(st->get<std::string>());
    if (!status) return Err(status.error());
    op.status = *status;
  }
  for (auto [key, field] : {std::pair{"title", &op.title}, std::pair{"artist", &op.artist}}) {
    if (auto v = msg.find(key); v != msg.end()) {
      auto text = text_of(*v, key, "", kMaxOpTextBytes);
      if (!text) return Err(text.error());
      *field = std::move(*text);
    }
  }
  return op;
}

}  // namespace

constexpr std::pair<std::string_view, PlaybackStatus> kStatusNames[] = {
    {"closed", PlaybackStatus::Closed},   {"opened", PlaybackStatus::Opened},
    {"changing", PlaybackStatus::Changing}, {"stopped", PlaybackStatus::Stopped},
    {"playing", PlaybackStatus::Playing}, {"paused", PlaybackStatus::Paused},
};

Result<PlaybackStatus> parse_status(std::string_view text) {
  for (const auto& [name, status] : kStatusNames) {
    if (name == text) return status;
  }
  return Errf("unknown playback status \"{}\"", core::echo_start(text));
}

std::string_view status_name(PlaybackStatus status) {
  for (const auto& [name, s] : kStatusNames) {
    if (s == status) return name;
  }
  return "unknown";
}

MediaSessions::MediaSessions() : state_(std::make_shared<State>()) {}

MediaSessions::~MediaSessions() { state_->drain(); }

MediaSessions& MediaSessions::global() {
  static MediaSessions* sessions = [] {
    auto* s = new MediaSessions();
    if (auto section = os::sim::World::global().section("media"); !section.is_null()) {
      (void)s->load_json(section);
    }
    return s;
  }();
  return *sessions;
}

void MediaSessions::reset(std::vector<SessionSpec> sessions) {
  std::lock_guard lock(state_->mutex);
  state_->sessions.clear();
  state_->objects.clear();
  state_->current_changed.clear();
  state_->sessions_changed.clear();
  for (auto& spec : sessions) state_->sessions[state_->next_id++] = SessionState{std::move(spec), {}, {}};
}

Status MediaSessions::load_json(const nlohmann::json& section) {
  if (!section.is_object()) return Err("the \"media\" section must be an object");
  std::vector<SessionSpec> specs;
  for (const auto& [key, value] : section.items()) {
    if (key != "sessions") return Errf("unknown field \"{}\" in the \"media\" section", core::echo_start(key));
    if (!value.is_array()) return Err("\"sessions\" must be an array");
    for (const auto& s : value) {
      auto spec = spec_from_json(s);
      if (!spec) return Err(spec.error());
      specs.push_back(std::move(*spec));
    }
  }
  reset(std::move(specs));
  return {};
}

uint64_t MediaSessions::add(SessionSpec spec) { return *add_within(std::move(spec), SIZE_MAX); }

Result<uint64_t> MediaSessions::add_within(SessionSpec spec, size_t at_most) {
  uint64_t id;
  std::vector<Ref<EventHandler>> sessions_changed, current_changed;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->sessions.size() >= at_most) {
      return Errf("there are {} media sessions already (at most {}); remove one first", state_->sessions.size(),
                  at_most);
    }
    id = state_->next_id++;
    state_->sessions[id] = SessionState{std::move(spec), {}, {}};
    sessions_changed = State::handlers_of(state_->sessions_changed);
    current_changed = State::handlers_of(state_->current_changed);
  }
  state_->raise(std::move(sessions_changed));
  state_->raise(std::move(current_changed));
  return id;
}

Status MediaSessions::remove(uint64_t id) {
  std::vector<Ref<EventHandler>> sessions_changed, current_changed;
  SessionState gone;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->sessions.find(id);
    if (it == state_->sessions.end()) return Errf("no media session {}", id);
    gone = std::move(it->second);
    state_->sessions.erase(it);
    state_->objects.erase(id);
    sessions_changed = State::handlers_of(state_->sessions_changed);
    current_changed = State::handlers_of(state_->current_changed);
  }
  state_->raise(std::move(sessions_changed));
  state_->raise(std::move(current_changed));
  return {};
}

Status MediaSessions::set_status(uint64_t id, PlaybackStatus status) {
  std::vector<Ref<EventHandler>> handlers;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->sessions.find(id);
    if (it == state_->sessions.end()) return Errf("no media session {}", id);
    it->second.spec.status = status;
    handlers = State::handlers_of(it->second.playback_handlers);
  }
  state_->raise(std::move(handlers));
  return {};
}

Status MediaSessions::set_properties(uint64_t id, std::u16string title, std::u16string artist) {
  std::vector<Ref<EventHandler>> handlers;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->sessions.find(id);
    if (it == state_->sessions.end()) return Errf("no media session {}", id);
    it->second.spec.title = std::move(title);
    it->second.spec.artist = std::move(artist);
    handlers = State::handlers_of(it->second.properties_handlers);
  }
  state_->raise(std::move(handlers));
  return {};
}

Ref<SessionManager> MediaSessions::manager() {
  std::lock_guard lock(state_->mutex);
  if (!state_->manager) state_->manager = std::make_shared<SimManager>(state_);
  return state_->manager;
}

size_t MediaSessions::manager_handler_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->current_changed.size() + state_->sessions_changed.size();
}

size_t MediaSessions::session_handler_count(uint64_t id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->sessions.find(id);
  if (it == state_->sessions.end()) return 0;
  return it->second.properties_handlers.size() + it->second.playback_handlers.size();
}

std::vector<uint64_t> MediaSessions::ids() const {
  std::lock_guard lock(state_->mutex);
  std::vector<uint64_t> out;
  for (const auto& [id, s] : state_->sessions) out.push_back(id);
  return out;
}

nlohmann::json MediaSessions::describe() const {
  std::lock_guard lock(state_->mutex);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [id, s] : state_->sessions) {
    list.push_back({{"session", id},
                    {"appId", core::utf16_to_utf8_lossy(s.spec.app_id)},
                    {"status", status_name(s.spec.status)},
                    {"title", core::utf16_to_utf8_lossy(s.spec.title)},
                    {"artist", core::utf16_to_utf8_lossy(s.spec.artist)},
                    {"handlers", s.properties_handlers.size() + s.playback_handlers.size()}});
  }
  return list;
}

void MediaSessions::drain() { state_->drain(); }

Status MediaSessions::check_op(const nlohmann::json& msg) {
  auto op = media_op_of(msg);
  if (!op) return Err(op.error());
  return Ok();
}

Result<nlohmann::json> MediaSessions::apply_op(const nlohmann::json& msg) {
  auto op = media_op_of(msg);
  if (!op) return Err(op.error());
  nlohmann::json answer = nlohmann::json::object();
  switch (op->action) {
    case MediaOp::Action::List:
      break;
    case MediaOp::Action::Add: {
      auto id = add_within(std::move(op->spec), kMaxOpSessions);
      if (!id) return Err(id.error());
      answer["session"] = *id;
      break;
    }
    case MediaOp::Action::Remove:
      if (auto r = remove(op->session); !r) return Err(r.error());
      break;
    case MediaOp::Action::Set:
      if (op->status) {
        if (auto r = set_status(op->session, *op->status); !r) return Err(r.error());
      }
      if (op->title || op->artist) {
        std::u16string title, artist;
        {
          std::lock_guard lock(state_->mutex);
          auto it = state_->sessions.find(op->session);
          if (it == state_->sessions.end()) return Errf("no media session {}", op->session);
          title = op->title ? std::move(*op->title) : it->second.spec.title;
          artist = op->artist ? std::move(*op->artist) : it->second.spec.artist;
        }
        if (auto r = set_properties(op->session, std::move(title), std::move(artist)); !r) return Err(r.error());
      }
      break;
  }
  answer["sessions"] = describe();
  return answer;
}

}  // namespace vedur::os::media::sim
