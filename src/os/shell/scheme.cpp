#include "os/shell/scheme.h"

#include <atomic>

#include <nlohmann/json.hpp>


namespace vedur::os::shell {

struct SchemeResponder::State {
  Post post;
  Deliver deliver;
  std::atomic<bool> answered{false};
};

SchemeResponder::SchemeResponder(Post post, Deliver deliver) : state_(std::make_shared<State>()) {
  state_->post = std::move(post);
  state_->deliver = std::move(deliver);
}

bool SchemeResponder::respond(SchemeResponse response) {
  if (!state_ || state_->answered.exchange(true)) return false;
  // The closure keeps the state alive until the loop has run it.
  return state_->post([state = state_, response = std::move(response)]() mutable {
    state->deliver(std::move(response));
  });
}

bool SchemeResponder::answered() const { return state_ && state_->answered.load(); }

Status LoopChannelSink::send(uint32_t channel_id, ChannelMessage message) {
  bool posted = post_([deliver = deliver_, channel_id, message = std::move(message)]() mutable {
    (void)deliver(channel_id, std::move(message));
  });
  if (!posted) return Err("the event loop has ended");
  return Ok();
}

}  // namespace vedur::os::shell
