// The bitrate controller driven by feedback events and a virtual clock, pushing into the real
// encoder stand-ins (NVENC, AMF, Media Foundation) at small sizes: the start ramp and the
// viewer-join dip, the loss cap from NACK rates with its inherent-loss allowance, the delay cap
// from estimates, the content cap from QP, the floor under the target at every step (tiny
// targets and 32-bit limits included), the mid rung's pressure park, probe clusters, the
// network thread's settings over real channels, keyframe requests and reference invalidation.

#include "capture/session/bitrate_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "capture/encode/encoder.h"
#include "capture/encode/share_stats.h"
#include "capture/encode/sim_rungs.h"
#include "capture/session/stats.h"
#include "capture/wire/counters.h"
#include "core/channel.h"
#include "os/dynlib/fixture.h"
#include "os/encoders/pictures.h"
#include "os/gpu/texture.h"
#include "os/sim/fault_plan.h"
#include "support/log_capture.h"
#include "support/quiet_machine_clock.h"
#include "support/wait.h"

namespace vedur::test {
namespace {

using namespace capture::session;
using capture::wire::capture_counters;
using namespace std::chrono_literals;
using capture::encode::BackendKind;
using capture::encode::EncoderBackend;
using core::log::Level;
namespace enc = capture::encode;
namespace pl = capture::pipeline;
namespace sim = os::sim;

constexpr uint32_t kW = 160, kH = 96, kFps = 30;
constexpr uint32_t kSsrc = 0x1111, kLoSsrc = 0x2222, kMidSsrc = 0x3333;
constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
constexpr const char* kChatter = "app_lib::capture::control::bitrate_controller::chatter";
const std::string kAmdMachine =
    R"({"gpu": {"vendorId": 4098, "amf": {}, "mfEncoders": [{"name": "H264 MFT", "codec": "h264", "vendorId": 4098, "async": false}]}})";

// Makes the next share generation the owner of the statistics record, with its counters zeroed.
uint64_t own_stats() {
  const uint64_t generation = capture_stats().owner.load() + 1;
  EXPECT_TRUE(claim_capture_stats(generation));
  reset_capture_stats();
  return generation;
}

// One share's controller with its feedback state, keyframe budget, channels, flags and clock.
struct Share {
  core::VirtualClock clock;
  std::atomic<bool> viewer_joined{true};
  std::atomic<bool> preview_keyframe{false};
  std::atomic<uint32_t> watchers{kMax};
  std::atomic<uint64_t> bytes_sent{0};
  RateStateNew made;
  BitrateController& c = made.controller;
  FeedbackState state;
  enc::KeyframeBudget budget;
  std::pair<pl::EventSender, pl::EventReceiver> events = core::channel<pl::RtcpEvent>(pl::kEventChannelCapacity);
  std::pair<pl::ControlSender, pl::ControlReceiver> control;
  std::vector<enc::SimRung>* rungs;
  std::vector<enc::SimRung> no_rungs;
  const core::Instant start;

  Share(bool h264, uint32_t bps, size_t control_capacity = pl::kControlChannelCapacity)
      : made(rate_state_new(h264, bps, clock.now(), viewer_joined, capture_stats().owner.load())),
        state(feedback_state_new(bps, kSsrc, false, clock.now())),
        budget(enc::keyframe_budget_new(clock)),
        control(core::channel<pl::SenderControl>(control_capacity)),
        rungs(&no_rungs),
        start(clock.now()) {}

  void drain(EncoderBackend& encoder) {
    SessionFeedback s{clock,           c,        state,        budget,           events.second,
                      control.first,   *rungs,   encoder,      viewer_joined,    preview_keyframe,
                      watchers,        bytes_sent};
    drain_session_feedback(s);
  }
  void send(pl::RtcpEvent e) { ASSERT_TRUE(events.first.try_send(std::move(e))); }
  // Moves the clock to `at` after the start.
  void at(core::Duration t) {
    const core::Instant to = start + t;
    if (to > clock.now()) clock.advance(to - clock.now());
  }
  std::vector<pl::SenderControl> sent() {
    std::vector<pl::SenderControl> out;
    while (auto m = control.second.try_recv()) out.push_back(std::move(*m));
    return out;
  }
  std::vector<pl::StartProbe> probes() {
    std::vector<pl::StartProbe> out;
    for (auto& m : sent()) {
      if (auto* p = std::get_if<pl::StartProbe>(&m)) out.push_back(*p);
    }
    return out;
  }
};

std::string text(const pl::SenderControl& m) {
  if (auto* b = std::get_if<pl::SetRtxBudget>(&m)) return "rtx " + std::to_string(b->layer) + " " + std::to_string(b->bps);
  if (auto* p = std::get_if<pl::SetPacingRate>(&m)) return "pacing " + std::to_string(p->bps);
  if (auto* s = std::get_if<pl::StartProbe>(&m)) return "probe " + std::to_string(s->target_bps) + " #" + std::to_string(s->cluster_id);
  return "finish";
}
std::vector<std::string> texts(const std::vector<pl::SenderControl>& ms) {
  std::vector<std::string> out;
  for (auto& m : ms) out.push_back(text(m));
  return out;
}

// A clean simulated machine with the encoder runtimes loaded afresh, on a virtual clock that
// moves only while the process is quiet: the encoders' waits run on it, so a runtime's worker a
// loaded machine runs late is never overtaken by a wait's bound. Encoders and rungs made by a
// test are released before the loader's checks.
class ControllerTest : public LoaderTest {
 protected:
  void SetUp() override {
    LoaderTest::SetUp();
    enc::unload_nvenc_runtime();
    enc::forget_amf_runtime();
    own_stats();
    capture_stats().adapt_reason.store(kAdaptCap);
    capture_stats().loss_x10000.store(0);
    open_device();
  }
  void TearDown() override {
    rungs_.clear();
    encoders_.clear();
    device_ = {};
    sim::FaultPlan::global().reset();
    enc::unload_nvenc_runtime();
    enc::forget_amf_runtime();
    LoaderTest::TearDown();
  }
  void open_device() {
    device_ = {};
    auto d = capture::platform::create_d3d_device();
    ASSERT_TRUE(d) << d.error().text();
    device_ = std::move(*d);
  }
  void use_amd_machine() {
    encoders_.clear();
    device_ = {};
    enc::unload_nvenc_runtime();
    enc::forget_amf_runtime();
    load_scenario(kAmdMachine);
    open_device();
  }

