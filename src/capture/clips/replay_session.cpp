#include "capture/clips/replay_session.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "capture/clips/clip_cut.h"
#include "capture/clips/ring.h"
#include "capture/clips/replay_audio.h"
#include "capture/clips/replay_video.h"
#include "core/log.h"
#include "os/kernel/kernel.h"
#include "os/win/monitor.h"

namespace vedur::capture::clips {

namespace {

std::string primary_monitor_target_of_world() {
  auto handle = os::win::MonitorFromPoint(os::win::Point{0, 0}, os::win::kMonitorDefaultToPrimary);
  return fmt::format("monitor:{}", static_cast<uint64_t>(handle));
}

// The program's ring threads on `clock`. The video thread's failure goes to its own session's
// stop reason through the launch's sink.
ReplayThreadStarts program_ring_threads(core::Clock& clock) {
  ReplayThreadStarts s;
  s.video = [&clock](ReplayVideoLaunch launch) -> Result<core::Thread> {
    ReplayVideoStart start{launch.target, launch.ring, launch.stop, launch.width, launch.height,
                           launch.fps, launch.bitrate_bps, launch.h264};
    core::ThreadOptions options;
    options.stop = launch.stop;
    return core::Thread::spawn(
        "replay-video",
        [start = std::move(start), sink = std::move(launch.set_stop_reason), &clock]() mutable {
          // This session's own sink, never the process-wide reason: an older session's
          // thread must not set a newer one's.
          run_replay_video(std::move(start), clock, sink ? sink : [](const std::string&) {});
        },
        std::move(options));
  };
  s.audio = [&clock](std::shared_ptr<ReplayRing> ring, core::StopFlag stop) -> Result<core::Thread> {
    core::ThreadOptions options;
    options.stop = stop;
    return core::Thread::spawn(
        "replay-audio", [ring = std::move(ring), stop, &clock] { run_replay_audio(ring, stop, clock); },
        std::move(options));
  };
  return s;
}

size_t joinable_count(const platform::SessionHandle& h) { return h.thread && h.thread->joinable() ? 1 : 0; }

}  // namespace

ReplaySettings replay_settings_from(const ReplayRequest& request) {
  ReplaySettings s;
  s.h264 = request.codec == "h264";
  uint32_t seconds = request.window_seconds < kReplayWindowMinSeconds + 1
                         ? kReplayWindowMinSeconds
                         : std::min(request.window_seconds, kReplayWindowMaxSeconds);
  s.window_us = uint64_t{seconds} * 1'000'000;
  uint64_t kbps = request.bitrate_kbps < kReplayMinBitrateKbps + 1 ? kReplayMinBitrateKbps
                                                                   : request.bitrate_kbps;
  s.bitrate_bps = static_cast<uint32_t>(
      std::min<uint64_t>(kbps * 1000, std::numeric_limits<uint32_t>::max()));
  s.width = request.width;
  s.height = request.height;
  s.fps = request.fps;
  return s;
}

Status check_replay_request(const ReplayRequest& request) {
  // Past these a replay fills nothing and only burns the processor (billions of frames a second
  // make the frame interval zero).
  if (request.fps > kReplayMaxFps) {
    return Errf("fps {} is above {}: a replay records at most {} frames a second", request.fps, kReplayMaxFps,
                kReplayMaxFps);
  }
  if (request.bitrate_kbps > kReplayMaxBitrateKbps) {
    return Errf("bitrateKbps {} is above {}: a replay records at most {} kbps", request.bitrate_kbps,
                kReplayMaxBitrateKbps, kReplayMaxBitrateKbps);
  }
  return Ok();
}

ReplayControl::ReplayControl(ReplayDeps deps) : deps_(std::move(deps)) {}

ReplayControl::~ReplayControl() {
  // Whatever still runs is told to stop; the handles' own destructors leave the joins to
  // helper threads.
  if (supervisor_) {
    core::request_stop(supervisor_->stop);
    wake_supervisor();
  }
}

std::shared_ptr<ReplayControl> ReplayControl::global() {
  static std::shared_ptr<ReplayControl>* control = [] {
    ReplayDeps deps;
    // The ring, its two threads and the supervisor's waits share the machine's clock.
    deps.clock = &os::kernel::clock();
    deps.threads = program_ring_threads(*deps.clock);
    return new std::shared_ptr<ReplayControl>(std::make_shared<ReplayControl>(std::move(deps)));
  }();
  return *control;
}

void ReplayControl::set_thread_starts(ReplayThreadStarts threads) {
  std::lock_guard lock(deps_mutex_);
  deps_.threads = std::move(threads);
}

void ReplayControl::set_game_detection(
    std::function<std::optional<platform::DetectedGame>()> scan_games,
    std::function<void(const std::filesystem::path& app_data)> start_games_db_loader) {
  std::lock_guard lock(deps_mutex_);
  deps_.scan_games = std::move(scan_games);
  deps_.start_games_db_loader = std::move(start_games_db_loader);
}

bool ReplayControl::threads_wired() {
  std::lock_guard lock(deps_mutex_);
  return deps_.threads.video && deps_.threads.audio;
}

ReplayDeps ReplayControl::deps() {
  std::lock_guard lock(deps_mutex_);
  return deps_;
}

core::Clock& ReplayControl::clock() const {
  return deps_.clock ? *deps_.clock : core::system_clock();
}

Status ReplayControl::start_instant_replay(const ReplayRequest& request,
                                           const AppDataDirFn& app_data) {
  if (auto ok = check_replay_request(request); !ok) return ok;
  if (request.game_only && !deps().scan_games) return Err("game detection is not available");
  const ReplaySettings settings = replay_settings_from(request);
  std::optional<Supervisor> ended;
  std::lock_guard lock(supervisor_mutex_);
  if (supervisor_) {
    // A supervisor whose thread has ended (an unexpected failure) no longer counts as running.
    if (supervisor_->thread && !supervisor_->thread->finished()) return Ok();
    ended = std::exchange(supervisor_, std::nullopt);
  }
  game_only_.store(request.game_only, std::memory_order_release);
  auto dir = app_data();
  if (!dir) return Err(dir.error());
  SupervisorState state{settings, request.game_only, std::move(*dir), core::make_stop_flag(), {}};
  core::StopFlag stop = state.stop;
  std::shared_ptr<ReplayControl> self = shared_from_this();
  core::ThreadOptions options;
  options.stop = stop;  // an exit path's shutdown stops it too
  auto thread = core::Thread::spawn(
      "replay-supervisor",
      [self, state = std::move(state)]() mutable { self->run_replay_supervisor(std::move(state)); },
      std::move(options));
  if (!thread) return Err(thread.error());
  supervisor_ = Supervisor{std::move(stop), std::move(*thread)};
  if (ended && ended->thread) (void)ended->thread->join();
  return Ok();
}

void ReplayControl::run_replay_supervisor(SupervisorState state) {
  const ReplayDeps d = deps();
  if (d.start_games_db_loader) d.start_games_db_loader(state.app_data);
  LOG_INFO(kReplayLogTarget, "[Replay] supervisor started ({})", state.game_only ? "game-only" : "screen");
  for (;;) {
    supervisor_cycle(state);
    bool leave = false;
    for (int i = 0; i < kSupervisorWaits; ++i) {
      if (core::stop_requested(state.stop)) {
        leave = true;
        break;
      }
      // A stop ends the wait early; the flag is looked at again right after.
      std::unique_lock lock(supervisor_wait_mutex_);
      clock().wait_until(lock, supervisor_wake_, clock().now() + kSupervisorWait,
                         [&] { return core::stop_requested(state.stop); });
    }
    if (leave) break;
  }
  stop_replay_session();
}

void ReplayControl::restart_on(SupervisorState& state, const std::string& target,
                               const std::optional<std::string>& game_name) {
  stop_replay_session();
  Status started = start_replay_session(target, state.settings);
  if (game_name) {
    if (started) {
      LOG_INFO(kReplayLogTarget, "[Replay] ring → {} ({})", *game_name, target);
    } else {
      LOG_WARN(kReplayLogTarget, "[Replay] couldn't capture {}: {}", *game_name, started.error());
    }
  } else if (started) {
    LOG_INFO(kReplayLogTarget, "[Replay] ring → screen ({})", target);
  } else {
    LOG_WARN(kReplayLogTarget, "[Replay] couldn't capture the screen: {}", started.error());
  }
}

void ReplayControl::supervisor_cycle(SupervisorState& state) {
  const ReplayDeps d = deps();
  auto primary = [&] {
    return d.primary_monitor_target ? d.primary_monitor_target() : primary_monitor_target_of_world();
  };
  if (!state.game_only) {
    auto status = replay_session_status();
    bool reason = stop_reason().has_value();
    if (!status || reason || status->video_finished) restart_on(state, primary(), std::nullopt);
    return;
  }
  std::optional<platform::DetectedGame> game = d.scan_games ? d.scan_games() : std::nullopt;
  if (!game) {
    if (replay_session_status()) {
      const core::Instant now = clock().now();
      if (!state.first_miss) state.first_miss = now;
      auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - *state.first_miss);
      if (whole >= kGameClosedGrace) {
        stop_replay_session();
        LOG_INFO(kReplayLogTarget, "[Replay] game closed — waiting for the next one");
        state.first_miss.reset();
      }
    } else {
      state.first_miss.reset();
    }
    return;
  }
  state.first_miss.reset();
  auto status = replay_session_status();
  bool reason = stop_reason().has_value();
  bool absent = !status || status->video_finished;
  if (!game->target_id.empty()) {
    if (absent || reason || status->target != game->target_id) {
      restart_on(state, game->target_id, game->name);
    }
  } else if (absent || reason) {
    restart_on(state, primary(), game->name);
  }
}

