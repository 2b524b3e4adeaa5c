// The replay video thread on the simulated machine: the encoded size, the pacing of still and
// moving sources, a resize, the 10-bit fallback, and each fatal set-up step with the stop
// reason it leaves; plus the matching of encoder output to capture times.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "capture/clips/replay_video.h"
#include "capture/replay_threads/replay_world.h"
#include "support/log_capture.h"

#include <nlohmann/json.hpp>

using namespace vedur;
using namespace vedur::capture::clips;
using namespace std::chrono_literals;
namespace sim = vedur::os::sim;

namespace {

// --- pure parts ----------------------------------------------------------------------------------

TEST(ReplayOutputSize, FitsTheBoxAsTheCaptureExpects) {
  struct Row {
    uint32_t w, h, max_w, max_h;
    std::optional<ReplaySize> want;
  };
  const Row rows[] = {
      {2560, 1440, 1920, 1080, ReplaySize{1920, 1080}},  // scaled onto the box: only made even
      {2560, 1600, 1920, 1080, ReplaySize{1728, 1072}},  // 0.675 gives 1728 x 1080, then /16
      {1919, 1079, 1920, 1080, ReplaySize{1918, 1078}},  // inside the box: made even
      {1920, 1080, 1920, 1080, ReplaySize{1920, 1080}},
      {1921, 1081, 1921, 1081, ReplaySize{1920, 1080}},  // an odd box is made even too
      {1, 1, 1920, 1080, std::nullopt},                   // "Capture target too small"
      {4000, 10, 1920, 1080, ReplaySize{1920, 16}},       // a side under 16 stays 16
      {0, 2000, 0, 1080, std::nullopt},                   // 0/0: the height's ratio is used
  };
  for (const Row& r : rows) {
    EXPECT_EQ(replay_output_size(r.w, r.h, r.max_w, r.max_h), r.want) << r.w << "x" << r.h;
  }
}

TEST(ReplayFrameInterval, OneSecondBelowTwoFps) {
  EXPECT_EQ(replay_frame_interval(0), 1s);
  EXPECT_EQ(replay_frame_interval(1), 1s);
  EXPECT_EQ(replay_frame_interval(2), 500ms);
  EXPECT_EQ(replay_frame_interval(60), std::chrono::nanoseconds(16'666'666));
}

TEST(ReplaySizeTracking, AnswersPerFrame) {
  const core::Instant t0{};
  ReplaySizeTracker t;
  // A zero side is ignored.
  EXPECT_EQ(track_target_size_replay(t, 0, 10, 100, 100, 100, 100, t0), kReplayIgnoreFrame);
  EXPECT_EQ(track_target_size_replay(t, 10, 10, 100, 0, 100, 100, t0), kReplayIgnoreFrame);
  // Content of the texture size: nothing pending.
  EXPECT_EQ(track_target_size_replay(t, 100, 100, 100, 100, 100, 100, t0), kReplayUseFrame);
  EXPECT_FALSE(t.pending_since);
  // Content shrinks: pending from then; the same size again keeps the first instant.
  EXPECT_EQ(track_target_size_replay(t, 80, 60, 100, 100, 100, 100, t0 + 1s), kReplayUseFrame);
  ASSERT_TRUE(t.pending_since);
  EXPECT_EQ(*t.pending_since, t0 + 1s);
  EXPECT_EQ(track_target_size_replay(t, 80, 60, 100, 100, 100, 100, t0 + 2s), kReplayUseFrame);
  EXPECT_EQ(*t.pending_since, t0 + 1s);
  // Another size starts the wait again.
  EXPECT_EQ(track_target_size_replay(t, 70, 60, 100, 100, 100, 100, t0 + 3s), kReplayUseFrame);
  EXPECT_EQ(*t.pending_since, t0 + 3s);
  // Back to the texture size: cleared.
  EXPECT_EQ(track_target_size_replay(t, 100, 100, 100, 100, 100, 100, t0 + 4s), kReplayUseFrame);
  EXPECT_FALSE(t.pending_since);
  // A texture of another size is a resize now, clearing what was pending.
  EXPECT_EQ(track_target_size_replay(t, 80, 60, 100, 100, 100, 100, t0 + 5s), kReplayUseFrame);
  EXPECT_EQ(track_target_size_replay(t, 120, 100, 120, 100, 100, 100, t0 + 6s), kReplayResized);
  EXPECT_FALSE(t.pending_since);
  // A rebuilt size (never set by the replay itself) is ignored until the source size returns.
  t.rebuilt = true;
  t.rebuilt_width = 120;
  t.rebuilt_height = 100;
  EXPECT_EQ(track_target_size_replay(t, 120, 100, 120, 100, 100, 100, t0), kReplayIgnoreFrame);
  EXPECT_EQ(track_target_size_replay(t, 100, 100, 100, 100, 100, 100, t0), kReplayUseFrame);
  EXPECT_FALSE(t.rebuilt);
}

TEST(PendingCaptureTimes, NumberedInputsFindTheirOwnTime) {
  PendingCaptureTimes p;
  p.push(10, 1000);
  p.push(11, 2000);
  p.push(12, 3000);
  // Input 10 never came out (the encoder skipped it): 11's packet still has 11's time, and
  // 10 is given up.
  EXPECT_EQ(p.take(11, 9999), 2000u);
  EXPECT_EQ(p.size(), 1u);
  EXPECT_EQ(p.take(12, 9999), 3000u);
  // Nothing waits: the pass's own time.
  EXPECT_EQ(p.take(13, 9999), 9999u);
}

TEST(PendingCaptureTimes, UnnumberedInputsGoInOrderAndTheQueueStaysBounded) {
  PendingCaptureTimes p;
  // A packet one encode late takes the oldest time.
  p.push(std::nullopt, 1000);
  p.push(std::nullopt, 2000);
  EXPECT_EQ(p.take(std::nullopt, 0), 1000u);
  EXPECT_EQ(p.take(std::nullopt, 0), 2000u);
  // An encoder that drops every input: the queue never holds more than the bound, so a packet
  // that finally comes is at most kLimit inputs behind.
  for (uint64_t i = 0; i < 100; ++i) p.push(std::nullopt, i * 100);
  EXPECT_EQ(p.size(), PendingCaptureTimes::kLimit);
  EXPECT_EQ(p.take(std::nullopt, 0), (100 - PendingCaptureTimes::kLimit) * 100);
  // A withdrawn input leaves no time behind.
  PendingCaptureTimes q;
  q.push(1, 10);
  q.push(2, 20);
  q.withdraw_newest();
  EXPECT_EQ(q.take(2, 77), 10u);
}

// --- the thread ---------------------------------------------------------------------------------

class ReplayVideoThread : public test::ReplayWorld {
 protected:
  struct Run {
    std::atomic<bool> ended{false};
    std::thread thread;
    core::StopFlag stop = core::make_stop_flag();
    ~Run() {
      core::request_stop(stop);
      if (thread.joinable()) thread.join();
    }
  };

