// The capture loop's decisions (audience cadence, pacing gate, refresh encodes, silence, the
// source-loss wait) and the per-frame step, on a share context built by hand around real
// stand-in encoders at a small size, with the frame channel read back directly.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "capture/encode/encoder.h"
#include "capture/encode/share_stats.h"
#include "capture/platform/device.h"
#include "capture/session/capture_session.h"
#include "capture/session/slots.h"
#include "capture/session/stats.h"
#include "os/sim/fault_plan.h"
#include "os/sim/scenario.h"
#include "os/sim/world.h"
#include "support/log_capture.h"
#include "support/quiet_clock.h"
#include "support/share_session.h"
#include "support/wait.h"
#include "support/windowless_backend.h"
#include "video_decoders.h"

using namespace vedur;
using namespace vedur::capture::session;
using namespace std::chrono_literals;
namespace gpu = vedur::os::gpu;

namespace {

constexpr uint32_t kW = 160, kH = 96, kFps = 30;

// The events the share sends to the page, each with its payload exactly as written.
class RawEvents final : public test::WindowlessBackend {
 public:
  Status emit(std::string_view event, const std::string& payload_json) override {
    std::lock_guard lock(mutex_);
    sent_.emplace_back(std::string(event), payload_json);
    return Ok();
  }
  std::vector<std::string> payloads(std::string_view event) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, payload] : sent_) {
      if (name == event) out.push_back(payload);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> sent_;
};

// A share context as set-up leaves it, without a capture source: device, encoder, converter,
// a staged grey picture, controller, budget and the frame channel (its receiving end kept
// here).
class SessionRig : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = os::sim::World::global().snapshot();
    os::sim::World::global().load(os::sim::default_desktop());
    os::sim::FaultPlan::global().reset();
    capture_stats().owner.store(0);
    stream_watchers.reset();
    preview_on.store(false);
    recording_armed.store(false);
    app_core_ = std::make_shared<os::shell::AppCore>();
    app_core_->self = app_core_;
    auto events = std::make_unique<RawEvents>();
    events_sent_ = events.get();
    app_core_->backend = std::move(events);
  }
  void TearDown() override {
    session_.reset();
    app_core_.reset();
    os::sim::World::global().set_clock(nullptr);
    os::sim::World::global().load(saved_);
    stream_watchers.reset();
    preview_on.store(false);
    recording_armed.store(false);
  }

  // A share of `w` x `h` (source and encode size).
  CaptureSession& build(core::Clock& clock, bool is_h264 = true, uint32_t w = kW, uint32_t h = kH) {
    session_.reset();
    auto share = test::hand_built_share(clock, {.is_h264 = is_h264, .width = w, .height = h, .fps = kFps},
                                        std::vector<uint8_t>(size_t(w) * h * 4, 0x80));
    session_ = std::move(share.session);
    session_->app = os::shell::AppHandle(app_core_);
    frames_ = std::move(share.frames);
    control_ = std::move(share.control);
    events_ = std::move(share.events);
    return *session_;
  }

  // One step whose drain waits for the step's own picture, however busy the machine: its next
  // frame is due far ahead. For shares on the machine's clock.
  static Status step_awaiting_output(CaptureSession& s) {
    s.next_frame_due = s.clock->now() + test::kPatience;
    return encode_session_frame(s);
  }

  std::vector<capture::pipeline::OutgoingFrame> sent() {
    std::vector<capture::pipeline::OutgoingFrame> out;
    while (auto f = frames_.try_recv()) out.push_back(std::move(*f));
    return out;
  }

  // Ends the session when it goes, however the test ended: declared after a QuietClockDriver,
  // it goes before the driver, while the clock the encoder's shutdown waits on still moves.
  struct SessionGoesFirst {
    std::unique_ptr<CaptureSession>& session;
    ~SessionGoesFirst() { session.reset(); }
  };

  // Outlives the session, whose encoder's shutdown may still wait on it.
  core::VirtualClock vclock_;
  std::unique_ptr<CaptureSession> session_;
  std::shared_ptr<os::shell::AppCore> app_core_;
  RawEvents* events_sent_ = nullptr;
  capture::pipeline::FrameReceiver frames_;
  capture::pipeline::ControlReceiver control_;
  capture::pipeline::EventSender events_;
  os::sim::Desktop saved_;
};

// --- the per-frame step ---------------------------------------------------------------------------

TEST_F(SessionRig, StepsServeTheJoinKeyframeAndSendEveryOutputOnTheMainLayer) {
  CaptureSession& s = build(core::system_clock());
  capture::encode::raise_join_request(s.keyframe_budget);
  const uint64_t joins = capture::encode::share_stats().idr_join.load();
  std::vector<capture::pipeline::OutgoingFrame> frames;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(step_awaiting_output(s));
    for (auto& f : sent()) frames.push_back(std::move(f));
  }
  EXPECT_EQ(capture::encode::share_stats().idr_join.load(), joins + 1) << "one join keyframe served from the budget";
  EXPECT_FALSE(s.keyframe_budget.join_request);
  ASSERT_GE(frames.size(), 8u) << "what the encoder finished reaches the frame channel, drains included; convert failures "
                               << s.convert_failures << " encode failures " << s.encode_failures << " kind "
                               << int(s.encoder.kind()) << " submits " << s.submits;
  EXPECT_TRUE(frames.front().packet.keyframe);
  size_t keyframes = 0;
  for (const auto& f : frames) {
    EXPECT_EQ(f.layer, 0);
    EXPECT_GE(f.deadline - f.captured_at, 100ms) << "send deadline at least 100 ms after capture";
    keyframes += f.packet.keyframe ? 1 : 0;
  }
  EXPECT_EQ(keyframes, 1u) << "the forced keyframe only";
  EXPECT_EQ(capture_stats().frames_encoded.load(), frames.size());
  EXPECT_EQ(capture_stats().keyframes_emitted.load(), 1u);
  EXPECT_EQ(capture_stats().width.load(), kW);
  EXPECT_EQ(s.submits, 10u);
  EXPECT_EQ(s.blobs_emitted, frames.size());
  EXPECT_TRUE(s.in_flight_captures.size() <= 10u - frames.size() + 0u);
}

