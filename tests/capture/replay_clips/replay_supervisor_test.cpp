// The replay supervisor and session: settings clamps, the supervisor's decisions cycle by cycle
// (scripted game detection on a virtual clock), thread start failures, the stop reason's
// ownership and the two stop tasks.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "capture/clips/replay_session.h"
#include "capture/clips/ring.h"
#include "core/log.h"
#include "replay_clips_support.h"
#include "scripted_ring_threads.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace vedur::capture::clips {
namespace {

using namespace std::chrono_literals;
using replay_test::ScriptedRingThreads;

// Waits (real time, generously bounded) until `cond` holds.
template <class F>
bool eventually(F cond) {
  return test::eventually(cond);
}

TEST(ReplaySettingsFrom, ClampTable) {
  struct Row {
    uint32_t window_seconds, kbps;
    std::string codec;
    uint64_t window_us;
    uint32_t bitrate_bps;
    bool h264;
  };
  const Row rows[] = {
      {0, 0, "av1", 30'000'000, 1'000'000, false},
      {30, 1000, "h264", 30'000'000, 1'000'000, true},
      {31, 1001, "H264", 31'000'000, 1'001'000, false},
      {90, 12000, "", 90'000'000, 12'000'000, false},
      {1000, 4'294'967, "h264 ", 90'000'000, 4'294'967'000u, false},
      {91, 4'294'968, "h264", 90'000'000, UINT32_MAX, true},
      {UINT32_MAX, UINT32_MAX, "h264", 90'000'000, UINT32_MAX, true},
  };
  for (const Row& r : rows) {
    ReplayRequest q;
    q.width = 1920;
    q.height = 1080;
    q.fps = 60;
    q.window_seconds = r.window_seconds;
    q.bitrate_kbps = r.kbps;
    q.codec = r.codec;
    ReplaySettings s = replay_settings_from(q);
    EXPECT_EQ(s.window_us, r.window_us) << r.window_seconds;
    EXPECT_EQ(s.bitrate_bps, r.bitrate_bps) << r.kbps;
    EXPECT_EQ(s.h264, r.h264) << r.codec;
    EXPECT_EQ(s.width, 1920u);
    EXPECT_EQ(s.height, 1080u);
    EXPECT_EQ(s.fps, 60u);
  }
}

class ReplaySupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ReplayDeps d;
    d.clock = &clock_;
    d.threads = threads_->starts();
    d.scan_games = [this] {
      std::lock_guard lock(game_mutex_);
      return game_;
    };
    d.start_games_db_loader = [this](const std::filesystem::path&) {
      ++loader_starts_;
      if (loader_throws_) throw std::runtime_error("loader exploded");
    };
    d.primary_monitor_target = [] { return std::string("monitor:65537"); };
    control_ = std::make_shared<ReplayControl>(d);
  }
  void TearDown() override {
    core::set_thread_start_fault(nullptr);
    control_->stop_replay_sync_task();
    EXPECT_EQ(threads_->alive.load(), 0);
  }

  void set_game(std::optional<std::pair<std::string, std::string>> g) {
    std::lock_guard lock(game_mutex_);
    if (!g) {
      game_.reset();
      return;
    }
    platform::DetectedGame game;
    game.name = g->first;
    game.target_id = g->second;
    game.exe = "game.exe";
    game_ = game;
  }
  SupervisorState state(bool game_only) {
    SupervisorState s;
    s.settings.window_us = 30'000'000;
    s.settings.fps = 30;
    s.settings.bitrate_bps = 8'000'000;
    s.game_only = game_only;
    s.stop = core::make_stop_flag();
    return s;
  }
  std::string target() {
    auto st = control_->replay_session_status();
    return st ? st->target : std::string();
  }
  std::vector<std::string> take_logs() {
    auto lines = logs_.messages(kReplayLogTarget);
    logs_.clear();
    return lines;
  }
  ReplayRequest request(uint32_t kbps, bool game_only = false) {
    ReplayRequest q;
    q.width = 1280;
    q.height = 720;
    q.fps = 30;
    q.bitrate_kbps = kbps;
    q.codec = "h264";
    q.game_only = game_only;
    q.window_seconds = 30;
    return q;
  }
  AppDataDirFn app_data() {
    return [this]() -> Result<std::filesystem::path> { return tmp_.path(); };
  }