  EncoderBackend& encoder(BackendKind start = BackendKind::Nvenc, bool h264 = true) {
    auto e = enc::create_video_encoder(h264, kW, kH, kFps, 400'000, device_, false, start, false, false, kW, kH,
                                       false, machine_.clock);
    EXPECT_TRUE(e) << e.error();
    if (!e) std::abort();
    EXPECT_EQ(e->kind(), start);
    encoders_.push_back(std::make_unique<EncoderBackend>(std::move(*e)));
    return *encoders_.back();
  }

  // The mean rate the backend runs with now.
  static uint32_t backend_rate(const EncoderBackend& e) {
    if (auto* n = std::get_if<enc::NvencSession>(&e.backend)) return n->target_bps;
    if (auto* a = std::get_if<enc::AmfSession>(&e.backend)) {
      return enc::read_amf_rate_property(a->component.get(), a->temporal_svc, a->descriptor.target);
    }
    return std::get<enc::MfEncoder>(e.backend).target_bps;
  }
  static void set_qp(EncoderBackend& e, std::optional<double> qp) {
    if (auto* n = std::get_if<enc::NvencSession>(&e.backend)) n->average_qp = qp;
    if (auto* a = std::get_if<enc::AmfSession>(&e.backend)) a->qp_average = qp;
  }

  // Encodes `frames` pictures on the encoder and drains them.
  void encode_frames(EncoderBackend& e, bool h264, int frames) {
    std::vector<capture::wire::EncodedPacket> out;
    for (int t = 0; t < frames; ++t) {
      os::gpu::TextureDesc d;
      d.width = kW;
      d.height = kH;
      d.format = os::gpu::Format::NV12;
      d.bind_flags = os::gpu::bind::kRenderTarget;
      auto tex = device_.device->create_texture_2d(d);
      ASSERT_TRUE(tex);
      enc_test::upload_picture(**tex, enc_test::moving_picture(kW, kH, t));
      auto p = enc::encode_mf_frame(e, *tex, kW, kH, h264);
      ASSERT_TRUE(p) << p.error();
      for (auto& x : *p) out.push_back(std::move(x));
    }
    const auto give_up = machine_.clock.now() + test::kPatience;
    while (out.size() < size_t(frames) && machine_.clock.now() < give_up) {
      for (auto& p : enc::drain_encoder(e, machine_.clock.now() + 500ms, h264)) out.push_back(std::move(p));
    }
    ASSERT_EQ(out.size(), size_t(frames));
  }

  // Real low and mid rungs on NVENC, their keyframe budgets on `clock`.
  std::vector<enc::SimRung>& rungs(core::Clock& clock) {
    rungs_ = enc::build_sim_rungs(kLoSsrc, kMidSsrc, BackendKind::Nvenc, device_, 320, 180, kFps, true, false,
                                  clock);
    EXPECT_EQ(rungs_.size(), 2u);
    return rungs_;
  }

