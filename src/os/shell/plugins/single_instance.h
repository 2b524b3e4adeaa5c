#pragma once
// The single-instance facility. The first process of a user takes a lock in the user's private
// runtime folder and listens on a Unix socket there; a later process finds the lock taken,
// hands its working folder and its arguments to the running one as a framed list and ends
// with exit code 0. The listener accepts only peers of the same user (peer credentials), caps
// what it reads and serves its peers side by side, each within a short deadline, so a peer
// that sends slowly or never finishes holds up nobody. A hand-over is acknowledged on the
// listener's thread as soon as the arguments are queued for the event loop, which hands them to
// the callback when it comes to them, so a busy loop keeps no second launch waiting. One that
// arrives once an exit is asked for is not acknowledged, and the second launch then tries again
// until it can take the lock and start as the running instance itself (or its bound has passed).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/thread.h"
#include "os/shell/app.h"

namespace vedur::os::shell::plugins {

// A framed list: a little-endian 32-bit count, then each item as a little-endian 32-bit length
// and its bytes.
std::string encode_handover(const std::vector<std::string>& items);
Result<std::vector<std::string>> decode_handover(std::string_view frame);

inline constexpr size_t kMaxHandoverBytes = 1 << 20;
inline constexpr uint32_t kMaxHandoverItems = 4096;

// Called on the event-loop thread with the second process's arguments (its program path
// first) and its working folder.
using SecondInstanceCallback =
    std::function<void(const AppHandle&, const std::vector<std::string>& args, const std::string& cwd)>;

// How long the listener gives one peer to send its whole hand-over, and how many it serves at
// once (a new one beyond that drops the oldest).
inline constexpr core::Duration kPeerDeadline = std::chrono::seconds(2);
inline constexpr size_t kMaxPeers = 16;
// How many hand-overs, and how many of their bytes, may wait for a busy event loop at once; one
// more is answered busy, and its launch tries again.
inline constexpr size_t kMaxWaitingHandovers = 16;
inline constexpr size_t kMaxWaitingHandoverBytes = 4 * kMaxHandoverBytes;
// How long a second launch keeps trying to hand over or to take the lock.
inline constexpr core::Duration kSecondLaunchBound = std::chrono::seconds(10);

namespace detail {
struct Listener;
}

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondInstanceCallback callback) : callback_(std::move(callback)) {}
  ~SingleInstancePlugin() override;
  std::string_view name() const override { return "single-instance"; }
  Result<std::optional<int>> setup(AppCore& app) override;
  void on_exit(const AppHandle& app) override;
  bool failed_as_second_launch() const override;
  std::string_view start_failure_hint() const override { return failure_hint_; }

 private:
  Status listen(AppCore& app, const std::string& socket_path);
  void stop();

  SecondInstanceCallback callback_;
  std::string failure_hint_;  // what a user can do about a failed setup, when something can be done
  int lock_fd_ = -1;
  bool second_launch_ = false;  // another instance held the lock
  // Shared with the listener thread, which may outlive its bounded join (and this plugin).
  std::shared_ptr<detail::Listener> listener_;
  core::Thread thread_;
};

// One hand-over attempt of a second process: sends the framed list to the running instance's
// socket and waits up to `timeout` for its acknowledgement.
struct HandOver {
  enum Outcome {
    Delivered,   // the running instance took the arguments
    NoListener,  // nobody listens (the holder is starting or ending)
    NotTaken,    // connected, but no acknowledgement came (the holder is ending, or busy)
    Failed       // this side cannot hand over at all
  } outcome;
  std::string detail;
};
HandOver hand_over(const std::string& socket_path, const std::vector<std::string>& items,
                   core::Duration timeout = std::chrono::seconds(5));

}  // namespace vedur::os::shell::plugins
