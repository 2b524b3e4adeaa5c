#include "os/shell/ipc.h"

#include <limits>

#include <nlohmann/json.hpp>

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
  std::atomic<bool> answered{false};

  void answer(Answer a) {
    if (answered.exchange(true)) return;
    if (sink) sink(std::move(a));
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

bool Responder::answered() const { return state_ && state_->answered.load(); }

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