  // Goes last: the encoders' closes wait on it.
  QuietMachineClock machine_;
  capture::platform::D3dDevice device_;
  std::vector<std::unique_ptr<EncoderBackend>> encoders_;
  std::vector<enc::SimRung> rungs_;
};

// --- creation ------------------------------------------------------------------------------------

TEST(RateStateNew, FloorRampAndEstimatorFollowTheStartBitrate) {
  struct Case {
    bool h264;
    uint32_t bps, floor, ramp_base, ramp_ms;
    double qp_low, qp_mid, qp_high;
  };
  const Case cases[] = {
      {true, 0, 0, 0, 0, 19, 30, 34},
      {true, 1, 1, 1, 0, 19, 30, 34},                  // a floor of 500 kb/s would cross the target
      {true, 499'999, 499'999, 499'999, 0, 19, 30, 34},
      {true, 500'000, 500'000, 500'000, 0, 19, 30, 34},
      {true, 2'500'000, 500'000, 2'500'000, 0, 19, 30, 34},
      {false, 2'500'001, 500'000, 2'500'000, 8000, 76, 130, 150},
      {true, 30'000'000, 3'000'000, 3'000'000, 8000, 19, 30, 34},
      {false, kMax, kMax / 10, kMax / 10, 8000, 76, 130, 150},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.bps);
    core::VirtualClock clock;
    std::atomic<bool> joined{true};
    const RateStateNew r = rate_state_new(k.h264, k.bps, clock.now(), joined, own_stats());
    const BitrateController& c = r.controller;
    EXPECT_FALSE(joined.load());
    EXPECT_EQ(c.target, k.bps);
    EXPECT_EQ(c.floor, k.floor);
    EXPECT_LE(c.floor, c.target);
    EXPECT_EQ(c.ramp_base, k.ramp_base);
    EXPECT_EQ(c.ramp_duration_ms, k.ramp_ms);
    EXPECT_EQ(c.loss_cap, k.bps);
    EXPECT_EQ(c.delay_cap, k.bps);
    EXPECT_EQ(c.content_cap, k.bps);
    EXPECT_EQ(c.last_applied_rate, k.bps);
    EXPECT_EQ(c.qp_low, k.qp_low);
    EXPECT_EQ(c.qp_mid, k.qp_mid);
    EXPECT_EQ(c.qp_high, k.qp_high);
    EXPECT_EQ(r.viewer_join_cap, 2'500'000u);
    EXPECT_EQ(capture_stats().cap_kbps.load(), k.bps / 1000);
    EXPECT_EQ(r.estimator.threshold, 25.0);
    EXPECT_EQ(r.estimator.overuse_time_ms, -1.0);
    EXPECT_EQ(r.estimator.estimate_bps, double(k.bps));
    EXPECT_EQ(r.estimator.min_bps, double(k.floor));
    EXPECT_EQ(r.estimator.max_bps, double(k.bps));
    EXPECT_FALSE(r.estimator.last_rate_update);
  }
}

// --- ramps ---------------------------------------------------------------------------------------

TEST_F(ControllerTest, StartRampRisesInHalfSecondStepsToTheTarget) {
  struct Step {
    int ms;
    uint32_t rate;
    uint32_t reason;
  };
  struct Case {
    uint32_t bps;
    std::vector<Step> steps;
  };
  // AV1: the H.264 core of the stand-in refuses rates far above its levels, as hardware does.
  const Case cases[] = {
      {6'000'000,
       {{0, 2'500'000, 4}, {499, 2'500'000, 4}, {500, 2'718'750, 4}, {4000, 4'250'000, 4}, {7999, 5'781'250, 4},
        {8000, 6'000'000, 0}, {9000, 6'000'000, 0}}},
      // No ramp at 2.5 Mb/s: nothing to push until the first loss sample applies the target.
      {2'500'000, {{1000, 2'500'000, 0}, {2000, 2'500'000, 0}}},
      {kMax, {{0, 429'496'729, 4}, {4000, 2'362'232'012, 4}, {8000, kMax, 0}}},
  };
  EncoderBackend& e = encoder(BackendKind::Nvenc, false);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.bps);
    Share s(false, k.bps);
    LogCapture log(Level::Warn);
    for (const auto& st : k.steps) {
      SCOPED_TRACE(st.ms);
      s.at(std::chrono::milliseconds(st.ms));
      s.drain(e);
      EXPECT_EQ(backend_rate(e), st.rate);
      EXPECT_EQ(s.c.last_applied_rate, st.rate);
      EXPECT_EQ(capture_stats().adapt_reason.load(), st.reason);
    }
    EXPECT_EQ(s.c.ramp_duration_ms, 0u);
    EXPECT_TRUE(log.lines().empty()) << log.lines()[0].message;
  }
}

TEST_F(ControllerTest, AViewerJoinDipsForASmallAudienceAndAlwaysOpensTheJoinWindow) {
  struct Case {
    uint32_t bps;
    uint32_t watchers;
    bool dips;
  };
  const Case cases[] = {
      {6'000'000, kMax, true},  // unknown audience
      {6'000'000, 0, true},      {6'000'000, 2, true},     {6'000'000, 3, false},
      {6'000'000, 10, false},    {2'500'000, 0, false},  // the join cap is not below the target
  };
  EncoderBackend& e = encoder();
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.bps << " with " << k.watchers);
    Share s(true, k.bps);
    s.at(9s);
    s.drain(e);  // the start ramp is over
    ASSERT_EQ(backend_rate(e), k.bps);
    s.watchers = k.watchers;
    s.viewer_joined = true;
    s.at(10s);
    s.drain(e);
    EXPECT_FALSE(s.viewer_joined.load());
    ASSERT_TRUE(s.budget.join_window_end);
    EXPECT_EQ(*s.budget.join_window_end, s.clock.now() + 3s);
    EXPECT_EQ(backend_rate(e), k.dips ? 2'500'000u : k.bps);
    s.at(13s);
    s.drain(e);
    EXPECT_EQ(backend_rate(e), k.dips ? 4'250'000u : k.bps);
    s.at(16s);
    s.drain(e);
    EXPECT_EQ(backend_rate(e), k.bps);
    EXPECT_EQ(s.c.ramp_duration_ms, 0u);
  }
}

// --- loss cap ------------------------------------------------------------------------------------

TEST_F(ControllerTest, LossCapIsCutByTheNackRateNoSoonerThanEveryTwoSecondsDownToTheFloor) {
  struct Case {
    const char* name;
    uint64_t bytes_per_s, nacks_per_s;
    std::vector<uint32_t> caps;  // after each one-second sample
    uint32_t loss_pct_first;
  };
  const std::vector<uint32_t> cut = {2'000'000, 1'500'000, 1'500'000, 1'125'000, 1'125'000,
                                     843'750,   843'750,   632'812,   632'812,   500'000};
  const Case cases[] = {
      {"one packet, one NACK: sample 1.0", 1160, 1, cut, 3000},
      {"NACKs without traffic count one packet", 0, 3, cut, 3000},
      {"no traffic at all", 0, 0, std::vector<uint32_t>(10, 2'000'000), 0},
      {"2.5 % loss stays under the cut threshold", 116'000, 2, std::vector<uint32_t>(10, 2'000'000), 60},
  };
  EncoderBackend& e = encoder();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    capture_counters().reset();
    Share s(true, 2'000'000);
    s.drain(e);
    for (size_t i = 0; i < k.caps.size(); ++i) {
      SCOPED_TRACE(i + 1);
      s.bytes_sent += k.bytes_per_s;
      capture_counters().nack += k.nacks_per_s;
      s.at(std::chrono::seconds(i + 1));
      s.drain(e);
      if (i == 0) {
        EXPECT_EQ(capture_stats().loss_x10000.load(), k.loss_pct_first);
      }
      EXPECT_EQ(s.c.loss_cap, k.caps[i]);
      EXPECT_EQ(backend_rate(e), k.caps[i]);
      if (k.caps[i] < 2'000'000) {
        EXPECT_EQ(capture_stats().adapt_reason.load(), 1u);
      }
    }
  }
}

TEST_F(ControllerTest, LastingLossBecomesInherentStopsTheCutsAndCleanSecondsRaiseTheCap) {
  EncoderBackend& e = encoder();
  Share s(true, 2'000'000);
  s.drain(e);
  int t = 0;
  auto second = [&](uint64_t nacks) {
    s.bytes_sent += 116'000;  // 100 packets a second
    capture_counters().nack += nacks;
    s.at(std::chrono::seconds(++t));
    s.drain(e);
  };
  for (int i = 0; i < 150; ++i) second(10);  // 10 % loss
  const uint32_t learned = s.c.loss_cap;
  EXPECT_LT(learned, 1'000'000u);
  for (int i = 0; i < 50; ++i) second(10);
  EXPECT_EQ(s.c.loss_cap, learned) << "the lasting loss is inherent now";
  EXPECT_GE(s.c.loss_cap, 500'000u);
  EXPECT_GT(s.c.inherent_loss, 0.07);
  EXPECT_LE(s.c.inherent_loss, 0.08);
  // A probe proves a higher rate; the same lasting loss no longer cuts it.
  s.send(pl::ProbeResult{1'500'000, 99});
  second(10);
  EXPECT_EQ(s.c.loss_cap, 1'500'000u);
  EXPECT_EQ(backend_rate(e), 1'500'000u);
  for (int i = 0; i < 20; ++i) second(10);
  EXPECT_EQ(s.c.loss_cap, 1'500'000u);
  // A probe that failed or delivered less changes nothing; one above the target is capped.
  s.send(pl::ProbeResult{std::nullopt, 98});
  s.send(pl::ProbeResult{1'000'000, 97});
  second(10);
  EXPECT_EQ(s.c.loss_cap, 1'500'000u);
  // Clean seconds: the cap rises by an eighth at most every 8 s (the last change, the probe, is
  // more than 7 s old, so the first raise comes at once).
  const int clean_from = t;
  std::vector<std::pair<int, uint32_t>> raises;
  uint32_t cap = s.c.loss_cap;
  for (int i = 0; i < 40; ++i) {
    second(0);
    if (s.c.loss_cap != cap) raises.emplace_back(t - clean_from, cap = s.c.loss_cap);
  }
  EXPECT_EQ(raises, (std::vector<std::pair<int, uint32_t>>{{1, 1'687'500}, {9, 1'898'437}, {17, 2'000'000}}));
  s.send(pl::ProbeResult{5'000'000, 96});
  second(0);
  EXPECT_EQ(s.c.loss_cap, 2'000'000u);
}

// --- delay cap -----------------------------------------------------------------------------------

TEST_F(ControllerTest, DelayCapIsTheEstimateWithinFloorAndTarget) {
  struct Case {
    uint32_t bps, estimate, delay_cap;
    uint32_t reason;
  };
  const Case cases[] = {
      {2'000'000, 100'000, 500'000, 2},     {2'000'000, 1'200'000, 1'200'000, 2},
      {2'000'000, 5'000'000, 2'000'000, 0}, {2'000'000, kMax, 2'000'000, 0},
      {300'000, 100'000, 300'000, 0},  // a tiny target: floor = target
      {1000, 0, 1000, 0},                         {kMax, 0, kMax / 10, 2},
      {kMax, kMax, kMax, 0},
  };
  EncoderBackend& e = encoder(BackendKind::Nvenc, false);  // AV1 takes every rate from 1 kbit/s
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.bps << " / " << k.estimate);
    Share s(false, k.bps);
    s.c.ramp_duration_ms = 0;
    s.send(pl::Estimate{k.estimate});
    s.drain(e);
    EXPECT_EQ(s.c.delay_cap, k.delay_cap);
    EXPECT_EQ(s.c.last_applied_rate, k.delay_cap);
    EXPECT_EQ(backend_rate(e), k.delay_cap);
    EXPECT_EQ(capture_stats().adapt_reason.load(), k.reason);
  }
}

// Random feedback at tiny targets and at the 32-bit limit: the floor stays under the target and
// every cap and applied rate inside [floor, target]. (UBSan checks the arithmetic.)
TEST_F(ControllerTest, FloorStaysUnderTheTargetAndEveryRateWithinThemUnderRandomFeedback) {
  EncoderBackend& e = encoder(BackendKind::Nvenc, false);
  std::mt19937 rng(5106);
  for (uint32_t bps : {1000u, 499'999u, 500'000u, 3'000'000u, kMax - 1, kMax}) {
    SCOPED_TRACE(bps);
    capture_counters().reset();
    Share s(false, bps);
    for (int step = 0; step < 400; ++step) {
      switch (rng() % 5) {
        case 0:
          s.send(pl::Estimate{static_cast<uint32_t>(rng())});
          break;
        case 1:
          s.send(pl::ProbeResult{static_cast<uint32_t>(rng()), rng() % 4});
          break;
        case 2:
          capture_counters().nack += rng() % 50;
          s.bytes_sent += rng() % 200'000;
          break;
        case 3:
          set_qp(e, double(rng() % 160));
          break;
        default:
          s.viewer_joined = rng() % 4 == 0;
          s.watchers = rng() % 5;
      }
      s.at(std::chrono::milliseconds(250 * (step + 1)));
      s.drain(e);
      const BitrateController& c = s.c;
      ASSERT_LE(c.floor, c.target);
      for (uint32_t v : {c.loss_cap, c.delay_cap, c.content_cap, c.last_applied_rate}) {
        ASSERT_GE(v, c.floor) << step;
        ASSERT_LE(v, c.target) << step;
      }
      ASSERT_GE(c.last_applied_peak, c.last_applied_rate);
      ASSERT_LE(c.content_value, c.target);
      ASSERT_LE(capture_stats().loss_x10000.load(), 10'000u);
    }
    EXPECT_TRUE(s.c.adaptation_enabled);
  }
}

// --- content cap ---------------------------------------------------------------------------------

TEST_F(ControllerTest, ContentCapFollowsTheQpEveryTwoSeconds) {
  struct Step {
    double qp;
    uint32_t value;
  };
  // 2 Mb/s: content floor 700 kb/s, bound 800 kb/s.
  const std::vector<Step> h264 = {
      {10, 1'800'000},  // easy: first move, step 0.1
      {10, 1'620'000},  // same direction: the down step stays at its 0.1 ceiling
      {32, 1'741'500},  // hard: reversal halves both steps (up 0.075)
      {40, 1'937'418},  // above QP high: the up step grows to 0.1125
      {40, 2'000'000},  // 0.16875 would pass the target
      {25, 2'000'000},  // dead band: steps recover, nothing moves
      {10, 1'900'000},  // reversal from up: down step 0.05
      {5, 1'757'500},   {5, 1'581'750}, {5, 1'423'575}, {5, 1'281'217}, {5, 1'153'095},
      {5, 1'037'785},   {5, 934'006},   {5, 840'605},   {5, 756'544},
      {5, 700'000},  // under the content floor
      {5, 700'000},
  };
  const std::vector<Step> av1 = {{100, 2'000'000}, {50, 1'800'000}, {140, 1'935'000}, {160, 2'000'000}};
  for (bool is_h264 : {true, false}) {
    SCOPED_TRACE(is_h264 ? "H.264" : "AV1");
    EncoderBackend& e = encoder(BackendKind::Nvenc, is_h264);
    Share s(is_h264, 2'000'000);
    s.drain(e);
    int t = 0;
    for (const auto& st : is_h264 ? h264 : av1) {
      SCOPED_TRACE(st.qp);
      set_qp(e, st.qp);
      s.at(std::chrono::seconds(t += 1));
      const uint32_t before = s.c.content_value;
      s.drain(e);
      EXPECT_EQ(s.c.content_value, before) << "evaluated after 1 s";
      s.at(std::chrono::seconds(t += 1));
      s.drain(e);
      EXPECT_EQ(s.c.content_value, st.value);
      EXPECT_EQ(s.c.content_cap, st.value);
      EXPECT_EQ(backend_rate(e), st.value);
      EXPECT_EQ(capture_stats().adapt_reason.load(), st.value < 2'000'000 ? 3u : 0u);
    }
  }
}

TEST_F(ControllerTest, ContentLoopStartsOverOnAnEncoderRebuildAndWithoutQpNothingMoves) {
  EncoderBackend& e = encoder();
  Share s(true, 2'000'000);
  set_qp(e, 10);
  s.at(2s);
  s.drain(e);
  ASSERT_EQ(s.c.content_cap, 1'800'000u);
  // The rebuilt encoder (Media Foundation reports no QP) gets the target.
  EncoderBackend& mf = encoder(BackendKind::Mf);
  reset_content_control(s.c, mf, s.clock.now());
  EXPECT_EQ(s.c.content_cap, 2'000'000u);
  EXPECT_EQ(s.c.content_down_step, 0.1);
  EXPECT_EQ(s.c.last_content_direction, 0);
  EXPECT_EQ(backend_rate(mf), 2'000'000u);
  for (int i = 3; i < 12; ++i) {
    s.at(std::chrono::seconds(i));
    s.drain(mf);
  }
  EXPECT_EQ(s.c.content_cap, 2'000'000u);
}

// --- pushing into the encoders --------------------------------------------------------------------

TEST_F(ControllerTest, ApplyPushesIntoEachBackendAndARejectionTurnsAdaptationOffForGood) {
  struct Case {
    BackendKind kind;
    sim::Fault fault;
  };
  const Case cases[] = {
      {BackendKind::Nvenc, {.call = "NvEncReconfigureEncoder", .code = 8}},
      {BackendKind::Amf, {.call = "AMFComponent::SetProperty(TargetBitrate)", .code = 3}},
      {BackendKind::Mf, {.call = "ICodecAPI::SetValue", .code = 0x80070057}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(enc::backend_kind_name(k.kind));
    if (k.kind == BackendKind::Amf) use_amd_machine();
    EncoderBackend& e = encoder(k.kind);
    LogCapture log;
    Share s(true, 2'000'000);
    core::Instant now = s.clock.now();
    s.c.delay_cap = 1'000'000;
    apply_bitrate_update(s.c, e, now);
    EXPECT_EQ(backend_rate(e), 1'000'000u);
    EXPECT_EQ(s.c.last_applied_rate, 1'000'000u);
    EXPECT_EQ(s.c.last_applied_peak, 1'000'000u);
    EXPECT_EQ(log.messages(kChatter),
              std::vector<std::string>{"[NativeCapture] Adaptive bitrate: 2000 → 1000 kbps, peak 1000 (loss 2000 / "
                                       "delay 1000 / content 2000 kbps, loss EWMA 0.0%, inherent 0.0%)"});
    // Under 3 %: not pushed.
    s.c.delay_cap = 1'029'000;
    apply_bitrate_update(s.c, e, now);
    EXPECT_EQ(backend_rate(e), 1'000'000u);
    EXPECT_EQ(s.c.last_applied_rate, 1'000'000u);
    // 3 %: pushed, but not logged (same reason, less than a tenth of the target).
    s.c.delay_cap = 1'030'000;
    apply_bitrate_update(s.c, e, now);
    EXPECT_EQ(backend_rate(e), 1'030'000u);
    EXPECT_EQ(log.messages(kChatter).size(), 1u);
    // The encoder refuses: adaptation ends, the backend keeps what it runs with.
    sim::FaultPlan::global().add(k.fault);
    s.c.delay_cap = 600'000;
    apply_bitrate_update(s.c, e, now);
    EXPECT_FALSE(s.c.adaptation_enabled);
    EXPECT_EQ(backend_rate(e), 1'030'000u);
    EXPECT_EQ(s.c.last_applied_rate, 1'030'000u);
    sim::FaultPlan::global().reset();
    s.c.delay_cap = 500'000;
    apply_bitrate_update(s.c, e, now);
    s.send(pl::Estimate{700'000});
    s.at(5s);
    s.drain(e);
    reset_content_control(s.c, e, s.clock.now());
    EXPECT_EQ(backend_rate(e), 1'030'000u);
    EXPECT_EQ(log.matching("Encoder rejected dynamic bitrate update; adaptation disabled").size(), 1u);
    EXPECT_EQ(log.messages(kChatter).size(), 1u);
  }
}

// --- the mid rung's pressure park -----------------------------------------------------------------

TEST_F(ControllerTest, MidRungParksAfterFiveSecondsOfPressureAndWakesAfterTwentyClean) {
  for (bool with_rungs : {true, false}) {
    SCOPED_TRACE(with_rungs ? "with rungs" : "without rungs");
    EncoderBackend& e = encoder();
    Share s(true, 2'000'000);
    if (with_rungs) s.rungs = &rungs(s.clock);
    LogCapture log;
    auto at = [&](int sec, std::optional<uint32_t> estimate = {}) {
      if (estimate) s.send(pl::Estimate{*estimate});
      s.at(std::chrono::seconds(sec));
      s.drain(e);
      return s.state.mid_pressure_park;
    };
    EXPECT_FALSE(at(0, 1'000'000));  // under 0.6 x target: pressure from now
    EXPECT_FALSE(at(3));
    EXPECT_FALSE(at(4, 1'300'000));  // relief: the count starts over
    EXPECT_FALSE(at(5, 1'100'000));
    EXPECT_FALSE(at(9));
    EXPECT_TRUE(at(10));
    EXPECT_TRUE(capture_stats().mid_pressure_idled.load());
    EXPECT_TRUE(at(11, 2'000'000));  // clean from now
    EXPECT_TRUE(at(20, 1'100'000));  // link low again: clean count restarts
    EXPECT_TRUE(at(21, 2'000'000));
    EXPECT_TRUE(at(40));
    EXPECT_FALSE(at(41));
    EXPECT_FALSE(capture_stats().mid_pressure_idled.load());
    const std::vector<std::string> expected =
        with_rungs ? std::vector<std::string>{"[NativeCapture] Sustained link pressure — parking the mid rung "
                                              "(reversible; wakes after 20s of proven-clean link)",
                                              "[NativeCapture] Link clean and recovered — the mid rung's pressure "
                                              "park lifts"}
                   : std::vector<std::string>{};
    EXPECT_EQ(log.messages("app_lib::capture::session::run"), expected);
    rungs_.clear();
  }
}

// --- probes --------------------------------------------------------------------------------------

TEST_F(ControllerTest, ADropOfTheLinkStartsOnePostDropProbeTowardsTheLevelBefore) {
  EncoderBackend& e = encoder();
  LogCapture log;
  Share s(true, 2'000'000);
  s.drain(e);
  EXPECT_TRUE(s.probes().empty());
  s.send(pl::Estimate{1'000'000});
  s.at(1s);
  s.drain(e);
  const auto p = s.probes();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].target_bps, 1'700'000u);
  EXPECT_EQ(p[0].cluster_id, 1u);
  EXPECT_EQ(log.messages("app_lib::capture::session::run"),
            std::vector<std::string>{"[NativeCapture] Probe cluster #1 (PostDrop) at 1700 kbps (network bound 1000 kbps)"});
  // The result ends the probe; the hold-off keeps a new drop record from opening for 10 s.
  s.send(pl::ProbeResult{1'600'000, 1});
  s.send(pl::Estimate{2'000'000});
  s.at(2s);
  s.drain(e);
  EXPECT_FALSE(s.state.probe_since);
  s.send(pl::Estimate{1'000'000});
  for (int t = 3; t <= 10; ++t) {
    s.at(std::chrono::seconds(t));
    s.drain(e);
  }
  EXPECT_TRUE(s.probes().empty());
}

TEST_F(ControllerTest, AlrProbesWhenContentLeavesTheLinkIdleSpacedAndIdentifiedInOrder) {
  EncoderBackend& e = encoder();
  Share s(true, 2'000'000);
  s.send(pl::Estimate{1'400'000});  // no drop: above two thirds of the high
  set_qp(e, 10);                    // easy content: the content cap falls every 2 s
  struct Step {
    int t;
    std::optional<pl::ProbeResult> result;
    std::optional<uint64_t> probe;  // the cluster id started, if any
  };
  const Step steps[] = {
      {0, {}, {}},        {2, {}, {}},  {4, {}, {}},  {6, {}, {}},
      {8, {}, 1},                                      // content 1.31 Mb/s under the link: P = 2 Mb/s
      {9, {}, {}},                                     // in flight
      {10, {}, {}},       {11, {}, {}},                // abandoned after 2 s, but the last Alr was 3 s ago
      {13, {}, 2},        {14, pl::ProbeResult{std::nullopt, 2}, {}},  // a failed probe only ends
      {16, {}, {}},       {18, {}, 3},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.t);
    if (st.result) s.send(*st.result);
    s.at(std::chrono::seconds(st.t));
    s.drain(e);
    const auto p = s.probes();
    if (st.probe) {
      ASSERT_EQ(p.size(), 1u);
      EXPECT_EQ(p[0].cluster_id, *st.probe);
      EXPECT_EQ(p[0].target_bps, 2'000'000u);
    } else {
      EXPECT_TRUE(p.empty());
    }
  }
}

TEST_F(ControllerTest, NoProbeDuringARampUnderLossWhileParkedOrWhenTheSendFails) {
  EncoderBackend& e = encoder();
  {
    SCOPED_TRACE("ramp");
    Share s(true, 6'000'000);
    s.send(pl::Estimate{1'000'000});
    s.at(1s);
    s.drain(e);
    EXPECT_TRUE(s.probes().empty());
  }
  {
    SCOPED_TRACE("loss");
    Share s(true, 2'000'000);
    s.drain(e);
    s.bytes_sent += 116'000;
    capture_counters().nack += 10;
    s.send(pl::Estimate{1'000'000});
    s.at(1s);
    s.drain(e);
    EXPECT_TRUE(s.probes().empty());
    capture_counters().reset();
  }
  {
    SCOPED_TRACE("parked");
    Share s(true, 2'000'000);
    s.state.mid_pressure_park = true;
    s.drain(e);
    s.send(pl::Estimate{1'000'000});  // a drop of the link
    s.at(1s);
    s.drain(e);
    EXPECT_TRUE(s.state.drop_since);
    EXPECT_TRUE(s.probes().empty());
  }
  {
    SCOPED_TRACE("full control channel, then wrap of the cluster id");
    Share s(true, 2'000'000, 1);
    ASSERT_TRUE(s.control.first.try_send(pl::SetPacingRate{1}));
    s.state.next_cluster_id = std::numeric_limits<uint64_t>::max();
    s.drain(e);
    s.send(pl::Estimate{1'000'000});
    s.at(1s);
    s.drain(e);
    EXPECT_TRUE(s.state.drop_since);
    EXPECT_EQ(texts(s.sent()), std::vector<std::string>{"pacing 1"});
    EXPECT_FALSE(s.state.probe_since);
    EXPECT_EQ(s.state.next_cluster_id, std::numeric_limits<uint64_t>::max());
    s.at(2s);
    s.drain(e);
    auto sent = texts(s.sent());
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], "probe 1700000 #18446744073709551615");
    EXPECT_EQ(s.state.next_cluster_id, 1u);
  }
}

// --- network thread settings and one-shot requests ---------------------------------------------------

TEST_F(ControllerTest, BudgetsAndPacingAreSentWhenTheyChangeAndRetriedAfterAFullChannel) {
  EncoderBackend& e = encoder();
  Share s(true, 2'000'000, 3);
  s.rungs = &rungs(s.clock);
  s.drain(e);
  // The remembered budgets start at 0; the pacing rate at the start bitrate.
  EXPECT_EQ(texts(s.sent()), (std::vector<std::string>{"rtx 0 500000", "rtx 1 300000", "rtx 2 625000"}));
  s.at(500ms);
  s.drain(e);
  EXPECT_TRUE(s.sent().empty());
  s.send(pl::Estimate{1'400'000});  // no drop of the link, so no probe takes the room
  ASSERT_TRUE(s.control.first.try_send(pl::SetPacingRate{1}));
  ASSERT_TRUE(s.control.first.try_send(pl::SetPacingRate{2}));
  s.at(600ms);
  s.drain(e);  // room for one: the budget goes, the pacing rate waits
  EXPECT_EQ(texts(s.sent()), (std::vector<std::string>{"pacing 1", "pacing 2", "rtx 0 350000"}));
  s.at(700ms);
  s.drain(e);
  EXPECT_EQ(texts(s.sent()), std::vector<std::string>{"pacing 1400000"});
  // A closed channel: nothing is remembered as sent, nothing breaks.
  s.control.second = {};
  s.send(pl::Estimate{2'000'000});
  s.at(800ms);
  s.drain(e);
  EXPECT_EQ(s.state.pacing_rate_sent, 1'400'000u);
  EXPECT_EQ(s.state.rtx_budget_sent[0], 350'000u);
}

TEST_F(ControllerTest, KeyframeRequestsGoToTheirStreamsBudgetAndThePreviewRaisesAJoinRequest) {
  EncoderBackend& e = encoder();
  Share s(true, 2'000'000);
  auto& r = rungs(s.clock);
  s.rungs = &r;
  s.viewer_joined = false;
  s.at(1s);
  s.send(pl::KeyframeRequest{kMidSsrc});
  s.send(pl::KeyframeRequest{0x9999});
  s.drain(e);
  EXPECT_FALSE(s.budget.deferred);
  EXPECT_FALSE(r[0].keyframe_budget.deferred);
  EXPECT_TRUE(r[1].keyframe_budget.deferred);
  EXPECT_EQ(enc::share_stats().kf_deferred.load(), 0u) << "the rung's pacing had passed";
  s.send(pl::KeyframeRequest{kMidSsrc});
  s.send(pl::KeyframeRequest{kSsrc});
  s.drain(e);
  EXPECT_TRUE(s.budget.deferred);
  EXPECT_EQ(enc::share_stats().kf_deferred.load(), 1u) << "the rung's second request waits";
  EXPECT_FALSE(s.budget.join_request);
  s.preview_keyframe = true;
  s.drain(e);
  EXPECT_FALSE(s.preview_keyframe.load());
  EXPECT_TRUE(s.budget.join_request);
}

TEST_F(ControllerTest, InvalidationReportsReachAnNvencEncoderThatSupportsThemWithoutAKeyframe) {
  struct Case {
    BackendKind kind;
    bool switch_on;
    uint64_t invalidated;
  };
  const Case cases[] = {{BackendKind::Nvenc, true, 1}, {BackendKind::Nvenc, false, 0}, {BackendKind::Mf, true, 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << enc::backend_kind_name(k.kind) << " switch " << k.switch_on);
    reset_capture_stats();
    EncoderBackend& e = encoder(k.kind, false);
    encode_frames(e, false, 4);
    EXPECT_EQ(reference_invalidation_supported(e), k.kind == BackendKind::Nvenc);
    LogCapture log;
    Share s(false, 2'000'000);
    s.viewer_joined = false;
    s.state.reference_invalidation = k.switch_on;
    s.send(pl::Invalidate{{2, 999}});
    s.drain(e);
    EXPECT_EQ(capture_stats().invalidations.load(), k.invalidated);
    EXPECT_EQ(log.matching("[NativeCapture] Invalidated 1 poisoned reference frame(s) — next frame self-heals, no "
                           "keyframe").size(),
              k.invalidated);
    EXPECT_FALSE(s.budget.deferred);
    EXPECT_FALSE(s.budget.join_request);
  }
}

TEST_F(ControllerTest, FractionLostIsLoggedAtMostEveryTenSecondsAndChangesNothing) {
  EncoderBackend& e = encoder();
  LogCapture log;
  Share s(true, 2'000'000);
  for (int t : {0, 9, 10, 15, 19, 20}) {
    s.send(pl::FractionLost{26});
    s.send(pl::FractionLost{0});
    s.at(std::chrono::seconds(t));
    s.drain(e);
  }
  const std::string line = "[NativeCapture] RR fraction_lost 10.2% (telemetry only — NACK-rate drives the ratchet)";
  EXPECT_EQ(log.messages_at(Level::Debug), (std::vector<std::string>{line, line}));
  EXPECT_EQ(s.c.loss_cap, 2'000'000u);
  EXPECT_EQ(s.c.loss_ewma, 0.0);
}

// A share that a newer one has replaced keeps steering its encoder but writes nothing into the
// newer share's statistics.
TEST_F(ControllerTest, AnOlderShareWritesNothingIntoTheNewerSharesStatistics) {
  EncoderBackend& e = encoder(BackendKind::Nvenc, false);
  encode_frames(e, false, 4);
  Share old(false, 2'000'000);
  old.rungs = &rungs(old.clock);
  old.state.reference_invalidation = true;
  old.drain(e);
  EXPECT_EQ(capture_stats().cap_kbps.load(), 2000u);
  own_stats();  // a newer share starts
  capture_stats().cap_kbps.store(900);
  // Loss, a dip of the link, a park of the mid rung and an invalidation report.
  for (int t = 1; t <= 6; ++t) {
    old.bytes_sent += 116'000;
    capture_counters().nack += 20;
    old.send(pl::Estimate{600'000});
    if (t == 6) old.send(pl::Invalidate{{2}});
    old.at(std::chrono::seconds(t));
    old.drain(e);
  }
  EXPECT_TRUE(old.state.mid_pressure_park);
  EXPECT_EQ(std::get<enc::NvencSession>(e.backend).target_bps, 600'000u) << "the encoder is still steered";
  EXPECT_EQ(capture_stats().cap_kbps.load(), 900u);
  EXPECT_EQ(capture_stats().adapt_reason.load(), kAdaptCap);
  EXPECT_EQ(capture_stats().loss_x10000.load(), 0u);
  EXPECT_FALSE(capture_stats().mid_pressure_idled.load());
  EXPECT_EQ(capture_stats().invalidations.load(), 0u);
  // The newer share's own controller does write.
  Share next(false, 3'000'000);
  EXPECT_EQ(capture_stats().cap_kbps.load(), 3000u);
  rungs_.clear();
}

}  // namespace
}  // namespace vedur::test
