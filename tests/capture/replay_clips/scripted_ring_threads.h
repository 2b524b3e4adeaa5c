#pragma once
// Ring threads for the supervisor tests: real named threads that run until their stop flag is
// raised, or until a test makes the newest video thread end with a stop reason. Every start is
// recorded; starts can be refused the way the system refuses a thread.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/clips/replay_session.h"
#include "core/thread.h"

namespace vedur::replay_test {

class ScriptedRingThreads : public std::enable_shared_from_this<ScriptedRingThreads> {
 public:
  struct VideoRecord {
    std::string target;
    uint32_t fps = 0;
    uint32_t bitrate_bps = 0;
    capture::clips::StopReasonSink sink;
    std::shared_ptr<std::atomic<bool>> end_now = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::string> reason = std::make_shared<std::string>();
  };

  std::atomic<int> alive{0};
  std::atomic<int> started{0};
  std::atomic<bool> refuse_video{false};
  std::atomic<bool> refuse_audio{false};

  capture::clips::ReplayThreadStarts starts() {
    std::weak_ptr<ScriptedRingThreads> weak = weak_from_this();
    capture::clips::ReplayThreadStarts s;
    s.video = [weak](capture::clips::ReplayVideoLaunch start) -> Result<core::Thread> {
      auto self = weak.lock();
      if (!self) return Err("gone");
      if (self->refuse_video) return Err("Resource temporarily unavailable");
      VideoRecord rec{start.target, start.fps, start.bitrate_bps, start.set_stop_reason};
      {
        std::lock_guard lock(self->mutex_);
        self->videos_.push_back(rec);
      }
      return self->spawn("replay-video", start.stop, rec.end_now, [rec] {
        if (!rec.reason->empty()) rec.sink(*rec.reason);
      });
    };
    s.audio = [weak](std::shared_ptr<capture::clips::ReplayRing> ring,
                     core::StopFlag stop) -> Result<core::Thread> {
      auto self = weak.lock();
      if (!self) return Err("gone");
      if (!ring) return Err("no ring");
      if (self->refuse_audio) return Err("Resource temporarily unavailable");
      return self->spawn("replay-audio", stop, std::make_shared<std::atomic<bool>>(false), [] {});
    };
    return s;
  }

  std::vector<VideoRecord> videos() {
    std::lock_guard lock(mutex_);
    return videos_;
  }
  // Makes video thread `i` end by itself, reporting `reason` (none when empty).
  void end_video(size_t i, std::string reason) {
    auto v = videos().at(i);
    *v.reason = std::move(reason);
    v.end_now->store(true);
  }

 private:
  template <class OnEnd>
  Result<core::Thread> spawn(std::string name, core::StopFlag stop,
                             std::shared_ptr<std::atomic<bool>> end_now, OnEnd on_end) {
    auto self = shared_from_this();
    ++alive;
    ++started;
    auto t = core::Thread::spawn(std::move(name), [self, stop, end_now, on_end] {
      while (!core::stop_requested(stop) && !end_now->load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (end_now->load()) on_end();
      --self->alive;
    });
    if (!t) --alive;
    return t;
  }

  std::mutex mutex_;
  std::vector<VideoRecord> videos_;
};

}  // namespace vedur::replay_test
