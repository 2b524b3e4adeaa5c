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
//
// A call that changes something lasting (a file written, renamed or removed, a setting, a
// program started) and the application's exit, which answers the calls still running at its
// point that they did not run, race for the answer. The call settles it before it makes its
// change: claim() takes the answer for the call, atomically against the exit's overtake() (the
// exit's rule for it is CallAnswer, in exit_sequence.h).
// - The exit came first: claim() is false, the call was answered that it did not run, and it
//   makes no change.
// - The call came first: overtake() leaves the call's answer to it (whatever comes of the
//   change, its success or its failure, the call answers it); the exit waits for that answer
//   until a later point, and then answers with finish_claimed().
// Once the change is made and the answer is known, though the call has more to do before it
// answers (tidying up), commit() fixes that answer: whoever answers for the call at the exit
// gives it.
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

  // Takes the answer for the call before it makes its change. False when the call was answered
  // already (then it must make none); true when it was not, or was claimed already.
  bool claim();
  // Whether the call claimed its answer and has not answered yet.
  bool claimed() const;
  // The call, holding its claim, made its change: `answer` is its answer, given by whoever
  // answers first (the call's own answer comes later). Ignored when the call holds no claim.
  void commit(Answer answer);
  // The exit's answer to a call still running: `value` as a rejection when the call holds no
  // claim, its committed answer when it has one. False when the call claimed its answer and
  // committed none: it is left to the call.
  bool overtake(const nlohmann::json& value);
  // The exit's answer to a call it left to its call and that has not answered by the exit's
  // last point for it: its committed answer when it has one, else `value` as a rejection.
  void finish_claimed(const nlohmann::json& value);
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
