#pragma once
// The control connections' work for the event loop (their calls, window actions, inspections),
// posted in turns: each connection has at most one job posted to the loop and not yet run (or
// dropped); its next one is posted once that one has run, behind whatever the loop has queued
// by then. The loop itself runs what is posted in order, so a connection's job waits there for
// at most one job of each other connection, however many those have sent: one client's flood of
// calls that each hold the loop for a while (a path of a megabyte to normalise) holds another
// client's call for one of them, not for the flood. A connection's jobs run in the order posted.
//
// A job the loop does not take (it has ended) or drops unrun at its end is dropped: its
// `dropped` runs instead, and so does that of every job of its connection still waiting, so each
// job is either run or dropped, once.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "os/shell/headless/line_turns.h"

namespace vedur::os::shell::headless {

class LoopTurns : public std::enable_shared_from_this<LoopTurns> {
 public:
  // Posts `run` to the loop, with `dropped` to run instead when the loop ends first; false when
  // the loop has ended (nothing was posted: `dropped` is not called then). As
  // Backend::post_or_drop.
  using Post = std::function<bool(std::function<void()> run, std::function<void()> dropped)>;

  static std::shared_ptr<LoopTurns> make(Post post);

  // Queues `run` behind the jobs of connection `key` not run yet, and posts it when its turn
  // comes; `dropped` instead when the loop does not run it.
  void post(uint64_t key, std::function<void()> run, std::function<void()> dropped);

  // Jobs waiting for their turn (not posted yet).
  size_t waiting() const;

 private:
  explicit LoopTurns(Post post) : post_(std::move(post)) {}
  struct Job {
    std::function<void()> run;
    std::function<void()> dropped;
  };
  struct Posted;
  // Posts the jobs whose turn it is; one caller at a time does, the others leave it to it.
  void pump();
  // The job of `key` that was posted has run or was dropped.
  void finished(uint64_t key);

  Post post_;
  mutable std::mutex mutex_;
  LineTurns<Job> turns_;
  bool pumping_ = false;
};

}  // namespace vedur::os::shell::headless
