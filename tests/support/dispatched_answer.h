#pragma once
// A command call through the real dispatcher, as a page's would go, with its answer handed to
// the test: the caller then holds the only copy of it (and so of what it keeps alive).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "os/shell/app.h"
#include "shell/dispatch.h"

namespace vedur::test {

// Dispatches `request` (its responder is set here) and waits, a minute at most, for its
// answer; none when it is not dispatched or not answered in time.
inline std::optional<os::shell::Answer> dispatch_and_wait(os::shell::CommandRequest request) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<os::shell::Answer> answer;
  };
  auto out = std::make_shared<Outcome>();
  request.responder = os::shell::Responder(request.name, [out](os::shell::Answer a) {
    std::lock_guard lock(out->mutex);
    out->answer = std::move(a);
    out->cv.notify_all();
  });
  if (!shell::dispatch_command(std::move(request))) return std::nullopt;
  std::unique_lock lock(out->mutex);
  if (!out->cv.wait_for(lock, std::chrono::minutes(1), [&] { return out->answer.has_value(); })) {
    return std::nullopt;
  }
  return std::exchange(out->answer, std::nullopt);
}

}  // namespace vedur::test