TEST_F(SessionRig, ARepairRequestWaitsForThePacingAndIsCountedAsRepair) {
  CaptureSession& s = build(core::system_clock());
  ASSERT_TRUE(step_awaiting_output(s));  // the first picture is a keyframe of its own
  sent();
  const uint64_t repairs = capture::encode::share_stats().idr_repair.load();
  capture::encode::note_forced_keyframe(s.keyframe_budget, s.clock->now());
  // Forced so recently (on the machine's clock, which the steps read) that no step of a busy
  // machine comes to the end of the pacing.
  s.keyframe_budget.last_forced_keyframe += test::kPatience;
  capture::encode::request_keyframe(s.keyframe_budget, s.clock->now());
  ASSERT_TRUE(s.keyframe_budget.deferred);
  ASSERT_TRUE(step_awaiting_output(s));
  EXPECT_EQ(capture::encode::share_stats().idr_repair.load(), repairs) << "held back by the pacing";
  size_t keyframes = 0;
  for (const auto& f : sent()) keyframes += f.packet.keyframe ? 1 : 0;
  EXPECT_EQ(keyframes, 0u);
  s.keyframe_budget.last_forced_keyframe = s.clock->now() - 1s;  // the pacing has passed
  ASSERT_TRUE(step_awaiting_output(s));
  EXPECT_EQ(capture::encode::share_stats().idr_repair.load(), repairs + 1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(step_awaiting_output(s));
  for (const auto& f : sent()) keyframes += f.packet.keyframe ? 1 : 0;
  EXPECT_EQ(keyframes, 1u);
}

TEST_F(SessionRig, WhileOnlyALocalAudienceWatchesTheWireGetsOneFrameASecond) {
  CaptureSession& s = build(core::system_clock());
  s.wire_idle = true;
  // Just sent: no step of a busy machine comes a second after it.
  s.last_wire_send_at = s.clock->now() + test::kPatience;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(step_awaiting_output(s));
  EXPECT_TRUE(sent().empty());
  EXPECT_GT(capture_stats().frames_encoded.load(), 0u) << "still encoded at the full rate";
  s.last_wire_send_at = s.clock->now() - 1s;
  ASSERT_TRUE(step_awaiting_output(s));
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(SessionRig, PacketsBelowTheResumeMarkAreDroppedWithTheirCaptureInstants) {
  CaptureSession& s = build(core::system_clock());
  s.resume_mark = 1'000'000;  // every packet of this encoder is from before the mark
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(encode_session_frame(s));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(capture_stats().frames_encoded.load(), 0u);
  EXPECT_EQ(s.in_flight_captures.size() + s.blobs_emitted, 4u) << "each dropped packet consumed its instant";
}

// NVENC hands each packet back with its picture's number. A picture it answers with nothing
// (its bitstream locks empty) is given up once a later picture's packet comes: every packet
// goes out with its own picture's capture instant, and the instants waiting for an answer stay
// bounded however many pictures in a row come back empty.
TEST_F(SessionRig, APictureAnsweredWithNothingLeavesLaterFramesTheirOwnCaptureInstants) {
  struct Case {
    const char* name;
    os::sim::Fault fault;
    uint64_t last_empty;  // the number of the last picture answered with nothing
  };
  const Case cases[] = {
      {"the third picture", {.call = "NvEncLockBitstream", .kind = os::sim::FaultKind::Empty, .nth = 3}, 2},
      {"more pictures in a row than wait",
       {.call = "NvEncLockBitstream", .kind = os::sim::FaultKind::Empty, .times = 12},
       11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    os::sim::FaultPlan::global().reset();
    core::VirtualClock& clock = vclock_;
    os::sim::World::global().set_clock(&clock);
    CaptureSession& s = build(clock);
    os::sim::FaultPlan::global().add(c.fault);
    const core::Instant first_capture = clock.now();
    std::map<uint64_t, core::Instant> captured_at;  // by picture number
    std::vector<capture::pipeline::OutgoingFrame> frames;
    for (int i = 0; i < 24; ++i) {
      const auto number = capture::encode::next_input_stamp(s.encoder);
      ASSERT_TRUE(number);
      captured_at[*number] = s.current_capture_instant.emplace(first_capture + i * 33ms);
      ASSERT_TRUE(encode_session_frame(s));
      EXPECT_LE(s.in_flight_captures.size(), capture::encode::PendingInputTimes<core::Instant>::kLimit);
      for (auto& f : sent()) frames.push_back(std::move(f));
    }
    ASSERT_EQ(s.encoder.kind(), capture::encode::BackendKind::Nvenc);
    ASSERT_FALSE(frames.empty());
    EXPECT_GT(frames.back().packet.timestamp, c.last_empty) << "pictures after the empty ones went out";
    for (const auto& f : frames) {
      ASSERT_TRUE(captured_at.count(f.packet.timestamp)) << f.packet.timestamp;
      EXPECT_EQ((f.captured_at - first_capture) / 1ms, (captured_at[f.packet.timestamp] - first_capture) / 1ms)
          << "picture " << f.packet.timestamp;
    }
  }
}

TEST_F(SessionRig, ALateStepReanchorsTheSchedule) {
  CaptureSession& s = build(core::system_clock());
  const auto before = s.clock->now();
  s.next_frame_due = before - 10s;
  ASSERT_TRUE(encode_session_frame(s));
  // The step's own time on a busy machine lies between the two readings.
  EXPECT_GT(s.next_frame_due, before) << "now + one interval, not a catch-up";
  EXPECT_LE(s.next_frame_due, s.clock->now() + s.frame_interval);
}

// A refresh encode is stamped with its step's start. A captured picture delivered after it but
// composed before that start goes out stamped after the refresh all the same: the stream's
// timestamps never go back, nor repeat. Pictures captured in order keep their own instants.
TEST_F(SessionRig, APictureComposedBeforeARefreshButDeliveredAfterItIsStampedAfterIt) {
  core::VirtualClock& clock = vclock_;
  os::sim::World::global().set_clock(&clock);
  test::QuietClockDriver driver(clock);
  const SessionGoesFirst session_goes_first{session_};
  CaptureSession& s = build(clock);
  const core::Instant t0 = clock.now();
  struct Step {
    const char* what;
    core::Duration at;                      // when the step runs, after t0
    std::optional<core::Duration> captured;  // none: a refresh encode
  };
  const Step steps[] = {
      {"a captured picture", 0ms, 0ms},
      {"a refresh", 100ms, std::nullopt},
      {"a picture composed before the refresh, delivered late", 200ms, 50ms},
      {"a captured picture", 300ms, 290ms},
  };
  std::map<uint64_t, const Step*> by_picture;
  std::map<uint64_t, core::Instant> step_start;
  std::vector<capture::pipeline::OutgoingFrame> frames;
  for (const Step& st : steps) {
    if (clock.now() < t0 + st.at) clock.advance(t0 + st.at - clock.now());
    const auto number = capture::encode::next_input_stamp(s.encoder);
    ASSERT_TRUE(number);
    by_picture[*number] = &st;
    step_start[*number] = clock.now();
    if (st.captured) s.current_capture_instant = t0 + *st.captured;
    s.next_frame_due = clock.now() + 10s;  // the drain waits for the picture
    ASSERT_TRUE(encode_session_frame(s));
    for (auto& f : sent()) frames.push_back(std::move(f));
  }
  ASSERT_TRUE(test::eventually([&] {
    s.next_frame_due = clock.now() + 10s;
    EXPECT_TRUE(encode_session_frame(s));
    for (auto& f : sent()) frames.push_back(std::move(f));
    return !frames.empty() && frames.back().packet.timestamp >= std::size(steps) - 1;
  }));
  ASSERT_GE(frames.size(), std::size(steps));
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto& f = frames[i];
    ASSERT_EQ(f.packet.timestamp, i);
    const Step& st = *by_picture.at(i);
    SCOPED_TRACE(st.what);
    if (i > 0) {
      EXPECT_GE(f.captured_at - frames[i - 1].captured_at, kMinFrameStampStep) << "stamped before the frame before it";
    }
    if (i == 1) {
      EXPECT_EQ(f.captured_at, step_start.at(i)) << "a refresh: its step's start";
    }
    if (i == 0 || i == 3) {
      EXPECT_EQ(f.captured_at, t0 + *st.captured) << "its own capture instant";
    }
  }
}

// --- the loop's decisions -----------------------------------------------------------------------

TEST_F(SessionRig, AudienceCadenceFollowsWatchersPreviewAndRecording) {
  core::VirtualClock& clock = vclock_;
  CaptureSession& s = build(clock);
  test::LogCapture log;
  struct Step {
    uint32_t watchers;
    bool preview;
    bool idle, wire_idle, join_raised;
    const char* line;  // logged by this step
  };
  const Step steps[] = {
      {kUnknownWatchers, false, false, false, false, nullptr},  // unknown counts as present
      {0, true, false, true, false, "encoding for a local audience"},
      {0, true, false, true, false, nullptr},
      {2, true, false, false, true, "the wire resumes the full rate"},
      {0, false, true, false, false, "holding at the idle cadence"},
      {1, false, false, false, true, "resuming the full rate"},
      {0, true, false, true, false, "encoding for a local audience"},
      {0, false, true, false, false, "holding at the idle cadence"},  // preview off: no keyframe
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(testing::Message() << "watchers " << st.watchers << " preview " << st.preview);
    s.keyframe_budget.join_request = false;
    const size_t lines = log.messages("app_lib::capture::session::run").size();
    stream_watchers.count.store(st.watchers);
    preview_on.store(st.preview);
    update_audience_cadence(s);
    EXPECT_EQ(s.idle, st.idle);
    EXPECT_EQ(s.wire_idle, st.wire_idle);
    EXPECT_EQ(capture_stats().audience_gated.load(), st.idle);
    EXPECT_EQ(s.keyframe_budget.join_request, st.join_raised);
    const auto run_lines = log.messages("app_lib::capture::session::run");
    if (st.line) {
      ASSERT_EQ(run_lines.size(), lines + 1);
      EXPECT_NE(run_lines.back().find(st.line), std::string::npos) << run_lines.back();
    } else {
      EXPECT_EQ(run_lines.size(), lines);
    }
  }
}

TEST_F(SessionRig, PacingGateRefreshAndWaitFollowTheCadence) {
  core::VirtualClock& clock = vclock_;
  CaptureSession& s = build(clock);
  const core::Instant t0 = clock.now();
  s.keyframe_budget = capture::encode::keyframe_budget_new(clock);
  s.keyframe_budget.last_served_join = t0;
  s.keyframe_budget.last_forced_keyframe = t0;
  s.last_encode_at = t0;
  s.next_frame_due = t0 + 33ms;
  // Full rate: a frame 3 ms early is taken, 4 ms early is not.
  EXPECT_TRUE(frame_gate_open(s, t0 + 30ms));
  EXPECT_FALSE(frame_gate_open(s, t0 + 29ms));
  EXPECT_EQ(wait_timeout(s, t0 + 16ms), 50ms);
  EXPECT_EQ(wait_timeout(s, t0 + 200ms), 1ms);
  EXPECT_EQ(refresh_due(s, t0 + 65ms), RefreshReason::None);
  EXPECT_EQ(refresh_due(s, t0 + 66ms), RefreshReason::Cadence);
  // Idle: one frame a second, unless a keyframe may be served.
  s.idle = true;
  EXPECT_FALSE(frame_gate_open(s, t0 + 500ms));
  EXPECT_TRUE(frame_gate_open(s, t0 + 1s));
  EXPECT_EQ(wait_timeout(s, t0 + 250ms), 750ms);
  EXPECT_EQ(refresh_due(s, t0 + 999ms), RefreshReason::None);
  EXPECT_EQ(refresh_due(s, t0 + 1s), RefreshReason::Cadence);
  capture::encode::raise_join_request(s.keyframe_budget);
  EXPECT_FALSE(frame_gate_open(s, t0 + 999ms)) << "a join waits a second after the last one";
  s.keyframe_budget.last_served_join = t0 - 1s;
  EXPECT_TRUE(frame_gate_open(s, t0 + 10ms));
  EXPECT_EQ(refresh_due(s, t0 + 10ms), RefreshReason::Keyframe);
}

TEST_F(SessionRig, SilenceIsSourceLossOnlyForDeadWindowsOrTargetsWithDowngradeCompanions) {
  core::VirtualClock& clock = vclock_;
  CaptureSession& s = build(clock);
  struct Case {
    std::string target;
    bool downgrade;
    bool loss;
  };
  const Case cases[] = {
      {"monitor:65537", false, false}, {"monitor:65537", true, true},
      {"hwnd:999999", false, true},    // no such window
      {"hwnd:+", false, true},         {"hwnd:-5", false, true},
      {"hwnd:18446744073709551616", false, true},  // does not fit 64 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    s.target_id = c.target;
    s.downgrade_companions = c.downgrade ? std::vector<std::string>{"launcher.exe"} : std::vector<std::string>{};
    EXPECT_EQ(silence_is_source_loss(s), c.loss);
  }
  // A live window of the desktop without companions may stay silent.
  const auto& windows = os::sim::World::global().snapshot().windows;
  ASSERT_FALSE(windows.empty());
  s.target_id = "hwnd:" + std::to_string(windows.front().handle);
  s.downgrade_companions.clear();
  EXPECT_FALSE(silence_is_source_loss(s));
}

TEST_F(SessionRig, SourceLossWithoutCompanionsEndsAtOnce) {
  core::VirtualClock& clock = vclock_;
  CaptureSession& s = build(clock);
  const core::Instant t0 = clock.now();
  auto switched = handle_source_loss(s, "source lost: WGC session closed");
  ASSERT_TRUE(switched);
  EXPECT_FALSE(*switched);
  EXPECT_EQ(clock.now(), t0);
  EXPECT_EQ(stop_reason(), "source lost: WGC session closed; rebind: no-companions");
}

TEST_F(SessionRig, SourceLossWaitsFifteenSecondsForACompanionReencodingAboutOnceASecond) {
  core::VirtualClock& clock = vclock_;
  os::sim::World::global().set_clock(&clock);
  CaptureSession& s = build(clock);
  s.downgrade_companions = {"nowhere-launcher.exe"};
  const core::Instant t0 = clock.now();
  const uint64_t submits = s.submits;
  auto switched = handle_source_loss(s, "source lost: no frames for 3s (hwnd_dead=true)");
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_FALSE(*switched);
  EXPECT_GE(clock.now() - t0, 15s);
  EXPECT_LT(clock.now() - t0, 16s);
  EXPECT_EQ(stop_reason(), "source lost: no frames for 3s (hwnd_dead=true); rebind: no capturable companion within 15s");
  EXPECT_GE(s.submits - submits, 14u) << "the last frame is re-encoded about once a second";
  EXPECT_LE(s.submits - submits, 18u);
}

TEST_F(SessionRig, AStopEndsTheCompanionWaitAtTheNextPoll) {
  core::VirtualClock& clock = vclock_;
  os::sim::World::global().set_clock(&clock);
  CaptureSession& s = build(clock);
  s.upgrade_companions = {"nowhere-game.exe"};
  core::request_stop(s.stop);
  const core::Instant t0 = clock.now();
  auto switched = handle_source_loss(s, "source lost: WGC session closed");
  ASSERT_TRUE(switched);
  EXPECT_FALSE(*switched);
  EXPECT_LT(clock.now() - t0, 250ms);
}

TEST(TargetSizeTracker, Table) {
  using V = SizeVerdict;
  TargetSizeTracker t;
  const core::Instant t0{};
  const SizeU32 src{640, 360};
  // Zero sizes are ignored.
  EXPECT_EQ(track_target_size(t, {0, 360}, src, src, nullptr, t0), V::Ignore);
  // Same size throughout: encode.
  EXPECT_EQ(track_target_size(t, src, src, src, nullptr, t0), V::Encode);
  // Content grows while the pool still delivers the old size: encode, pending since t0.
  EXPECT_EQ(track_target_size(t, {800, 450}, src, src, nullptr, t0), V::Encode);
  ASSERT_TRUE(t.pending);
  EXPECT_EQ(t.pending->since, t0);
  // The same new size again keeps the since-instant; another size starts over.
  EXPECT_EQ(track_target_size(t, {800, 450}, src, src, nullptr, t0 + 100ms), V::Encode);
  EXPECT_EQ(t.pending->since, t0);
  EXPECT_EQ(track_target_size(t, {900, 500}, src, src, nullptr, t0 + 200ms), V::Encode);
  EXPECT_EQ(t.pending->since, t0 + 200ms);
  // Back to the source size: the pending resize is dropped.
  EXPECT_EQ(track_target_size(t, src, src, src, nullptr, t0 + 300ms), V::Encode);
  EXPECT_FALSE(t.pending);
  // After a settle the old texture size is stale and ignored; a texture of another size
  // rebuilds at once.
  t.stale_texture_size = SizeU32{320, 180};
  EXPECT_EQ(track_target_size(t, {320, 180}, {320, 180}, src, nullptr, t0), V::Ignore);
  EXPECT_EQ(track_target_size(t, {1024, 576}, {1024, 576}, src, nullptr, t0), V::Rebuild);
  EXPECT_FALSE(t.stale_texture_size);
}

}  // namespace

namespace {

// A run-time demotion steps down the backend order and installs the encoder creation ends on;
// rebuilds that cannot create any encoder end the share after a bounded number of tries.
TEST_F(SessionRig, DemotionStepsDownAndRepeatedFailedRebuildsEndTheShare) {
  CaptureSession& s = build(core::system_clock());
  capture::encode::clear_backends_passed_over();
  ASSERT_EQ(s.encoder.kind(), capture::encode::BackendKind::Nvenc);
  ASSERT_TRUE(encode_session_frame(s));
  ASSERT_TRUE(demote_encoder_on_failure(s, "keyframe request unhonoured for 2s"));
  EXPECT_EQ(s.backend_index, capture::encode::BackendKind::Amf);
  EXPECT_EQ(s.encoder.kind(), capture::encode::BackendKind::Mf) << "no AMF here: creation falls back to MF";
  EXPECT_EQ(s.submits, 0u);
  const auto passed = capture::encode::backends_passed_over();
  ASSERT_FALSE(passed.empty());
  EXPECT_EQ(passed.front(), "NVENC: at runtime: keyframe request unhonoured for 2s");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(encode_session_frame(s)) << "the new encoder encodes";

  // No encoder of any kind can be made any more.
  os::sim::Desktop bare = os::sim::World::global().snapshot();
  bare.gpu.nvenc.present = false;
  bare.gpu.amf.present = false;
  bare.gpu.mf_encoders.clear();
  os::sim::World::global().load(bare);
  for (uint32_t i = 1; i < kMaxFailedRebuilds; ++i) {
    EXPECT_TRUE(demote_encoder_on_failure(s, "encode failed for 2s: x")) << "the old encoder stays, for now";
    EXPECT_EQ(s.encoder.kind(), capture::encode::BackendKind::Mf);
  }
  auto last = demote_encoder_on_failure(s, "encode failed for 2s: x");
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().rfind("Video encoder: ", 0), 0u) << last.error();
}

}  // namespace

