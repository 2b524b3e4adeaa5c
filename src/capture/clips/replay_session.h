#pragma once
// Instant replay's life cycle: the supervisor thread "replay-supervisor" that keeps at most one
// replay session on the right capture target (the primary monitor, or the running game's
// window in game-only mode) and restarts it when it breaks, and the session itself: one
// ReplayRing with its two threads, "replay-video" and "replay-audio".
//
// State (each slot behind its own mutex, held only to look, copy, take or store): the
// supervisor slot, the session slot, the stop-reason slot and the game-only flag. Lock order:
// the session slot first; while holding it, code may take the stop-reason slot, the supervisor
// slot or the session ring's lock; nothing takes the session slot while holding one of those.
//
// The stop reason belongs to one session: each session start takes a new generation, and the
// video thread reports its reason through a sink bound to its own generation, so a thread of
// an older session never sets the reason of a newer one.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "capture/clips/clips_folder.h"
#include "capture/platform/detected_game.h"
#include "capture/platform/session_handle.h"
#include "command/call.h"
#include "core/clock.h"
#include "core/result.h"
#include "core/thread.h"

namespace vedur::capture::clips {

class ReplayRing;
struct ReplayCutSources;

inline constexpr std::string_view kReplayLogTarget = "app_lib::capture::clips::replay";

inline constexpr uint32_t kReplayWindowMinSeconds = 30;
inline constexpr uint32_t kReplayWindowMaxSeconds = 90;
inline constexpr uint32_t kReplayMinBitrateKbps = 1000;
// The most a replay records with: frames a second (a 240 Hz display's rate) and kbit/s (the
// ring holds the whole window in memory: 90 s at this rate are about 1.1 GB).
inline constexpr uint32_t kReplayMaxFps = 240;
inline constexpr uint32_t kReplayMaxBitrateKbps = 100'000;
// One supervisor cycle: 20 waits of 250 ms, the stop flag looked at before each.
inline constexpr core::Duration kSupervisorWait = std::chrono::milliseconds(250);
inline constexpr int kSupervisorWaits = 20;
// Game-only mode stops the session this long after the first cycle that missed the game.
inline constexpr core::Duration kGameClosedGrace = std::chrono::seconds(45);

// Fixed for the life of one supervisor.
struct ReplaySettings {
  uint64_t window_us = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  uint32_t bitrate_bps = 0;
  bool h264 = false;
  bool operator==(const ReplaySettings&) const = default;
};

// The arguments of `start_instant_replay`.
struct ReplayRequest {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  uint32_t bitrate_kbps = 0;
  std::string codec;
  bool game_only = false;
  uint32_t window_seconds = 0;
};

// "h264" exactly selects H.264; the window is clamped to 30..90 s; the bit rate is at least
// 1000 kbps and saturates at the largest 32-bit value.
ReplaySettings replay_settings_from(const ReplayRequest& request);

// A frame rate or bit rate above what a replay records with: "fps {} is above 240: a replay
// records at most 240 frames a second", "bitrateKbps {} is above 100000: a replay records at
// most 100000 kbps". A window outside 30 to 90 s is no refusal: it is taken as the nearer of the
// two (replay_settings_from).
Status check_replay_request(const ReplayRequest& request);

// Stores the video thread's stop reason for its own session only.
using StopReasonSink = std::function<void(std::string reason)>;

// What the video thread is started with. `fps` is at least 1.
struct ReplayVideoLaunch {
  std::string target;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 1;
  uint32_t bitrate_bps = 0;
  bool h264 = false;
  std::shared_ptr<ReplayRing> ring;
  core::StopFlag stop;
  StopReasonSink set_stop_reason;
};

// Starting the two ring threads (named "replay-video" and "replay-audio"); each answers the
// started thread or the system's text for the failure.
struct ReplayThreadStarts {
  std::function<Result<core::Thread>(ReplayVideoLaunch start)> video;
  std::function<Result<core::Thread>(std::shared_ptr<ReplayRing> ring, core::StopFlag stop)> audio;
};

// What the supervisor and the session use of the rest of the program. An empty clock or monitor
// target takes the program's own. The ring threads and game detection have no default: without
// the threads a session cannot start, without `scan_games` a game-only replay is refused, and
// without `start_games_db_loader` the supervisor starts no loader.
struct ReplayDeps {
  core::Clock* clock = nullptr;  // null: the system clock
  ReplayThreadStarts threads;
  std::function<std::optional<platform::DetectedGame>()> scan_games;
  std::function<void(const std::filesystem::path& app_data)> start_games_db_loader;
  // "monitor:{}" with the primary monitor's handle.
  std::function<std::string()> primary_monitor_target;
};

// The running session.
struct ReplaySession {
  std::string target;
  std::shared_ptr<ReplayRing> ring;
  platform::SessionHandle video;
  platform::SessionHandle audio;
  uint64_t generation = 0;
};

struct ReplaySessionStatus {
  std::string target;
  bool video_finished = false;
};

// The supervisor thread's state between cycles.
struct SupervisorState {
  ReplaySettings settings;
  bool game_only = false;
  std::filesystem::path app_data;
  core::StopFlag stop;
  std::optional<core::Instant> first_miss;
};

class ReplayControl : public std::enable_shared_from_this<ReplayControl> {
 public:
  explicit ReplayControl(ReplayDeps deps);
  ~ReplayControl();
  ReplayControl(const ReplayControl&) = delete;
  ReplayControl& operator=(const ReplayControl&) = delete;