  replay_test::TempDir tmp_;
  core::VirtualClock clock_{core::WallTime(std::chrono::seconds(1'700'000'000)), false};
  std::shared_ptr<ScriptedRingThreads> threads_ = std::make_shared<ScriptedRingThreads>();
  std::mutex game_mutex_;
  std::optional<platform::DetectedGame> game_;
  std::atomic<int> loader_starts_{0};
  std::atomic<bool> loader_throws_{false};
  test::LogCapture logs_{core::log::Level::Info};
  std::shared_ptr<ReplayControl> control_;
};

TEST_F(ReplaySupervisorTest, GameOnlyCycleTable) {
  using Game = std::optional<std::pair<std::string, std::string>>;
  struct Step {
    Game game;
    core::Duration advance;
    int video_starts;
    std::string target;  // "" = no session afterwards
    std::vector<std::string> logs;
  };
  const Step steps[] = {
      {Game({"Game A", "hwnd:10"}), 0s, 1, "hwnd:10", {"[Replay] ring → Game A (hwnd:10)"}},
      {Game({"Game A", "hwnd:10"}), 5s, 1, "hwnd:10", {}},
      // A new window of the game: restarted on it.
      {Game({"Game A", "hwnd:11"}), 5s, 2, "hwnd:11",
       {"[Replay] session stopped", "[Replay] ring → Game A (hwnd:11)"}},
      // The game goes; found again within the grace: kept.
      {std::nullopt, 5s, 2, "hwnd:11", {}},
      {std::nullopt, 40s, 2, "hwnd:11", {}},
      {Game({"Game A", "hwnd:11"}), 2s, 2, "hwnd:11", {}},
      // Gone again: the grace counts from this first miss, in whole seconds.
      {std::nullopt, 5s, 2, "hwnd:11", {}},
      {std::nullopt, 44900ms, 2, "hwnd:11", {}},
      {std::nullopt, 100ms, 2, "", {"[Replay] session stopped", "[Replay] game closed — waiting for the next one"}},
      {std::nullopt, 5s, 2, "", {}},
      // A game found by its process only: the primary monitor, the log naming the game.
      {Game({"Game B", ""}), 5s, 3, "monitor:65537", {"[Replay] ring → Game B (monitor:65537)"}},
      {Game({"Game B", ""}), 5s, 3, "monitor:65537", {}},
      // Empty target while running: kept whatever the session's target.
      {Game({"Game C", ""}), 5s, 3, "monitor:65537", {}},
      {Game({"Game C", "hwnd:12"}), 5s, 4, "hwnd:12",
       {"[Replay] session stopped", "[Replay] ring → Game C (hwnd:12)"}},
  };
  SupervisorState st = state(true);
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    set_game(s.game);
    clock_.advance(s.advance);
    control_->supervisor_cycle(st);
    EXPECT_EQ(threads_->videos().size(), static_cast<size_t>(s.video_starts));
    EXPECT_EQ(target(), s.target);
    EXPECT_EQ(take_logs(), s.logs);
  }
}

TEST_F(ReplaySupervisorTest, RestartsOnStopReasonOrEndedVideo) {
  // Screen mode: a running session is only looked at.
  SupervisorState screen = state(false);
  control_->supervisor_cycle(screen);
  EXPECT_EQ(take_logs(), std::vector<std::string>{"[Replay] ring → screen (monitor:65537)"});
  control_->supervisor_cycle(screen);
  EXPECT_TRUE(take_logs().empty());
  EXPECT_EQ(threads_->videos().size(), 1u);

  // The video loop ends with an error: the reason is set, and the next cycle restarts.
  threads_->end_video(0, "capture lost");
  ASSERT_TRUE(eventually([&] { return control_->stop_reason().has_value(); }));
  EXPECT_EQ(*control_->stop_reason(), "capture lost");
  control_->supervisor_cycle(screen);
  EXPECT_EQ(threads_->videos().size(), 2u);
  EXPECT_FALSE(control_->stop_reason().has_value());  // cleared by the new session

  // The video thread ends without a reason: finished counts too.
  threads_->end_video(1, "");
  ASSERT_TRUE(eventually([&] { return control_->replay_session_status()->video_finished; }));
  control_->supervisor_cycle(screen);
  EXPECT_EQ(threads_->videos().size(), 3u);

  // Game-only with an empty target: the stop reason restarts on the primary monitor.
  SupervisorState game = state(true);
  set_game(std::make_pair(std::string("Game"), std::string("")));
  threads_->end_video(2, "device removed");
  ASSERT_TRUE(eventually([&] { return control_->stop_reason().has_value(); }));
  control_->supervisor_cycle(game);
  EXPECT_EQ(threads_->videos().size(), 4u);
  EXPECT_EQ(target(), "monitor:65537");
}

TEST_F(ReplaySupervisorTest, OlderSessionsVideoThreadCannotSetTheNewReason) {
  ReplaySettings settings;
  settings.window_us = 30'000'000;
  ASSERT_TRUE(control_->start_replay_session("monitor:1", settings));
  auto first = threads_->videos().at(0);
  control_->stop_replay_session();
  ASSERT_TRUE(control_->start_replay_session("monitor:2", settings));
  // The first session's thread reports late.
  first.sink("old failure");
  EXPECT_FALSE(control_->stop_reason().has_value());
  threads_->videos().at(1).sink("new failure");
  EXPECT_EQ(control_->stop_reason(), std::optional<std::string>("new failure"));
}

TEST_F(ReplaySupervisorTest, SessionGetsAtLeastOneFramePerSecond) {
  ReplaySettings settings;
  settings.window_us = 30'000'000;
  settings.fps = 0;
  settings.bitrate_bps = 1'000'000;
  ASSERT_TRUE(control_->start_replay_session("monitor:1", settings));
  EXPECT_EQ(threads_->videos().at(0).fps, 1u);
  // A second start while a session runs changes nothing.
  ASSERT_TRUE(control_->start_replay_session("monitor:9", settings));
  EXPECT_EQ(target(), "monitor:1");
  EXPECT_EQ(threads_->videos().size(), 1u);
}

TEST_F(ReplaySupervisorTest, ThreadStartFailures) {
  SupervisorState screen = state(false);
  threads_->refuse_video = true;
  control_->supervisor_cycle(screen);
  EXPECT_EQ(take_logs(), std::vector<std::string>{
                             "[Replay] couldn't capture the screen: Resource temporarily unavailable"});
  EXPECT_FALSE(control_->replay_session_status());
  EXPECT_EQ(threads_->started.load(), 0);

  // The audio thread refused: the video thread already started is stopped and joined.
  threads_->refuse_video = false;
  threads_->refuse_audio = true;
  SupervisorState game = state(true);
  set_game(std::make_pair(std::string("Game A"), std::string("hwnd:5")));
  control_->supervisor_cycle(game);
  EXPECT_EQ(take_logs(), std::vector<std::string>{
                             "[Replay] couldn't capture Game A: Resource temporarily unavailable"});
  EXPECT_FALSE(control_->replay_session_status());
  EXPECT_EQ(threads_->started.load(), 1);
  EXPECT_TRUE(eventually([&] { return threads_->alive.load() == 0; }));

  // The next cycle tries again.
  threads_->refuse_audio = false;
  control_->supervisor_cycle(game);
  EXPECT_EQ(target(), "hwnd:5");
}

TEST_F(ReplaySupervisorTest, StartRefusals) {
  // The application data folder does not resolve: refused, the mode flag already stored.
  AppDataDirFn failing = []() -> Result<std::filesystem::path> { return Err("app data dir: no home"); };
  Status s = control_->start_instant_replay(request(2000, true), failing);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "app data dir: no home");
  EXPECT_FALSE(control_->supervisor_running());
  EXPECT_TRUE(control_->game_only());

  // The system refuses the supervisor thread.
  core::set_thread_start_fault([](std::string_view name) { return name == "replay-supervisor" ? EAGAIN : 0; });
  s = control_->start_instant_replay(request(2000), app_data());
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().empty());
  EXPECT_FALSE(control_->supervisor_running());
  EXPECT_FALSE(control_->game_only());
}

