#include "capture/session/share_end.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "capture/session/stats.h"
#include "core/log.h"

namespace vedur::capture::session {

namespace {

constexpr std::string_view kShareEndLog = "app_lib::capture::session::setup";

// Said from releases, which must not throw: a line the log could not take is lost.
void log_line(std::string_view line) noexcept {
  try {
    LOG_INFO(kShareEndLog, "{}", line);
  } catch (...) {
  }
}

}  // namespace

// The records still owed their line, and the lock every record's outcome is kept under.
struct ShareEnds {
  std::mutex mutex;
  std::vector<ShareEnd*> open;

  static ShareEnds& global() {
    static auto* ends = new ShareEnds();  // outlives static destruction: threads may still end
    return *ends;
  }

  // The line `end` owes (lock held).
  static std::string line_locked(const ShareEnd& end, bool at_exit) {
    if (end.phase_ == ShareEnd::Phase::NeverBegan) return "[NativeCapture] Share never began: " + end.why_;
    std::string line = "[NativeCapture] Share ended: " +
                       share_end_summary(end.frames, at_exit ? "still queued at the exit"
                                                    : end.network_failed_ ? "lost with its failed network thread"
                                                                          : "unaccounted for");
    if (end.phase_ == ShareEnd::Phase::SettingUp) line += "; it was stopped before its set-up finished";
    return line;
  }

  // The last holder let go: the line, unless the exit told it already.
  void close(ShareEnd* end) noexcept {
    std::string line;
    try {
      std::lock_guard lock(mutex);
      open.erase(std::remove(open.begin(), open.end(), end), open.end());
      if (!std::exchange(end->told_, true)) line = line_locked(*end, false);
    } catch (...) {
    }
    if (!line.empty()) log_line(line);
  }

  // The exit: every line still owed.
  void close_all();
};

void ShareEnds::close_all() {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex);
    for (ShareEnd* end : open) {
      if (!std::exchange(end->told_, true)) lines.push_back(line_locked(*end, true));
    }
  }
  for (const auto& line : lines) log_line(line);
}

void ShareEnd::began() {
  std::lock_guard lock(ShareEnds::global().mutex);
  if (phase_ == Phase::SettingUp) phase_ = Phase::Began;
}

bool ShareEnd::has_begun() const {
  std::lock_guard lock(ShareEnds::global().mutex);
  return phase_ == Phase::Began;
}

void ShareEnd::never_began(std::string why) {
  std::lock_guard lock(ShareEnds::global().mutex);
  if (phase_ != Phase::SettingUp) return;
  phase_ = Phase::NeverBegan;
  why_ = std::move(why);
}

void ShareEnd::network_failed() {
  std::lock_guard lock(ShareEnds::global().mutex);
  network_failed_ = true;
}

std::shared_ptr<ShareEnd> open_share_end() {
  auto* end = new ShareEnd();
  {
    ShareEnds& ends = ShareEnds::global();
    std::lock_guard lock(ends.mutex);
    ends.open.push_back(end);
  }
  return std::shared_ptr<ShareEnd>(end, [](ShareEnd* e) {
    ShareEnds::global().close(e);
    delete e;
  });
}

std::shared_ptr<wire::ShareFrameCounts> share_frame_counts(const std::shared_ptr<ShareEnd>& end) {
  return std::shared_ptr<wire::ShareFrameCounts>(end, &end->frames);
}

void log_unfinished_share_ends() { ShareEnds::global().close_all(); }

void log_share_never_began(std::string_view why) {
  try {
    log_line(fmt::format("[NativeCapture] Share never began: {}", why));
  } catch (...) {
  }
}

UnrunStart::~UnrunStart() {
  if (ran_.load()) return;
  std::lock_guard lock(mutex_);
  log_share_never_began(refused_ ? std::string_view(*refused_)
                                 : "a newer start or a stop gave it up before its thread could start");
}

void UnrunStart::ran() { ran_.store(true); }

void UnrunStart::refused(std::string why) {
  std::lock_guard lock(mutex_);
  refused_ = std::move(why);
}

}  // namespace vedur::capture::session