  // The program's instance: the machine's clock, the real ring threads and the primary monitor
  // of the desktop; the program gives it game detection at start (set_game_detection).
  static std::shared_ptr<ReplayControl> global();
  void set_thread_starts(ReplayThreadStarts threads);
  void set_game_detection(std::function<std::optional<platform::DetectedGame>()> scan_games,
                          std::function<void(const std::filesystem::path& app_data)> start_games_db_loader);

  // `start_instant_replay`: starts a supervisor unless one is running (a supervisor whose thread
  // has ended counts as none). Fails with check_replay_request's refusals (whether or not one
  // runs), "app data dir: {}" or the system's text.
  Status start_instant_replay(const ReplayRequest& request, const AppDataDirFn& app_data);
  // The two stop commands' work. The sync one answers once the supervisor and every ring
  // thread started so far have ended.
  void stop_replay_task();
  void stop_replay_sync_task();

  Status start_replay_session(const std::string& target, const ReplaySettings& settings);
  void stop_replay_session();
  std::optional<ReplaySessionStatus> replay_session_status();

  // One supervisor cycle (without its wait), and the whole thread body.
  void supervisor_cycle(SupervisorState& state);
  void run_replay_supervisor(SupervisorState state);

  // What the clip cut reads.
  std::optional<std::string> stop_reason() const;
  bool supervisor_running() const;
  bool game_only() const { return game_only_.load(std::memory_order_acquire); }
  // Runs f(session or null) with the session slot held; f may look at the supervisor slot
  // (supervisor_running) and take the session ring's lock, nothing else.
  template <class F>
  auto with_session(F&& f) {
    std::lock_guard lock(session_mutex_);
    return f(session_ ? &*session_ : static_cast<const ReplaySession*>(nullptr));
  }

  // The cut's view of this state.
  ReplayCutSources cut_sources();

  // Number of ring threads stopped but not yet ended.
  size_t ring_threads_ending() const;
  // Whether the ring threads can be started (set_thread_starts or the deps gave both).
  bool threads_wired();

 private:
  struct Supervisor {
    core::StopFlag stop;
    std::optional<core::Thread> thread;
  };
  core::Clock& clock() const;
  ReplayDeps deps();
  // Raises the flags of a stopped session's threads and joins them on a helper thread.
  void retire(platform::SessionHandle video, platform::SessionHandle audio);
  // Takes the supervisor out of its slot, stops it and waits for its thread.
  void stop_and_join_supervisor();
  void restart_on(SupervisorState& state, const std::string& target,
                  const std::optional<std::string>& game_name);

  ReplayDeps deps_;
  std::mutex deps_mutex_;

  mutable std::mutex supervisor_mutex_;
  std::optional<Supervisor> supervisor_;

  mutable std::mutex session_mutex_;
  std::optional<ReplaySession> session_;

  mutable std::mutex reason_mutex_;
  uint64_t generation_ = 0;
  std::optional<std::string> stop_reason_;

  std::atomic<bool> game_only_{false};

  // Wakes a waiting supervisor when its stop flag is raised.
  std::mutex supervisor_wait_mutex_;
  std::condition_variable supervisor_wake_;
  void wake_supervisor();

  mutable std::mutex ending_mutex_;
  std::condition_variable ending_cv_;
  size_t ending_ = 0;
};

// The commands.
Result<command::Reply> start_instant_replay_command(command::Call& call);
Result<command::Reply> stop_instant_replay_command(command::Call& call);
Result<command::Reply> stop_instant_replay_sync_command(command::Call& call);

}  // namespace vedur::capture::clips