namespace {

// An NVENC encoder whose pictures stop finishing keeps its ring of input slots full, so every
// later frame fails before it reaches the encoder. Two seconds after its last answer the step
// moves the share off it, whether it had produced pictures before or never did. The runtime's
// threads finish pictures in real time, so the share runs on the machine's clock.
TEST_F(SessionRig, AnEncoderThatStopsAnsweringIsReplacedAfterTwoSeconds) {
  struct Case {
    const char* name;
    int good_steps;  // steps before the encoder stops finishing pictures
    const char* passed_over;
  };
  const Case cases[] = {
      {"after it produced pictures", 3, "NVENC: at runtime: took frames and answered none for 2s"},
      {"having never produced one", 0, "NVENC: at runtime: accepted frames and emitted nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    os::sim::FaultPlan::global().reset();
    CaptureSession& s = build(core::system_clock());
    capture::encode::clear_backends_passed_over();
    for (int i = 0; i < c.good_steps; ++i) ASSERT_TRUE(encode_session_frame(s));
    // On a busy machine the pictures may finish after their steps' drains: step on until one has
    // come out, so that this case is an encoder that did answer before.
    if (c.good_steps > 0) {
      ASSERT_TRUE(test::eventually([&] {
        EXPECT_TRUE(encode_session_frame(s));
        return s.blobs_emitted > 0;
      }));
    }
    ASSERT_EQ(s.blobs_emitted > 0, c.good_steps > 0);
    os::sim::FaultPlan::global().add({.call = "NvEncEncodePicture:completion", .kind = os::sim::FaultKind::Fail});
    ASSERT_TRUE(test::eventually([&] {
      EXPECT_TRUE(encode_session_frame(s));
      return s.encoder.kind() != capture::encode::BackendKind::Nvenc;
    }));
    EXPECT_EQ(s.encoder.kind(), capture::encode::BackendKind::Mf) << "no AMF here: the share lands on MF";
    const auto passed = capture::encode::backends_passed_over();
    ASSERT_FALSE(passed.empty());
    EXPECT_EQ(passed.front(), c.passed_over);
    os::sim::FaultPlan::global().clear();
    sent();
    EXPECT_TRUE(test::eventually([&] {
      EXPECT_TRUE(encode_session_frame(s));
      return !sent().empty();
    })) << "the new encoder's pictures go out";
  }
}

// The same on the share's clock: the step moves the share off the silent encoder once two
// seconds have passed since its last answer, and not before, also when that answer came while
// every slot held a picture (the encoder then holds them all and no later frame reaches it). The
// steps come at the frame rate until the ring of slots is full, then each waits its half second
// for a slot; the clock moves only while every thread waits, so a busy machine cannot make the
// runtime's pictures late.
TEST_F(SessionRig, TheSilentEncoderIsReplacedTwoSecondsAfterItsLastAnswer) {
  struct Case {
    const char* name;
    bool answered_before;
    bool last_answer_with_full_ring;
    const char* line;  // logged when the step acts
  };
  const Case cases[] = {
      {"after it produced pictures", true, false, "answered none for 2s — rebuilding"},
      {"having never produced one", false, false, "Encoder emitted nothing — rebuilding"},
      {"its last answer taken with every slot full", true, true, "answered none for 2s — rebuilding"},
  };
  core::VirtualClock& clock = vclock_;
  os::sim::World::global().set_clock(&clock);
  test::QuietClockDriver driver(clock);
  const SessionGoesFirst session_goes_first{session_};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    os::sim::FaultPlan::global().reset();
    CaptureSession& s = build(clock);
    const uint64_t completions_at_build = os::sim::FaultPlan::global().calls("NvEncEncodePicture:completion");
    capture::encode::clear_backends_passed_over();
    test::LogCapture log(core::log::Level::Warn, &clock);
    for (int i = 0; c.answered_before && s.blobs_emitted == 0; ++i) {
      ASSERT_LT(i, 1000) << "the encoder never answered";
      ASSERT_TRUE(encode_session_frame(s));
    }
    auto& plan = os::sim::FaultPlan::global();
    if (c.last_answer_with_full_ring) {
      // The next picture takes a second (the fault the runtime asks first applies): meanwhile
      // the ring fills, and the step that takes its answer submits another. None after it ever
      // finishes.
      const uint64_t submitted = std::get<capture::encode::NvencSession>(s.encoder.backend).submitted;
      const uint64_t asked = completions_at_build + submitted;  // once the worker took them all
      ASSERT_TRUE(test::eventually([&] { return plan.calls("NvEncEncodePicture:completion") == asked; }));
      plan.add({.call = "NvEncEncodePicture:completion",
                .kind = os::sim::FaultKind::Delay,
                .nth = asked + 1,
                .delay = 1s});
    }
    plan.add({.call = "NvEncEncodePicture:completion", .kind = os::sim::FaultKind::Fail});
    core::Instant last_answer = s.last_output_at;
    for (int i = 0; s.encoder.kind() == capture::encode::BackendKind::Nvenc; ++i) {
      ASSERT_LT(i, 1000) << "never replaced";
      // A picture submitted before the fault may still answer.
      last_answer = s.last_output_at;
      const auto stepped = encode_session_frame(s);
      ASSERT_TRUE(stepped) << "the share ended instead of leaving the encoder: " << stepped.error();
    }
    const auto acted = log.matching(c.line);
    ASSERT_EQ(acted.size(), 1u);
    EXPECT_GE(acted[0].at - last_answer, 2s) << "replaced too early";
    // The first look at or past two seconds acts: a look comes at least every half second.
    EXPECT_LT(acted[0].at - last_answer, 2s + 600ms) << "replaced late";
    EXPECT_EQ(s.encoder.kind(), capture::encode::BackendKind::Mf) << "no AMF here: the share lands on MF";
    os::sim::FaultPlan::global().clear();
  }
}

}  // namespace

