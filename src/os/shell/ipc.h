#pragma once
// The IPC bridge between the page and the native side: one request per command call, answered
// exactly once (a JSON text, raw bytes or a rejection), and streaming channels that carry
// messages from the native side back to the web view that opened them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace vedur::os::shell {

using Bytes = std::vector<uint8_t>;

// A command's payload: a JSON value (normally an object of arguments) or a raw byte body.
using Payload = std::variant<nlohmann::json, Bytes>;

// Request headers by lower-case name.
using Headers = std::map<std::string, std::string>;

// The largest raw body a call may carry, in the window as over the control socket: room for
// every clip the instant replay can make, which the page sends back to be trimmed or mixed.
inline constexpr size_t kMaxRawBodyBytes = size_t{1536} << 20;

// Serialises a JSON value; texts that are not valid UTF-8 are written with replacement
// characters instead of failing.
std::string dump_json(const nlohmann::json& value);
std::string dump_json(const nlohmann::ordered_json& value);

// One answer of a request.
struct Answer {
  enum class Kind { Json, Bytes, Reject };
  Kind kind = Kind::Json;
  std::string json;  // Json: the JSON text; Reject: the JSON text of the rejection value
  Bytes bytes;       // Bytes
  // Kept by the transport for as long as it holds the answer's bytes in any form (until they
  // are handed to the page), so whoever answered can count them as still in memory.
  std::shared_ptr<void> hold = nullptr;
};

// Answers a request exactly once. Copies share the request: the first answer wins and later
// ones are dropped. Answering is always an explicit step of whoever handles the request (the
// dispatcher answers for a command that ended or was dropped without an answer); letting the
// last copy go answers nothing, so no answer is ever sent from a destructor, on whatever
// thread or during whatever unwinding that happens.
class Responder {
 public:
  using Sink = std::function<void(Answer)>;

  Responder() = default;
  // `gone` (optional) tells that the answer can no longer reach anyone (the caller's transport
  // has closed), so work done only for the answer may stop.
  Responder(std::string command, Sink sink, std::function<bool()> gone = {});

  void resolve_json(std::string json_text);
  // `hold` goes with the bytes to the transport (see Answer::hold).
  void resolve_bytes(Bytes bytes, std::shared_ptr<void> hold = nullptr);
  void reject(const nlohmann::json& value);
  bool answered() const;
  // Whether the caller has gone, as its transport tells; false when it does not tell.
  bool gone() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A message on a streaming channel.
using ChannelMessage = std::variant<nlohmann::json, Bytes>;

// The transport of the web view that sent a request: where its channels' messages go. It lives
// as long as the page's connection (a control connection, a web view's page), so what the page
// registered through it can be let go with it.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  virtual Status send(uint32_t channel_id, ChannelMessage message) = 0;
  // Holds `token` until this transport goes; its destruction lets go of what the page
  // registered (its event listeners).
  void keep_until_gone(std::shared_ptr<void> token) {
    std::lock_guard lock(kept_mutex_);
    kept_.push_back(std::move(token));
  }

 private:
  std::mutex kept_mutex_;
  std::vector<std::shared_ptr<void>> kept_;
};

// How the page names a channel in a command's arguments: "__CHANNEL__:{id}".
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// The channel id of a "__CHANNEL__:{id}" text: a decimal unsigned 32-bit number with at most
// one leading "+" and nothing else.
std::optional<uint32_t> parse_channel_id(std::string_view text);

// A streaming channel bound to the web view that opened it.
class IpcChannel {
 public:
  IpcChannel() = default;
  IpcChannel(uint32_t id, std::weak_ptr<ChannelSink> sink) : id_(id), sink_(std::move(sink)) {}

  uint32_t id() const { return id_; }
  // Fails once the web view's transport has gone.
  Status send(ChannelMessage message) const;

 private:
  uint32_t id_ = 0;
  std::weak_ptr<ChannelSink> sink_;
};

}  // namespace vedur::os::shell