Status ReplayControl::start_replay_session(const std::string& target,
                                           const ReplaySettings& settings) {
  const ReplayDeps d = deps();
  std::lock_guard lock(session_mutex_);
  if (session_) return Ok();
  uint64_t generation = 0;
  {
    std::lock_guard reason_lock(reason_mutex_);
    generation = ++generation_;
    stop_reason_.reset();
  }
  if (!d.threads.video || !d.threads.audio) return Err("the replay threads are not available");
  // The encoder and the ring run at one frame per second at least.
  const uint32_t fps = std::max<uint32_t>(settings.fps, 1);
  std::shared_ptr<ReplayRing> ring = ReplayRing::create(clock(), settings.window_us, fps, settings.h264);

  std::weak_ptr<ReplayControl> weak = weak_from_this();
  ReplayVideoLaunch video_start;
  video_start.target = target;
  video_start.width = settings.width;
  video_start.height = settings.height;
  video_start.fps = fps;
  video_start.bitrate_bps = settings.bitrate_bps;
  video_start.h264 = settings.h264;
  video_start.ring = ring;
  video_start.stop = core::make_stop_flag();
  video_start.set_stop_reason = [weak, generation](std::string reason) {
    if (auto self = weak.lock()) {
      std::lock_guard reason_lock(self->reason_mutex_);
      if (self->generation_ == generation) self->stop_reason_ = std::move(reason);
    }
  };
  core::StopFlag video_stop = video_start.stop;
  auto video = d.threads.video(std::move(video_start));
  if (!video) return Err(video.error());
  platform::SessionHandle video_handle(video_stop, std::move(*video));

  core::StopFlag audio_stop = core::make_stop_flag();
  auto audio = d.threads.audio(ring, audio_stop);
  if (!audio) {
    // The video thread already runs: stop it, so no thread feeds a ring nobody holds.
    retire(std::move(video_handle), platform::SessionHandle());
    return Err(audio.error());
  }
  session_ = ReplaySession{target, std::move(ring), std::move(video_handle),
                           platform::SessionHandle(audio_stop, std::move(*audio)), generation};
  return Ok();
}