namespace {

// The page reads "native-capture-backend-changed" as written: from, to, then passedOver, the
// list as it stood at the change.
TEST_F(SessionRig, ABackendChangeNamesFromToAndPassedOverInThatOrder) {
  CaptureSession& s = build(core::system_clock());
  capture::encode::clear_backends_passed_over();
  ASSERT_TRUE(encode_session_frame(s));
  ASSERT_TRUE(demote_encoder_on_failure(s, "keyframe request unhonoured for 2s"));
  ASSERT_EQ(s.encoder.kind(), capture::encode::BackendKind::Mf) << "no AMF here: creation falls back to MF";
  const auto sent = events_sent_->payloads("native-capture-backend-changed");
  ASSERT_EQ(sent.size(), 1u);
  const std::string head = R"({"from":"NVENC","to":"MF","passedOver":[)";
  EXPECT_EQ(sent[0].substr(0, head.size()), head) << sent[0];
  const auto passed = nlohmann::json::parse(sent[0]).at("passedOver").get<std::vector<std::string>>();
  EXPECT_EQ(passed, capture::encode::backends_passed_over());
  ASSERT_EQ(passed.size(), 2u);
  EXPECT_EQ(passed[0], "NVENC: at runtime: keyframe request unhonoured for 2s");
  EXPECT_EQ(passed[1].rfind("AMF: ", 0), 0u) << passed[1];
}

}  // namespace