// Game detection comes from the program at start: until it is given, a game-only replay is
// refused; once given, the supervisor starts the loader with it and records the game it finds.
TEST_F(ReplaySupervisorTest, GameOnlyReplayUsesTheGameDetectionTheProgramGives) {
  ReplayDeps d;
  d.clock = &clock_;
  d.threads = threads_->starts();
  d.primary_monitor_target = [] { return std::string("monitor:65537"); };
  auto control = std::make_shared<ReplayControl>(d);
  const Status refused = control->start_instant_replay(request(2000, true), app_data());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "game detection is not available");
  EXPECT_FALSE(control->supervisor_running());

  std::atomic<int> loader_starts{0};
  control->set_game_detection(
      [this] {
        std::lock_guard lock(game_mutex_);
        return game_;
      },
      [&loader_starts](const std::filesystem::path&) { ++loader_starts; });
  set_game(std::make_pair(std::string("Game"), std::string("hwnd:42")));
  ASSERT_TRUE(control->start_instant_replay(request(2000, true), app_data()));
  ASSERT_TRUE(eventually([&] {
    auto status = control->replay_session_status();
    return status && status->target == "hwnd:42";
  }));
  EXPECT_EQ(loader_starts.load(), 1);
  control->stop_replay_sync_task();
}

TEST_F(ReplaySupervisorTest, SecondStartKeepsTheFirstSettings) {
  ASSERT_TRUE(control_->start_instant_replay(request(2000), app_data()));
  ASSERT_TRUE(eventually([&] { return threads_->videos().size() == 1; }));
  ASSERT_TRUE(control_->start_instant_replay(request(9000, true), app_data()));
  ASSERT_TRUE(eventually([&] { return loader_starts_.load() >= 1; }));
  EXPECT_EQ(threads_->videos().at(0).bitrate_bps, 2'000'000u);
  EXPECT_FALSE(control_->game_only());
  EXPECT_EQ(loader_starts_.load(), 1);
  control_->stop_replay_task();
  auto logs = take_logs();
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[logs.size() - 2], "[Replay] session stopped");
  EXPECT_EQ(logs.back(), "[Replay] stopped");
  EXPECT_FALSE(control_->supervisor_running());
}

