#pragma once
// The single-instance facility. The first process of a user takes a lock in the user's private
// runtime folder and listens on a Unix socket there; a later process finds the lock taken,
// hands its working folder and its arguments to the running one as a framed list and waits for
// what becomes of them. The listener accepts only peers of the same user (peer credentials), caps
// what it reads and serves its peers side by side, each within a short deadline, so a peer that
// sends slowly or never finishes holds up nobody.
//
// A whole hand-over is queued for the event loop, which hands it to the callback when it comes
// to it; meanwhile the listener keeps the launch's connection in its poll set (no thread waits
// for a launch). Each queued hand-over is decided once, by whichever comes first: the loop takes
// it (the launch hears "taken" and ends with 0), the exit drops it (the launch hears "ending",
// waits for the running instance to end and starts as the instance itself), or the launch
// withdraws it when its time is up (it hears "withdrawn", or "taken" when the loop was first).
// A hand-over that comes once an exit is asked for is answered "ending" unqueued, and one for
// which too much waits already is answered busy (its launch tries again while its time lasts).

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

// How long the listener gives one peer to send its whole hand-over, and how many it reads at
// once (a new one beyond that drops the oldest).
inline constexpr core::Duration kPeerDeadline = std::chrono::seconds(2);
inline constexpr size_t kMaxPeers = 16;
// How many hand-overs, and how many of their bytes, may wait for a busy event loop at once; one
// more is answered busy, and its launch tries again.
inline constexpr size_t kMaxWaitingHandovers = 16;
inline constexpr size_t kMaxWaitingHandoverBytes = 4 * kMaxHandoverBytes;
// How long a second launch keeps trying to hand over or to take the lock, and waits for the
// running instance to take its arguments.
inline constexpr core::Duration kSecondLaunchBound = std::chrono::seconds(10);
// How long a second launch told that the running instance is ending waits, from then, for it to
// end and let go of the lock (an exit ends the program within 10 s of its request, which came
// before the launch was told).
inline constexpr core::Duration kEndingWait = std::chrono::seconds(15);
// How long a launch that withdraws its arguments waits for the listener to say what was decided.
inline constexpr core::Duration kWithdrawalAnswerBound = std::chrono::seconds(5);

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
// socket and waits up to `wait` for the running instance to take the arguments; when they are
// still waiting then, withdraws them and reports what the running instance decided.
struct HandOver {
  enum Outcome {
    Delivered,   // the running instance took the arguments
    NoListener,  // nobody listens (the holder is starting or ending)
    NotTaken,    // connected, but the connection closed unanswered (the holder is ending or gone)
    Busy,        // too much waits for the running instance already: try again
    Ending,      // the running instance is ending and did not take them: wait for the lock
    Withdrawn,   // they had not been taken by `wait`, and were withdrawn: they never will be
    Unknown,     // they were to be withdrawn, but the running instance did not say what it decided
    Failed       // this side cannot hand over at all
  } outcome;
  std::string detail;
};
HandOver hand_over(const std::string& socket_path, const std::vector<std::string>& items,
                   core::Duration wait = kSecondLaunchBound);

}  // namespace vedur::os::shell::plugins