namespace {

// A working encoder whose encode calls start failing is demoted; when the encoder it lands on
// takes frames and emits nothing, that is the share's first such encoder, and it still gets the
// retry at 16-aligned dimensions rather than the end of the share.
TEST_F(SessionRig, AnEncoderThatEmitsNothingAfterADemotionStillGetsTheAlignedRetry) {
  test::LogCapture log(core::log::Level::Info);
  CaptureSession& s = build(core::system_clock(), true, 168, 100);
  capture::encode::clear_backends_passed_over();
  for (int i = 0; i < 10'000 && s.blobs_emitted == 0; ++i) ASSERT_TRUE(encode_session_frame(s));
  ASSERT_GT(s.blobs_emitted, 0u);
  // NVENC's encode calls fail; Media Foundation takes every frame and finishes none.
  os::sim::FaultPlan::global().add({.call = "NvEncEncodePicture", .kind = os::sim::FaultKind::Fail, .code = 0x14});
  os::sim::FaultPlan::global().add({.call = "MFT::EmitOutput", .kind = os::sim::FaultKind::Empty});
  for (int i = 0; i < 10'000 && s.encoder.kind() == capture::encode::BackendKind::Nvenc; ++i) {
    ASSERT_TRUE(encode_session_frame(s));
  }
  ASSERT_EQ(s.encoder.kind(), capture::encode::BackendKind::Mf);
  ASSERT_EQ(s.blobs_emitted, 0u);
  // Each step of the silent encoder moves it towards the check; the retry changes the size.
  for (int i = 0; i < 10'000 && s.encode_width == 168; ++i) {
    auto stepped = encode_session_frame(s);
    ASSERT_TRUE(stepped) << "the share ended instead of retrying: " << stepped.error();
  }
  EXPECT_EQ(s.encode_width, 160u);
  EXPECT_EQ(s.encode_height, 96u);
  EXPECT_EQ(log.matching("retrying with 16-aligned dimensions (168x100 → 160x96)").size(), 1u);
  EXPECT_EQ(s.submits, 0u) << "a new encoder";
  os::sim::FaultPlan::global().clear();
}

}  // namespace

namespace {

// A BGRA picture of `width` x `height`, as the capture source hands over after a resize.
gpu::Ref<gpu::Texture2D> resized_picture(CaptureSession& s, uint32_t width, uint32_t height) {
  auto texture = capture::platform::create_copy_texture(s.device.device, width, height);
  EXPECT_TRUE(texture);
  std::vector<uint8_t> grey(size_t(width) * height * 4, 0x60);
  s.device.context->update_subresource(*texture, 0, nullptr, grey.data(), width * 4, 0);
  return *texture;
}

// No encoder of any kind can be opened on this machine any more.
void remove_every_encoder() {
  os::sim::Desktop bare = os::sim::World::global().snapshot();
  bare.gpu.nvenc.present = false;
  bare.gpu.amf.present = false;
  bare.gpu.mf_encoders.clear();
  os::sim::World::global().load(bare);
}

// A resize rebuild whose encoder cannot be opened closed the old session first: until a retry
// succeeds the share encodes nothing. The retry comes a second later, whether or not frames
// come, and the third failure in a row ends the share with the creation's error; a retry that
// succeeds brings the share to the new size.
TEST_F(SessionRig, AFailedResizeRebuildIsTriedAgainASecondLaterAndTheThirdFailureInARowEndsTheShare) {
  for (const bool recovers : {false, true}) {
    SCOPED_TRACE(recovers ? "the second try opens" : "every try fails");
    os::sim::World::global().load(os::sim::default_desktop());
    core::VirtualClock& clock = vclock_;
    os::sim::World::global().set_clock(&clock);
    CaptureSession& s = build(clock);
    test::LogCapture log;
    const auto picture = resized_picture(s, 200, 120);
    const os::sim::Desktop working = os::sim::World::global().snapshot();
    remove_every_encoder();
    ASSERT_TRUE(rebuild_for_resize(s, picture, 200, 120));
    EXPECT_FALSE(capture::encode::encoder_session_open(s.encoder)) << "the old session went first";
    EXPECT_EQ(s.source_width, 0u);
    EXPECT_EQ(s.failed_rebuilds, 1u);
    EXPECT_EQ(
        log.matching("[NativeCapture] Rebuild for the 200x120 source failed (1 of 3 tries): Video encoder: ").size(),
        1u);
    // Without an encoder a frame encodes nothing, and a frame of the new size before the retry is
    // due is kept for it, not tried.
    const uint64_t submits = s.submits;
    ASSERT_TRUE(process_captured_frame(s, s.staged_texture));
    EXPECT_EQ(s.submits, submits);
    clock.advance(500ms);
    ASSERT_TRUE(rebuild_for_resize(s, picture, 200, 120));
    ASSERT_TRUE(retry_resize_rebuild(s, clock.now()));
    EXPECT_EQ(s.failed_rebuilds, 1u);
    clock.advance(500ms);
    if (recovers) os::sim::World::global().load(working);
    const auto second = retry_resize_rebuild(s, clock.now());
    if (recovers) {
      ASSERT_TRUE(second) << second.error();
      EXPECT_TRUE(capture::encode::encoder_session_open(s.encoder));
      EXPECT_EQ(s.encoder.kind(), capture::encode::BackendKind::Nvenc);
      EXPECT_EQ(s.failed_rebuilds, 0u);
      EXPECT_FALSE(s.size_tracker.retry);
      EXPECT_EQ(s.source_width, 200u);
      EXPECT_EQ(s.encode_width, 200u);
      ASSERT_TRUE(encode_session_frame(s));
      EXPECT_EQ(s.submits, 1u) << "the new encoder encodes";
      continue;
    }
    ASSERT_TRUE(second);
    EXPECT_EQ(s.failed_rebuilds, 2u);
    clock.advance(1s);
    const auto third = retry_resize_rebuild(s, clock.now());
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().rfind("Video encoder: ", 0), 0u) << third.error();
  }
}

// At a driver's limit of one session, the rebuild for a new size closes the old session before it
// opens the new one: the share stays on NVENC, with nothing passed over.
TEST_F(SessionRig, AResizeRebuildAtASessionLimitOfOneStaysOnNvenc) {
  os::sim::Desktop one = os::sim::World::global().snapshot();
  one.gpu.nvenc.max_sessions = 1;
  os::sim::World::global().load(one);
  CaptureSession& s = build(core::system_clock());
  capture::encode::clear_backends_passed_over();
  ASSERT_EQ(s.encoder.kind(), capture::encode::BackendKind::Nvenc);
  ASSERT_TRUE(rebuild_for_resize(s, resized_picture(s, 200, 120), 200, 120));
  EXPECT_EQ(s.encoder.kind(), capture::encode::BackendKind::Nvenc);
  EXPECT_EQ(s.encode_width, 200u);
  EXPECT_TRUE(capture::encode::backends_passed_over().empty());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(encode_session_frame(s));
}

}  // namespace

