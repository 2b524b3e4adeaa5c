#pragma once
// The handle of a long-running capture thread (a share or the live audio stream): its shared
// stop flag and its join handle. Stopping raises the flag at once and leaves the join to a
// short-lived thread of its own, so no caller ever waits for the stopped thread.

#include <optional>
#include <utility>

#include "core/thread.h"

namespace vedur::capture::platform {

struct SessionHandle {
  core::StopFlag stop;
  std::optional<core::Thread> thread;

  SessionHandle() = default;
  // A session whose thread has not started yet.
  explicit SessionHandle(core::StopFlag s) : stop(std::move(s)) {}
  SessionHandle(core::StopFlag s, core::Thread t) : stop(std::move(s)), thread(std::move(t)) {}
  SessionHandle(SessionHandle&& other) noexcept
      : stop(std::move(other.stop)), thread(std::exchange(other.thread, std::nullopt)) {}
  SessionHandle& operator=(SessionHandle&& other) noexcept;
  SessionHandle(const SessionHandle&) = delete;
  SessionHandle& operator=(const SessionHandle&) = delete;
  // A handle dropped while it still holds its thread stops it and joins it on a detached
  // "capture-stop-drop" thread.
  ~SessionHandle();
};

// Raises the handle's stop flag and joins its thread on a detached "capture-stop" thread. When
// that thread cannot be made, the stopped thread is left to end by itself, unjoined.
void spawn_capture_stop(SessionHandle handle);

}  // namespace vedur::capture::platform