void ReplayControl::stop_replay_session() {
  std::optional<ReplaySession> session;
  {
    std::lock_guard lock(session_mutex_);
    session = std::exchange(session_, std::nullopt);
    if (!session) return;
    core::request_stop(session->video.stop);
    core::request_stop(session->audio.stop);
    LOG_INFO(kReplayLogTarget, "[Replay] session stopped");
  }
  retire(std::move(session->video), std::move(session->audio));
}

void ReplayControl::retire(platform::SessionHandle video, platform::SessionHandle audio) {
  core::request_stop(video.stop);
  core::request_stop(audio.stop);
  const size_t n = joinable_count(video) + joinable_count(audio);
  if (n == 0) return;
  {
    std::lock_guard lock(ending_mutex_);
    ending_ += n;
  }
  struct Retired {
    platform::SessionHandle video, audio;
  };
  auto retired = std::make_shared<Retired>(Retired{std::move(video), std::move(audio)});
  std::weak_ptr<ReplayControl> weak = weak_from_this();
  auto done = [weak, n] {
    if (auto self = weak.lock()) {
      {
        std::lock_guard lock(self->ending_mutex_);
        self->ending_ -= n;
      }
      self->ending_cv_.notify_all();
    }
  };
  auto join_both = [](Retired& r) {
    if (r.video.thread) (void)r.video.thread->join();
    if (r.audio.thread) (void)r.audio.thread->join();
    r.video.thread.reset();
    r.audio.thread.reset();
  };
  auto helper = core::Thread::spawn("capture-stop", [retired, join_both, done] {
    join_both(*retired);
    done();
  });
  if (helper) {
    helper->detach();
    return;
  }
  // No helper thread: the stopped threads end promptly once flagged, so wait for them here.
  join_both(*retired);
  done();
}