namespace {

using SentFrames = std::vector<capture::pipeline::OutgoingFrame>;

// Steps that give each picture time to come out (a far due time lets the drain wait for it,
// however busy the machine), and what they sent (`sent` reads the frame channel).
SentFrames step_and_collect(CaptureSession& s, int steps, const std::function<SentFrames()>& sent) {
  SentFrames frames;
  for (int i = 0; i < steps; ++i) {
    s.next_frame_due = s.clock->now() + 2s;
    EXPECT_TRUE(encode_session_frame(s));
    for (auto& f : sent()) frames.push_back(std::move(f));
  }
  return frames;
}

// The audience leaves and comes back: the resume mark holds the pictures submitted so far.
void audience_leaves_and_returns(CaptureSession& s) {
  stream_watchers.count.store(0);
  update_audience_cadence(s);
  ASSERT_TRUE(s.idle);
  stream_watchers.count.store(2);
  update_audience_cadence(s);
  ASSERT_FALSE(s.idle);
}

// After the audience came back, every replacement of the encoder (a resize, a demotion, a
// switch) starts the mark over: the new encoder numbers its pictures from 0, and its first one,
// a keyframe, goes out.
TEST_F(SessionRig, AnEncoderReplacedAfterTheAudienceReturnedSendsItsPicturesFromItsFirst) {
  const struct {
    const char* name;
    std::function<bool(CaptureSession&)> replace;
  } cases[] = {
      {"a resize",
       [](CaptureSession& s) { return bool(rebuild_for_resize(s, resized_picture(s, 200, 120), 200, 120)); }},
      {"a demotion",
       [](CaptureSession& s) { return bool(demote_encoder_on_failure(s, "keyframe request unhonoured for 2s")); }},
      {"a switch",
       [](CaptureSession& s) {
         s.max_width = 320;
         s.max_height = 180;
         return swap_capture_target(s, "monitor:65539", "user");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    os::sim::World::global().load(os::sim::default_desktop());
    CaptureSession& s = build(core::system_clock());
    ASSERT_FALSE(step_and_collect(s, 4, [&] { return sent(); }).empty());
    audience_leaves_and_returns(s);
    ASSERT_GE(s.resume_mark, 4u);
    ASSERT_TRUE(c.replace(s));
    EXPECT_EQ(s.resume_mark, 0u);
    const auto frames = step_and_collect(s, 4, [&] { return sent(); });
    ASSERT_FALSE(frames.empty()) << "the new encoder's pictures go out";
    EXPECT_TRUE(frames.front().packet.keyframe);
  }
}

// The picture submitted right at the resume (the join keyframe) is the first one sent; the mark
// drops the pictures before it, down to the one submitted just before, which the encoder
// finishes only after the audience came back.
TEST_F(SessionRig, ThePictureSubmittedAtTheResumeIsTheFirstOneSent) {
  CaptureSession& s = build(core::system_clock());
  ASSERT_FALSE(step_and_collect(s, 3, [&] { return sent(); }).empty());
  auto& plan = os::sim::FaultPlan::global();
  plan.add({.call = "NvEncEncodePicture:completion", .kind = os::sim::FaultKind::Hang});
  const uint64_t held = std::get<capture::encode::NvencSession>(s.encoder.backend).submitted;
  s.next_frame_due = s.clock->now() - s.frame_interval;  // its drain does not wait
  ASSERT_TRUE(encode_session_frame(s));
  audience_leaves_and_returns(s);
  const uint64_t mark = s.resume_mark;
  ASSERT_EQ(mark, held + 1);
  plan.clear();
  SentFrames frames;
  ASSERT_TRUE(test::eventually([&] {
    for (auto& f : step_and_collect(s, 1, [&] { return sent(); })) frames.push_back(std::move(f));
    return !frames.empty();
  }));
  EXPECT_EQ(frames.front().packet.timestamp, mark) << "the picture before the mark, " << held << ", is dropped";
  EXPECT_TRUE(frames.front().packet.keyframe) << "the join keyframe";
  for (const auto& f : frames) EXPECT_GE(f.packet.timestamp, mark);
}

// Failed encode calls: the 120th in a row moves the share off its encoder, not one later; a
// success in between starts the count over.
TEST_F(SessionRig, TheHundredAndTwentiethFailedEncodeCallInARowDemotesTheEncoder) {
  CaptureSession& s = build(core::system_clock());
  capture::encode::clear_backends_passed_over();
  ASSERT_FALSE(step_and_collect(s, 2, [&] { return sent(); }).empty());
  auto& plan = os::sim::FaultPlan::global();
  const os::sim::Fault failing{.call = "NvEncEncodePicture", .code = 0x14};
  plan.add(failing);
  for (int i = 0; i < 119; ++i) ASSERT_TRUE(encode_session_frame(s));
  EXPECT_EQ(s.encode_failures, 119u);
  plan.clear();
  ASSERT_TRUE(encode_session_frame(s));
  EXPECT_EQ(s.encode_failures, 0u) << "a success starts the count over";
  plan.add(failing);
  for (int i = 0; i < 119; ++i) ASSERT_TRUE(encode_session_frame(s));
  EXPECT_EQ(s.encoder.kind(), capture::encode::BackendKind::Nvenc);
  EXPECT_TRUE(capture::encode::backends_passed_over().empty());
  ASSERT_TRUE(encode_session_frame(s));
  EXPECT_EQ(s.encoder.kind(), capture::encode::BackendKind::Mf) << "no AMF here: the share lands on MF";
  const auto passed = capture::encode::backends_passed_over();
  ASSERT_FALSE(passed.empty());
  EXPECT_EQ(passed.front().rfind("NVENC: at runtime: encode failed for 2s: NvEncEncodePicture failed: ", 0), 0u)
      << passed.front();
  plan.clear();
}

// An NVENC session that takes the captured picture straight into its slots can do so only while
// the source has the encode size. A source that grows past the maximum keeps the encode size but
// needs the scaling conversion: the encoder is rebuilt for it, and the bigger pictures reach the
// receiver scaled.
TEST_F(SessionRig, ADirectInputSessionWhoseSourceGrowsPastTheMaximumIsRebuiltForTheConversion) {
  CaptureSession& s = build(core::system_clock());
  ASSERT_TRUE(std::get<capture::encode::NvencSession>(s.encoder.backend).bgra_input);
  s.max_width = kW;
  s.max_height = kH;
  ASSERT_TRUE(rebuild_for_resize(s, resized_picture(s, 2 * kW, 2 * kH), 2 * kW, 2 * kH));
  EXPECT_EQ(s.encode_width, kW);
  EXPECT_EQ(s.encode_height, kH);
  ASSERT_EQ(s.encoder.kind(), capture::encode::BackendKind::Nvenc);
  EXPECT_FALSE(std::get<capture::encode::NvencSession>(s.encoder.backend).bgra_input);
  test::LogCapture log;
  sent();
  std::vector<std::vector<uint8_t>> units;
  for (int i = 0; i < 3; ++i) {
    s.next_frame_due = s.clock->now() + 2s;
    ASSERT_TRUE(process_captured_frame(s, resized_picture(s, 2 * kW, 2 * kH)));
    for (auto& f : sent()) units.push_back(f.packet.data);
  }
  EXPECT_TRUE(log.matching("staging copy failed").empty());
  const auto decoded = vedur_peers::decode_h264(units);
  ASSERT_EQ(decoded.error, "");
  ASSERT_FALSE(decoded.pictures.empty());
  const auto& picture = decoded.pictures.back();
  EXPECT_EQ(picture.width, int(kW));
  EXPECT_EQ(picture.height, int(kH));
  // The new grey (0x60), not the old one (0x80): luma about 16 + 96 * 219 / 255.
  uint64_t sum = 0;
  for (uint8_t y : picture.y) sum += y;
  EXPECT_NEAR(double(sum) / double(picture.y.size()), 98.4, 6.0);
}

// A switch made while nobody watches keeps the idle cadence: the new source also delivers one
// frame a second; otherwise it delivers at the share's rate.
TEST_F(SessionRig, ASwitchWhileIdleKeepsTheNewSourceAtOneFrameASecond) {
  for (const bool idle : {true, false}) {
    SCOPED_TRACE(idle ? "idle" : "watched");
    CaptureSession& s = build(core::system_clock());
    s.max_width = 320;
    s.max_height = 180;
    s.idle = idle;
    ASSERT_TRUE(swap_capture_target(s, "monitor:65539", "user"));
    ASSERT_TRUE(s.wgc);
    const int64_t want = capture::platform::min_update_interval(idle ? 1 : kFps, s.wgc->refresh_hz);
    EXPECT_EQ(s.wgc->session->min_update_interval().duration, want);
  }
}

}  // namespace