  void start(Run& run, std::shared_ptr<ReplayRing> ring, uint32_t fps = 30, bool h264 = true,
             std::string target = "hwnd:" + std::to_string(kGameWindow)) {
    ReplayVideoStart s{.target_id = std::move(target), .ring = std::move(ring), .stop = run.stop,
                       .max_width = 1920, .max_height = 1080, .fps = fps, .bitrate_bps = 2'000'000,
                       .is_h264 = h264};
    run.thread = std::thread([this, s = std::move(s), &run]() mutable {
      run_replay_video(std::move(s), clock_);
      run.ended = true;
    });
  }

  // Stops the thread and lets it finish on the clock.
  void stop(Run& run) {
    core::request_stop(run.stop);
    ASSERT_TRUE(drive(5s, 0, [&] { return run.ended.load(); }));
    run.thread.join();
  }

  static std::vector<RingVideoSample> samples(const ReplayRing& ring) {
    return ring.read([](const RingState& s) { return std::vector<RingVideoSample>(s.video.begin(), s.video.end()); });
  }
  static RingStreamDescription description(const ReplayRing& ring) {
    return ring.read([](const RingState& s) { return s.stream; });
  }
};

TEST_F(ReplayVideoThread, AStillSourceIsEncodedEveryHalfSecond) {
  auto ring = make_ring();
  Run run;
  start(run, ring, 30);
  ASSERT_TRUE(drive(2300ms, 1));
  stop(run);
  EXPECT_FALSE(replay_stop_reason().get()) << *replay_stop_reason().get();
  const RingStreamDescription d = description(*ring);
  EXPECT_EQ(d.width, 320u);
  EXPECT_EQ(d.height, 180u);
  EXPECT_EQ(d.fps, 30u);
  EXPECT_TRUE(d.h264);
  const auto v = samples(*ring);
  ASSERT_GE(v.size(), 4u);
  EXPECT_TRUE(v.front().keyframe);
  for (size_t i = 1; i < v.size(); ++i) {
    const int64_t gap = int64_t(v[i].timestamp_us) - int64_t(v[i - 1].timestamp_us);
    EXPECT_GE(gap, 500'000) << i;
    EXPECT_LE(gap, 540'000) << i;  // the next due slot after the half second
  }
}

TEST_F(ReplayVideoThread, ASourceFasterThanTheRateIsEncodedOncePerInterval) {
  set_game_picture({sim::Picture::Kind::Moving, 0x3050A0, 7});
  // Without a minimum update interval the source delivers every 60 Hz refresh.
  sim::FaultPlan::global().add({.call = "IGraphicsCaptureSession5::put_MinUpdateInterval"});
  auto ring = make_ring(30'000'000, 10);
  Run run;
  start(run, ring, 10);
  ASSERT_TRUE(drive(1550ms, 1));
  stop(run);
  const auto v = samples(*ring);
  ASSERT_GE(v.size(), 12u);
  for (size_t i = 1; i < v.size(); ++i) {
    const int64_t gap = int64_t(v[i].timestamp_us) - int64_t(v[i - 1].timestamp_us);
    EXPECT_GE(gap, 99'000) << i;
    EXPECT_LE(gap, 101'000) << i;
  }
}


TEST_F(ReplayVideoThread, AContentResizeEndsTheCaptureHalfASecondLaterUnlessItReturns) {
  auto ring = make_ring();
  Run run;
  core::Instant ended_at{};
  start(run, ring, 30);
  ASSERT_TRUE(drive(300ms, 1));
  // Resized and back within the half second: the capture goes on.
  ASSERT_TRUE(sim::World::global().resize(kGameWindow, 300, 160));
  ASSERT_TRUE(drive(300ms, 1));
  ASSERT_TRUE(sim::World::global().resize(kGameWindow, 320, 180));
  ASSERT_TRUE(drive(700ms, 1));
  EXPECT_FALSE(run.ended.load());
  EXPECT_FALSE(replay_stop_reason().get());
  // Resized for good: the end comes 500 ms after the first frame of the new size.
  ASSERT_TRUE(sim::World::global().resize(kGameWindow, 300, 160));
  const core::Instant resized_at = clock_.now();
  ASSERT_TRUE(drive(2s, 0, [&] {
    if (run.ended.load() && ended_at == core::Instant{}) ended_at = clock_.now();
    return run.ended.load();
  }));
  run.thread.join();
  EXPECT_EQ(replay_stop_reason().get(), std::optional<std::string>("capture source resized"));
  EXPECT_GE(ended_at - resized_at, 500ms);
  EXPECT_LE(ended_at - resized_at, 600ms);
}

class ReplayTenBit : public ReplayVideoThread, public ::testing::WithParamInterface<bool> {
 protected:
  void adjust(sim::Desktop& d) override {
    auto gpu = nlohmann::json::parse(d.sections.at("gpu"));
    gpu["p010Output"] = GetParam();
    d.sections["gpu"] = gpu.dump();
  }
};

TEST_P(ReplayTenBit, Av1AsksForTenBitsAndFallsBackToEightWithoutP010) {
  const bool p010 = GetParam();
  test::LogCapture log;
  auto ring = make_ring(30'000'000, 30, false);
  Run run;
  start(run, ring, 30, false);
  ASSERT_TRUE(drive(1200ms, 1));
  stop(run);
  EXPECT_FALSE(replay_stop_reason().get()) << *replay_stop_reason().get();
  const RingStreamDescription d = description(*ring);
  EXPECT_FALSE(d.h264);
  EXPECT_EQ(d.ten_bit, p010);
  EXPECT_EQ(log.matching("[Replay] P010 unavailable (").size(), p010 ? 0u : 1u);
  EXPECT_EQ(log.matching(p010 ? "ten_bit=true" : "ten_bit=false").size(), 1u);
  EXPECT_GE(samples(*ring).size(), 2u) << "the 8-bit encoder fills the ring";
}
INSTANTIATE_TEST_SUITE_P(P010, ReplayTenBit, ::testing::Bool());

// Each fatal step ends the thread with its text as the stop reason and nothing in the ring.
TEST_F(ReplayVideoThread, EachFatalStepLeavesItsStopReason) {
  struct Row {
    const char* name;
    std::vector<sim::Fault> faults;
    std::function<void()> desktop;  // a change of the machine
    const char* reason;             // the stop reason's beginning
  };
  auto fail = [](const char* call) { return sim::Fault{.call = call}; };
  const std::vector<Row> rows = {
      {"apartment", {fail("CoInitializeEx")}, {}, "CoInitializeEx: "},
      {"device", {fail("D3D11CreateDevice")}, {}, "D3D11 device: "},
      {"item", {fail("IGraphicsCaptureItemInterop::CreateForWindow")}, {}, "Capture item: "},
      {"session", {fail("Direct3D11CaptureFramePool::CreateFreeThreaded")}, {}, "WGC session: "},
      {"converter", {fail("ID3D11VideoDevice::CreateVideoProcessor")}, {}, "GpuConverter: "},
  };
  const sim::Desktop original = sim::World::global().snapshot();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim::World::global().load(original);
    sim::FaultPlan::global().reset();
    replay_stop_reason().set(std::string("an older text"));
    for (const auto& f : row.faults) sim::FaultPlan::global().add(f);
    auto ring = make_ring();
    Run run;
    const size_t timer_periods = os::win::timer_period_requests(1);
    start(run, ring, 30);
    if (row.desktop) {
      ASSERT_TRUE(drive(50ms, 0, [&] { return run.ended.load(); }));
      row.desktop();
    }
    ASSERT_TRUE(drive(2s, 0, [&] { return run.ended.load(); }));
    ASSERT_TRUE(run.ended.load());
    run.thread.join();
    const auto reason = replay_stop_reason().get();
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->starts_with(row.reason)) << *reason;
    EXPECT_TRUE(samples(*ring).empty());
    EXPECT_EQ(os::win::timer_period_requests(1), timer_periods) << "the timer period outlived the thread";
  }
}

TEST_F(ReplayVideoThread, ATooSmallTargetAndAFailedCopyTextureEndTheThread) {
  // The copy texture is the texture made just before the converter's output texture: count the
  // textures a capture makes up to its stream description, then fail that one.
  uint64_t made = 0;
  {
    auto ring = make_ring();
    Run run;
    const uint64_t before = sim::FaultPlan::global().calls("ID3D11Device::CreateTexture2D");
    start(run, ring, 30);
    ASSERT_TRUE(drive(2s, 0, [&] { return description(*ring).width != 0; }));
    made = sim::FaultPlan::global().calls("ID3D11Device::CreateTexture2D") - before;
    stop(run);
  }
  ASSERT_GE(made, 2u);
  struct Row {
    const char* name;
    std::function<void()> prepare;
    const char* reason;
  };
  const std::vector<Row> rows = {
      {"copy texture",
       [&] {
         sim::FaultPlan::global().reset();
         sim::FaultPlan::global().add({.call = "ID3D11Device::CreateTexture2D", .nth = made - 1});
       },
       "Copy texture: "},
      {"too small",
       [] {
         sim::FaultPlan::global().reset();
         ASSERT_TRUE(sim::World::global().resize(kGameWindow, 1, 1));
       },
       "Capture target too small"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.prepare();
    replay_stop_reason().set(std::nullopt);
    auto ring = make_ring();
    Run run;
    start(run, ring, 30);
    ASSERT_TRUE(drive(2s, 0, [&] { return run.ended.load(); }));
    run.thread.join();
    const auto reason = replay_stop_reason().get();
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->starts_with(row.reason)) << *reason;
  }
}

TEST_F(ReplayVideoThread, AStopDuringTheFirstFrameWaitEndsQuietly) {
  sim::FaultPlan::global().add({.call = "Direct3D11CaptureFramePool::TryGetNextFrame"});
  test::LogCapture log;
  auto ring = make_ring();
  Run run;
  start(run, ring, 30);
  ASSERT_TRUE(drive(1s, 1));
  EXPECT_FALSE(run.ended.load());
  const core::Instant stopped_at = clock_.now();
  stop(run);
  EXPECT_LE(clock_.now() - stopped_at, 200ms) << "the stop waited out the first-frame wait";
  EXPECT_FALSE(replay_stop_reason().get());
  EXPECT_TRUE(log.matching("[Replay] capture of").empty()) << "no end log before the loop";
  EXPECT_TRUE(log.matching("[Replay] video loop ended").empty());
}

TEST_F(ReplayVideoThread, AStoppedCaptureLogsWhatItDeliveredAndEncoded) {
  test::LogCapture log;
  auto ring = make_ring();
  Run run;
  start(run, ring, 30);
  ASSERT_TRUE(drive(1200ms, 1));
  stop(run);
  const auto lines = log.matching("[Replay] capture of hwnd:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("ended (stopped) after 1s:"), std::string::npos) << lines[0].message;
  const size_t n = samples(*ring).size();
  EXPECT_NE(lines[0].message.find(fmt::format(", {} encoded", n)), std::string::npos) << lines[0].message;
  EXPECT_EQ(lines[0].target, "app_lib::capture::clips::replay::video");
}

}  // namespace
