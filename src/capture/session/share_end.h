#pragma once
// The one line that tells how a share ended. Every start answered null owes the log exactly one:
//  - "[NativeCapture] Share ended: {summary}" for a share that ran (share_end_summary, stats.h),
//    also one stopped before its set-up finished (every count 0, and "; it was stopped before
//    its set-up finished");
//  - "[NativeCapture] Share never began: {why}" for one whose set-up failed (its network thread
//    could not start, its encoder could not be made, ...) or whose thread never ran.
// The line of a share that ran is logged when every frame it encoded has been sent or counted
// as not sent: once both its capture thread and its network thread are done with its counts.
// A network thread that is still sending when the share's teardown stops waiting for it (a
// stalled network) logs the line when it has sent or dropped what was queued; at the exit, the
// lines still owed then are logged with the frames not sent by then counted as "still queued
// at the exit".

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "capture/wire/counters.h"

namespace vedur::capture::session {

// One share's record of how it ends. Created when its thread starts; the line is logged when
// the last holder of the record, or of the counts it hands out, lets go (or at the exit).
class ShareEnd {
 public:
  ShareEnd() = default;
  ShareEnd(const ShareEnd&) = delete;
  ShareEnd& operator=(const ShareEnd&) = delete;

  // The share's frames, counted by its capture and network threads.
  wire::ShareFrameCounts frames;

  // The share's network thread runs: from here its frames can go out.
  void began();
  bool has_begun() const;
  // Its set-up failed before it began, for `why`.
  void never_began(std::string why);
  // Its network thread failed: the frames it still held are lost with it.
  void network_failed();

 private:
  friend struct ShareEnds;
  // Under the registry's lock.
  enum class Phase { SettingUp, Began, NeverBegan };
  Phase phase_ = Phase::SettingUp;
  std::string why_;
  bool network_failed_ = false;
  bool told_ = false;
};

// A new share's record, owed its line from now on.
std::shared_ptr<ShareEnd> open_share_end();

// The record's frame counts, holding the record: its line waits for every holder.
std::shared_ptr<wire::ShareFrameCounts> share_frame_counts(const std::shared_ptr<ShareEnd>& end);

// At the exit, once the program's threads were waited for: logs the line of every share still
// owed one. Each is logged once, here or by its last holder, whichever comes first.
void log_unfinished_share_ends();

// The line of a start whose thread never ran.
void log_share_never_began(std::string_view why);

// A start whose thread may never run (a newer start or a stop gives a start held for a seat up;
// the system may refuse its thread): unless `ran` was called, the last holder's release logs
// that it never began, with the error its start was answered with, or that it was given up.
class UnrunStart {
 public:
  UnrunStart() = default;
  ~UnrunStart();
  UnrunStart(const UnrunStart&) = delete;
  UnrunStart& operator=(const UnrunStart&) = delete;

  void ran();
  void refused(std::string why);

 private:
  std::atomic<bool> ran_{false};
  std::mutex mutex_;
  std::optional<std::string> refused_;
};

}  // namespace vedur::capture::session
