#pragma once
// Custom URI schemes of the web views ("asset://", the IPC scheme, ...). A handler is registered
// by name before the backend starts; the backend registers the scheme with its web engine as a
// secure scheme and hands it every request. The handler may answer at once or later from any
// thread: the answer is marshalled to the event loop, where the backend finishes the request.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "os/shell/ipc.h"

namespace vedur::os::shell {

// The scheme and host our own pages are served from: "{kAppScheme}://localhost/{page}".
inline constexpr const char* kAppScheme = "vedur-app";
inline constexpr const char* kAppOrigin = "vedur-app://localhost";


struct SchemeRequest {
  std::string method;  // "GET", "POST", ...
  std::string uri;     // the whole request URI, scheme included
  Headers headers;     // by lower-case name
  Bytes body;
  // The URL of the frame that made the request (empty when the engine does not tell) and the
  // label of the window whose web view made it.
  std::string frame_url;
  std::string window_label;
};

struct SchemeResponse {
  int status = 200;
  // In the order they are to be sent; names as given.
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
  // Kept for as long as the body is held for the page (see Answer::hold).
  std::shared_ptr<void> hold = nullptr;
};

// Answers one scheme request exactly once, from any thread. Copies share the request: the first
// answer wins, later ones are dropped. The answer is delivered on the event-loop thread; when
// the loop has ended it is dropped. Letting every copy go without answering answers nothing
// (the backend then finishes the request with an error of its own when it can).
class SchemeResponder {
 public:
  // `post` runs a closure on the event-loop thread (false once the loop has ended);
  // `deliver` finishes the request there.
  using Post = std::function<bool(std::function<void()>)>;
  using Deliver = std::function<void(SchemeResponse)>;

  SchemeResponder() = default;
  SchemeResponder(Post post, Deliver deliver);

  // False when the request was already answered or the loop has ended.
  bool respond(SchemeResponse response);
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Runs on the event-loop thread for every request of its scheme.
using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

// A scheme name as URIs spell it and as it is registered: a lower-case letter, then lower-case
// letters, digits, '+', '-' or '.'. Backends refuse to start with any other.
Status check_scheme_name(std::string_view scheme);

struct SchemeRegistration {
  std::string scheme;  // lower case, without "://"
  SchemeHandler handler;
};

// The way to one backend's event loop for answers that may come after the backend has gone:
// posts go through to `post` until close(), and fail after it. A backend makes one, hands
// post_through(gate) to its responders and channel sinks, and closes it before it is destroyed.
class LoopGate {
 public:
  explicit LoopGate(std::function<bool(std::function<void()>)> post) : post_(std::move(post)) {}
  bool post(std::function<void()> fn);
  void close();

 private:
  std::mutex mutex_;
  std::function<bool(std::function<void()>)> post_;
};

std::function<bool(std::function<void()>)> post_through(std::shared_ptr<LoopGate> gate);

// A ChannelSink whose sends may come from any thread: each message is posted to the event loop
// and handed there, in the order sent, to `deliver`. send fails once the loop has ended.
class LoopChannelSink final : public ChannelSink {
 public:
  using Deliver = std::function<Status(uint32_t channel_id, ChannelMessage message)>;
  LoopChannelSink(SchemeResponder::Post post, Deliver deliver)
      : post_(std::move(post)), deliver_(std::move(deliver)) {}
  Status send(uint32_t channel_id, ChannelMessage message) override;

 private:
  SchemeResponder::Post post_;
  Deliver deliver_;
};

}  // namespace vedur::os::shell