TEST_F(ReplaySupervisorTest, AnEndedSupervisorDoesNotTurnStartsIntoNoOps) {
  loader_throws_ = true;
  ASSERT_TRUE(control_->start_instant_replay(request(2000), app_data()));
  ASSERT_TRUE(eventually([&] { return !control_->supervisor_running(); }));
  loader_throws_ = false;
  ASSERT_TRUE(control_->start_instant_replay(request(3000), app_data()));
  ASSERT_TRUE(eventually([&] { return threads_->videos().size() == 1; }));
  EXPECT_EQ(loader_starts_.load(), 2);
  EXPECT_EQ(threads_->videos().at(0).bitrate_bps, 3'000'000u);
}

TEST_F(ReplaySupervisorTest, StopSyncAnswersAfterEveryRingThreadEnded) {
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(control_->start_instant_replay(request(2000), app_data()));
    ASSERT_TRUE(eventually([&] { return threads_->alive.load() == 2; }));
    control_->stop_replay_sync_task();
    // The supervisor stopped the session on its way out and left the joins to a helper; the
    // sync stop waits for them all the same.
    EXPECT_EQ(threads_->alive.load(), 0);
    EXPECT_EQ(control_->ring_threads_ending(), 0u);
    EXPECT_FALSE(control_->supervisor_running());
    EXPECT_EQ(take_logs().back(), "[Replay] stopped, threads joined");
  }
}

TEST_F(ReplaySupervisorTest, StopsWithNothingRunning) {
  control_->stop_replay_task();
  EXPECT_EQ(take_logs(), std::vector<std::string>{"[Replay] stopped"});
  control_->stop_replay_sync_task();
  EXPECT_EQ(take_logs(), std::vector<std::string>{"[Replay] stopped, threads joined"});
}

// Frame rates and bit rates past what a replay records with are refused with their reason,
// whether or not replay runs, and start nothing; the largest accepted ones start it. Windows
// outside 30 to 90 s are taken as the nearer of the two (the clamp table), never refused.
TEST_F(ReplaySupervisorTest, FrameRatesAndBitRatesBeyondAReplaysAreRefused) {
  const struct {
    uint32_t fps, kbps, window;
    const char* refusal;
  } rows[] = {
      {241, 2000, 30, "fps 241 is above 240: a replay records at most 240 frames a second"},
      {UINT32_MAX, 2000, 30, "fps 4294967295 is above 240: a replay records at most 240 frames a second"},
      {30, 100'001, 30, "bitrateKbps 100001 is above 100000: a replay records at most 100000 kbps"},
      {30, UINT32_MAX, 30, "bitrateKbps 4294967295 is above 100000: a replay records at most 100000 kbps"},
      {UINT32_MAX, UINT32_MAX, 30, "fps 4294967295 is above 240: a replay records at most 240 frames a second"},
  };
  for (bool running : {false, true}) {
    SCOPED_TRACE(running ? "while replay runs" : "while replay is off");
    for (const auto& r : rows) {
      ReplayRequest q = request(r.kbps);
      q.fps = r.fps;
      q.window_seconds = r.window;
      Status s = control_->start_instant_replay(q, app_data());
      ASSERT_FALSE(s) << r.fps << " fps, " << r.kbps << " kbps, " << r.window << " s";
      EXPECT_EQ(s.error(), r.refusal);
      EXPECT_EQ(control_->supervisor_running(), running);
    }
    if (running) break;
    ReplayRequest top = request(kReplayMaxBitrateKbps);
    top.fps = kReplayMaxFps;
    top.window_seconds = kReplayWindowMaxSeconds;
    ASSERT_TRUE(control_->start_instant_replay(top, app_data()));
    ASSERT_TRUE(eventually([&] { return threads_->videos().size() == 1; }));
    EXPECT_EQ(threads_->videos().at(0).fps, 240u);
    EXPECT_EQ(threads_->videos().at(0).bitrate_bps, 100'000'000u);
  }
  EXPECT_EQ(threads_->videos().size(), 1u) << "the refusals while it ran changed nothing";
}

}  // namespace
}  // namespace vedur::capture::clips
