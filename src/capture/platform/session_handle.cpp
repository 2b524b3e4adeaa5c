#include "capture/platform/session_handle.h"

#include <memory>
#include <utility>

namespace vedur::capture::platform {

namespace {

void stop_and_join_detached(core::StopFlag& stop, std::optional<core::Thread>& thread,
                            const char* joiner_name) {
  core::request_stop(stop);
  if (!thread) return;
  auto held = std::make_shared<core::Thread>(std::move(*thread));
  thread.reset();
  auto joiner = core::Thread::spawn(joiner_name, [held] { (void)held->join(); });
  if (!joiner) {
    held->detach();
    return;
  }
  joiner->detach();
}

}  // namespace

SessionHandle& SessionHandle::operator=(SessionHandle&& other) noexcept {
  if (this != &other) {
    stop_and_join_detached(stop, thread, "capture-stop-drop");
    stop = std::move(other.stop);
    thread = std::exchange(other.thread, std::nullopt);
  }
  return *this;
}

SessionHandle::~SessionHandle() { stop_and_join_detached(stop, thread, "capture-stop-drop"); }

void spawn_capture_stop(SessionHandle handle) {
  stop_and_join_detached(handle.stop, handle.thread, "capture-stop");
}

}  // namespace vedur::capture::platform