void ReplayControl::wake_supervisor() {
  { std::lock_guard lock(supervisor_wait_mutex_); }
  supervisor_wake_.notify_all();
}

void ReplayControl::stop_and_join_supervisor() {
  std::optional<Supervisor> supervisor;
  {
    std::lock_guard lock(supervisor_mutex_);
    supervisor = std::exchange(supervisor_, std::nullopt);
  }
  if (supervisor) {
    core::request_stop(supervisor->stop);
    wake_supervisor();
    if (supervisor->thread) (void)supervisor->thread->join();
  }
}

void ReplayControl::stop_replay_task() {
  stop_and_join_supervisor();
  stop_replay_session();
  LOG_INFO(kReplayLogTarget, "[Replay] stopped");
}

void ReplayControl::stop_replay_sync_task() {
  stop_and_join_supervisor();
  std::optional<ReplaySession> session;
  {
    std::lock_guard lock(session_mutex_);
    session = std::exchange(session_, std::nullopt);
  }
  if (session) {
    for (platform::SessionHandle* h : {&session->video, &session->audio}) {
      core::request_stop(h->stop);
      if (h->thread) (void)h->thread->join();
      h->thread.reset();
    }
    session.reset();
  }
  // Threads of sessions stopped earlier (by the supervisor on its way out, or a failed start)
  // end on helper threads: wait for those too.
  {
    std::unique_lock lock(ending_mutex_);
    ending_cv_.wait(lock, [this] { return ending_ == 0; });
  }
  LOG_INFO(kReplayLogTarget, "[Replay] stopped, threads joined");
}

std::optional<ReplaySessionStatus> ReplayControl::replay_session_status() {
  std::lock_guard lock(session_mutex_);
  if (!session_) return std::nullopt;
  const auto& t = session_->video.thread;
  return ReplaySessionStatus{session_->target, !t || t->finished()};
}

std::optional<std::string> ReplayControl::stop_reason() const {
  std::lock_guard lock(reason_mutex_);
  return stop_reason_;
}

bool ReplayControl::supervisor_running() const {
  std::lock_guard lock(supervisor_mutex_);
  return supervisor_ && supervisor_->thread && !supervisor_->thread->finished();
}

size_t ReplayControl::ring_threads_ending() const {
  std::lock_guard lock(ending_mutex_);
  return ending_;
}

ReplayCutSources ReplayControl::cut_sources() {
  std::weak_ptr<ReplayControl> weak = weak_from_this();
  ReplayCutSources s;
  s.stop_reason = [weak]() -> std::optional<std::string> {
    auto self = weak.lock();
    return self ? self->stop_reason() : std::nullopt;
  };
  s.with_session_ring = [weak](const std::function<void(ReplayRing*)>& body) {
    auto self = weak.lock();
    if (!self) return body(nullptr);
    self->with_session([&](const ReplaySession* session) { body(session ? session->ring.get() : nullptr); });
  };
  s.supervisor_running = [weak] {
    auto self = weak.lock();
    return self && self->supervisor_running();
  };
  s.game_only = [weak] {
    auto self = weak.lock();
    return self && self->game_only();
  };
  return s;
}

// --- commands --------------------------------------------------------------------------------

Result<command::Reply> start_instant_replay_command(command::Call& call) {
  auto control = ReplayControl::global();
  if (!control->threads_wired()) return Errf("{} is not available in this build yet", call.name());
  ReplayRequest request;
  request.width = call.u32("width");
  request.height = call.u32("height");
  request.fps = call.u32("fps");
  request.bitrate_kbps = call.u32("bitrateKbps");
  request.codec = call.text("codec");
  request.game_only = call.boolean("gameOnly");
  request.window_seconds = call.u32("windowSeconds");
  Status started = control->start_instant_replay(request, app_data_dir_fn(call.app()));
  if (!started) return Err(started.error());
  return command::Reply::null();
}

Result<command::Reply> stop_instant_replay_command(command::Call&) {
  auto control = ReplayControl::global();
  // A failure of the task itself is not reported: the command answers null all the same.
  (void)core::run_caught([control] { control->stop_replay_task(); });
  return command::Reply::null();
}

Result<command::Reply> stop_instant_replay_sync_command(command::Call&) {
  auto control = ReplayControl::global();
  (void)core::run_caught([control] { control->stop_replay_sync_task(); });
  return command::Reply::null();
}

}  // namespace vedur::capture::clips
