#include "os/shell/ipc.h"

#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "os/shell/exit_sequence.h"

namespace vedur::os::shell {

std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

struct Responder::State {
  std::string command;
  Sink sink;
  std::function<bool()> gone;
  // Who answers: the exit's rule for a call and the exit (exit_sequence.h).
  CallAnswer turn;
  std::mutex committed_mutex;
  std::optional<Answer> committed;  // while claimed

  bool answer(Answer a) {
    if (!turn.answer()) return false;
    {
      std::lock_guard lock(committed_mutex);
      committed.reset();
    }
    if (sink) sink(std::move(a));
    return true;
  }
  // The committed answer, taken (none when there is none).
  std::optional<Answer> take_committed() {
    std::lock_guard lock(committed_mutex);
    std::optional<Answer> out = std::move(committed);
    committed.reset();
    return out;
  }
};

Responder::Responder(std::string command, Sink sink, std::function<bool()> gone)
    : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
  state_->gone = std::move(gone);
}

void Responder::resolve_json(std::string json_text) {
  if (state_) state_->answer(Answer{Answer::Kind::Json, std::move(json_text), {}});
}

void Responder::resolve_bytes(Bytes bytes, std::shared_ptr<void> hold) {
  if (state_) state_->answer(Answer{Answer::Kind::Bytes, {}, std::move(bytes), std::move(hold)});
}

void Responder::reject(const nlohmann::json& value) {
  if (state_) state_->answer(Answer{Answer::Kind::Reject, dump_json(value), {}});
}

bool Responder::answered() const { return state_ && state_->turn.answered(); }

bool Responder::claim() { return !state_ || state_->turn.claim(); }

bool Responder::claimed() const { return state_ && state_->turn.claimed(); }

void Responder::commit(Answer answer) {
  if (!state_ || !state_->turn.claimed()) return;
  std::lock_guard lock(state_->committed_mutex);
  // Answered meanwhile: nothing to keep it for.
  if (state_->turn.claimed()) state_->committed = std::move(answer);
}

bool Responder::overtake(const nlohmann::json& value) {
  if (!state_) return true;
  switch (state_->turn.overtake()) {
    case CallAnswer::Overtaken::Now:
      if (state_->sink) state_->sink(Answer{Answer::Kind::Reject, dump_json(value), {}});
      return true;
    case CallAnswer::Overtaken::Answered:
      return true;
    case CallAnswer::Overtaken::Claimed:
      break;
  }
  if (auto committed = state_->take_committed()) {
    (void)state_->answer(std::move(*committed));
    return true;
  }
  return false;
}

void Responder::finish_claimed(const nlohmann::json& value) {
  if (!state_) return;
  if (auto committed = state_->take_committed()) {
    (void)state_->answer(std::move(*committed));
    return;
  }
  (void)state_->answer(Answer{Answer::Kind::Reject, dump_json(value), {}});
}

bool Responder::gone() const { return state_ && state_->gone && state_->gone(); }

Status IpcChannel::send(ChannelMessage message) const {
  auto sink = sink_.lock();
  if (!sink) return Errf("channel {} is closed", id_);
  return sink->send(id_, std::move(message));
}

std::optional<uint32_t> parse_channel_id(std::string_view text) {
  if (!text.starts_with(kChannelPrefix)) return std::nullopt;
  std::string_view id = text.substr(kChannelPrefix.size());
  if (id.starts_with('+')) id.remove_prefix(1);
  if (id.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace vedur::os::shell
