// The simulcast rungs: their sizes and rates from the source, rungs built on the main encoder's
// backend (NVENC, AMF, Media Foundation) that encode a frame libavcodec decodes at the rung's
// size, and the rungs left out for a missing SSRC, a converter or encoder that fails, or a
// creation that fell back to another backend; the backend of the first rung in the statistics.

#include "capture/encode/sim_rungs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "capture/encode/encoder_stats.h"
#include "capture/encode/amf/session.h"
#include "capture/encode/nvenc/nvenc.h"
#include "os/dynlib/fixture.h"
#include "os/dynlib/host_abi.h"
#include "os/encoders/pictures.h"
#include "os/media_foundation/mf.h"
#include "os/sim/fault_plan.h"
#include "support/amf_runtime.h"
#include "support/gpu.h"
#include "support/log_capture.h"
#include "support/machine_clean.h"
#include "support/wait.h"
#include "video_decoders.h"

namespace vedur::test {
namespace {

using namespace capture::encode;
using namespace std::chrono_literals;
using core::log::Level;
namespace gpu = os::gpu;
namespace sim = os::sim;

constexpr const char* kLog = "app_lib::capture::encode::sim_rungs";
constexpr const char* kRungsAmd = R"({"gpu": {"vendorId": 4098, "amf": {}}})";

// --- sizes and rates --------------------------------------------------------------------------

TEST(SimRungSize, FollowsTheSourceHeightAndAspect) {
  struct Case {
    uint32_t lines, src_w, src_h;
    RungSize want;
  };
  const Case cases[] = {
      {540, 1920, 1080, {960, 540}},
      {720, 1920, 1080, {1280, 720}},
      {540, 800, 600, {720, 540}},
      {720, 800, 600, {800, 600}},  // capped at the source height
      {540, 1366, 767, {960, 540}},  // 961 rounded down to even
      {720, 1366, 767, {1282, 720}},
      {540, 400, 301, {398, 300}},  // an odd source height rounds down
      {540, 1, 1080, {2, 540}},  // a width of 0 becomes 2
      {540, 640, 1, {2, 0}},
      // Near the 32-bit limits the product of height and width passes 32 bits.
      {540, 4294967295u, 1080, {2147483646u, 540}},
      {720, 4294967295u, 1080, {2863311530u, 720}},
      {720, 4294967295u, 4294967295u, {720, 720}},
      {540, 4294967294u, 4294967295u, {538, 540}},
      {4294967295u, 4294967295u, 4294967295u, {4294967294u, 4294967294u}},
  };
  for (const auto& c : cases) {
    const RungSize got = rung_size(c.lines, c.src_w, c.src_h);
    EXPECT_EQ(got, c.want) << c.lines << " lines of " << c.src_w << "x" << c.src_h << ": got " << got.width
                           << "x" << got.height;
  }
}

TEST(SimRungSize, HalfTheFrameRateFromSixtyUp) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 0},   {30, 30},  {59, 59},   {60, 30},
                                                 {61, 30}, {120, 60}, {4294967295u, 2147483647u}};
  for (const auto& [fps, want] : cases) EXPECT_EQ(rung_frame_rate(fps), want) << fps;
}

// --- building ---------------------------------------------------------------------------------

// A clean machine with one capture device. Every test ends with the encoder runtimes holding no
// object and counting no misuse, no Media Foundation object alive, the runtimes unloaded and
// nothing left alive on the machine.
class SimRungsTest : public LoaderTest {
 protected:
  void SetUp() override {
    LoaderTest::SetUp();
    unload_nvenc_runtime();
    forget_amf_runtime();
    clear_backends_passed_over();
    before_ = machine_counts();
    mf_misuse_ = os::mf::misuse_count();
    nvenc_misuse_ = nvenc_counters().second;
    encoder_stats().sim_rung.store(99);
  }
  void TearDown() override {
    device_ = {};
    sim::FaultPlan::global().reset();
    expect_amf_runtime_clean();
    // The NVENC runtime is read on the built-in desktop, which installs it.
    sim::World::global().load(sim::default_desktop());
    const auto [live, misuse] = nvenc_counters();
    EXPECT_EQ(live, 0u) << "NVENC runtime objects left alive";
    EXPECT_EQ(misuse, nvenc_misuse_) << "NVENC runtime misused";
    unload_nvenc_runtime();
    forget_amf_runtime();
    EXPECT_EQ(os::mf::live_objects(), 0u) << "a Media Foundation object was left alive";
    EXPECT_EQ(os::mf::misuse_count(), mf_misuse_) << "Media Foundation misused";
    EXPECT_TRUE(backends_passed_over().empty()) << "a rung recorded a passed-over backend";
    expect_left_clean(before_);
    LoaderTest::TearDown();
  }

  void start(const char* scenario = nullptr) {
    if (scenario) load_scenario(scenario);
    auto d = capture::platform::create_d3d_device();
    ASSERT_TRUE(d) << d.error().text();
    device_ = std::move(*d);
  }

  // Ends one case of a table on its own machine: the AMF runtime, read while the case's
  // scenario still installs it, is clean and forgotten.
  void end_case() {
    device_ = {};
    expect_amf_runtime_clean();
    forget_amf_runtime();
  }

  // Live objects and misuse of the NVENC runtime (zeros when it cannot be loaded).
  static std::pair<uint64_t, uint64_t> nvenc_counters() {
    uint64_t live = 0, misuse = 0;
    if (auto module = os::dynlib::load_library(VNV_LIBRARY_NAME)) {
      using Fn = void (*)(uint64_t*, uint64_t*);
      auto counters = reinterpret_cast<Fn>(os::dynlib::get_proc_address(module, "VedurNvencCounters"));
      if (counters) counters(&live, &misuse);
      os::dynlib::free_library(module);
    }
    return {live, misuse};
  }

  std::vector<SimRung> build(std::optional<uint32_t> low, std::optional<uint32_t> mid, BackendKind main,
                             uint32_t w, uint32_t h, uint32_t fps) {
    return build_sim_rungs(low, mid, main, device_, w, h, fps, true, false);
  }

  // Converts the main encoder's input (an NV12 picture of the encode size the rungs were built
  // for) to the rung's size with the rung's own converter, encodes it on the rung's encoder (as
  // the share does each frame) and decodes the output with libavcodec: one keyframe of the
  // rung's size with the picture in it. `clock` is the one the rungs were built on.
  void expect_rung_encodes(SimRung& rung, uint32_t src_w, uint32_t src_h, core::Clock& clock = core::system_clock()) {
    SCOPED_TRACE(rung.label);
    auto source = device_.device->create_texture_2d(gpu_test::desc(src_w, src_h, gpu::Format::NV12));
    ASSERT_TRUE(source && *source);
    enc_test::upload_picture(**source, enc_test::moving_picture(src_w, src_h, 3));
    auto converted = rung.converter.convert(*source);
    ASSERT_TRUE(converted) << converted.error().text();
    auto packets = encode_mf_frame(rung.encoder, *converted, rung.width, rung.height, true);
    ASSERT_TRUE(packets) << packets.error();
    // The runtime encodes on threads of its own: take what it has, until the picture is out. A
    // rung's waits are bounded on the clock it was built on, so the drain asks for no wait at
    // all and the test waits in real time.
    ASSERT_TRUE(eventually([&] {
      if (packets->empty()) *packets = drain_encoder(rung.encoder, clock.now(), true);
      return !packets->empty();
    })) << "the rung's encoder gave no output";
    ASSERT_EQ(packets->size(), 1u);
    EXPECT_TRUE(packets->front().keyframe);
    const auto decoded = vedur_peers::decode_h264({packets->front().data});
    ASSERT_EQ(decoded.error, "");
    ASSERT_EQ(decoded.pictures.size(), 1u);
    const auto& picture = decoded.pictures.front();
    EXPECT_EQ(uint32_t(picture.width), rung.width);
    EXPECT_EQ(uint32_t(picture.height), rung.height);
    // The gradient made it through: the luma is not one flat value.
    const auto [lo, hi] = std::minmax_element(picture.y.begin(), picture.y.end());
    EXPECT_GT(int(*hi) - int(*lo), 40);
  }

  capture::platform::D3dDevice device_;
  MachineCounts before_;
  uint64_t mf_misuse_ = 0;
  uint64_t nvenc_misuse_ = 0;
};

struct Expected {
  const char* label;
  uint8_t layer;
  uint32_t ssrc, width, height, fps, bitrate;
  bool phase, half_rate;
};

TEST_F(SimRungsTest, BuildsRungsOnTheMainBackendThatEncodeDecodableFrames) {
  struct Case {
    const char* name;
    const char* scenario;
    BackendKind main;
    std::optional<uint32_t> low, mid;
    uint32_t src_w, src_h, fps;
    std::vector<Expected> rungs;
    uint32_t sim_rung;
  };
  const Case cases[] = {
      {"1080p60 on NVENC: half rate, alternate phases", nullptr, BackendKind::Nvenc, 0x1001, 0x1002, 1920, 1080, 60,
       {{"low", 1, 0x1001, 960, 540, 30, 800'000, false, true},
        {"mid", 2, 0x1002, 1280, 720, 30, 2'500'000, true, true}},
       kStatsBackendNvenc},
      // The mid rung has the source's size; it still encodes the converted picture.
      {"800x600 at 30 on NVENC: full rate, mid capped at the source", nullptr, BackendKind::Nvenc, 7, 8, 800, 600,
       30,
       {{"low", 1, 7, 720, 540, 30, 800'000, false, false}, {"mid", 2, 8, 800, 600, 30, 2'500'000, true, false}},
       kStatsBackendNvenc},
      {"only the mid SSRC, on AMF", kRungsAmd, BackendKind::Amf, std::nullopt, 4294967295u, 320, 240, 60,
       {{"mid", 2, 4294967295u, 320, 240, 30, 2'500'000, true, true}},
       kStatsBackendAmf},
      {"both on Media Foundation", nullptr, BackendKind::Mf, 0, 1, 640, 360, 30,
       {{"low", 1, 0, 640, 360, 30, 800'000, false, false}, {"mid", 2, 1, 640, 360, 30, 2'500'000, true, false}},
       kStatsBackendMf},
      {"no SSRC: no rung, nothing logged", nullptr, BackendKind::Nvenc, std::nullopt, std::nullopt, 640, 360, 30,
       {},
       kStatsBackendNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::World::global().load(sim::default_desktop());
    start(c.scenario);
    encoder_stats().sim_rung.store(99);
    LogCapture log;
    core::VirtualClock budget_clock;
    budget_clock.advance(1h);
    auto rungs = build_sim_rungs(c.low, c.mid, c.main, device_, c.src_w, c.src_h, c.fps, true, false, budget_clock);
    std::vector<std::string> want_log;
    ASSERT_EQ(rungs.size(), c.rungs.size());
    for (size_t i = 0; i < rungs.size(); ++i) {
      const SimRung& r = rungs[i];
      const Expected& e = c.rungs[i];
      EXPECT_EQ(r.label, e.label);
      EXPECT_EQ(r.layer, e.layer);
      EXPECT_EQ(r.ssrc, e.ssrc);
      EXPECT_EQ(r.width, e.width);
      EXPECT_EQ(r.height, e.height);
      EXPECT_EQ(r.bitrate, e.bitrate);
      EXPECT_EQ(r.frame_phase, e.phase);
      EXPECT_EQ(r.half_rate, e.half_rate);
      EXPECT_FALSE(r.encode_this_frame);
      EXPECT_TRUE(r.in_flight_captures.empty());
      EXPECT_EQ(r.encoder.kind(), c.main);
      EXPECT_EQ(r.converter.input_width, c.src_w);
      EXPECT_EQ(r.converter.input_height, c.src_h);
      EXPECT_EQ(r.converter.output_width, e.width);
      EXPECT_EQ(r.converter.output_height, e.height);
      EXPECT_EQ(r.converter.output_format, uint32_t(gpu::Format::NV12));
      // The rung's budget starts fresh on the given clock: nothing forced, 0.7 s pacing.
      EXPECT_EQ(r.keyframe_budget.last_forced_keyframe, budget_clock.now() - 700ms);
      EXPECT_EQ(pacing_ms(r.keyframe_budget), 700u);
      EXPECT_FALSE(r.keyframe_budget.deferred);
      want_log.push_back(fmt::format("[NativeCapture] Simulcast {} rung: {}x{}@{} {} kbps, ssrc {}, backend {}",
                                     e.label, e.width, e.height, e.fps, e.bitrate / 1000, e.ssrc,
                                     backend_kind_name(c.main)));
    }
    EXPECT_EQ(log.messages(kLog), want_log);
    EXPECT_EQ(encoder_stats().sim_rung.load(), c.sim_rung);
    for (auto& r : rungs) expect_rung_encodes(r, c.src_w, c.src_h, budget_clock);
    rungs.clear();
    end_case();
  }
}

TEST_F(SimRungsTest, RungThatFellBackIsDroppedAndTheOtherStillTried) {
  start();
  // The low rung's NVENC open is refused; its creation falls through AMF (not installed) to
  // Media Foundation. The mid rung's open succeeds.
  sim::FaultPlan::global().add({.call = "NvEncOpenEncodeSessionEx", .code = 2, .nth = 1});
  LogCapture log;
  auto rungs = build(10, 20, BackendKind::Nvenc, 640, 360, 30);
  ASSERT_EQ(rungs.size(), 1u);
  EXPECT_EQ(rungs[0].label, "mid");
  EXPECT_EQ(rungs[0].encoder.kind(), BackendKind::Nvenc);
  EXPECT_EQ(log.messages_at(Level::Warn),
            std::vector<std::string>{
                "[NativeCapture] Simulcast low rung fell back to MF under a NVENC primary; rung disabled"});
  EXPECT_EQ(log.messages(kLog).back(),
            "[NativeCapture] Simulcast mid rung: 640x360@30 2500 kbps, ssrc 20, backend NVENC");
  EXPECT_EQ(encoder_stats().sim_rung.load(), kStatsBackendNvenc);
  // The dropped Media Foundation encoder is gone already, before the share uses the rungs.
  EXPECT_EQ(os::mf::live_objects(), 0u);
  expect_rung_encodes(rungs[0], 640, 360);
}

// A driver that runs two sessions: the main encoder holds one, the low rung takes the other,
// and the mid rung's open is refused by the session limit. Its creation falls through to Media
// Foundation, so the rung is left out; the low rung still encodes.
TEST_F(SimRungsTest, SessionLimitLeavesTheRungOverItOut) {
  start(R"({"gpu": {"vendorId": 4318, "nvenc": {"maxSessions": 2},
                    "mfEncoders": [{"codec": "h264", "name": "H264 Encoder MFT", "vendorId": 4318}]}})");
  auto main_encoder = create_video_encoder(true, 640, 360, 30, 4'000'000, device_, false, BackendKind::Nvenc,
                                           false, false, 640, 360, true);
  ASSERT_TRUE(main_encoder) << main_encoder.error();
  ASSERT_EQ(main_encoder->kind(), BackendKind::Nvenc);
  clear_backends_passed_over();
  LogCapture log;
  auto rungs = build(10, 20, BackendKind::Nvenc, 1280, 720, 30);
  ASSERT_EQ(rungs.size(), 1u);
  EXPECT_EQ(rungs[0].label, "low");
  EXPECT_EQ(rungs[0].encoder.kind(), BackendKind::Nvenc);
  EXPECT_EQ(log.messages_at(Level::Warn),
            std::vector<std::string>{
                "[NativeCapture] Simulcast mid rung fell back to MF under a NVENC primary; rung disabled"});
  EXPECT_EQ(encoder_stats().sim_rung.load(), kStatsBackendNvenc);
  EXPECT_EQ(os::mf::live_objects(), 0u);
  expect_rung_encodes(rungs[0], 1280, 720);
}

TEST_F(SimRungsTest, FailedConverterOrEncoderLeavesTheRungOut) {
  struct Case {
    const char* name;
    const char* scenario;
    BackendKind main;
    std::vector<sim::Fault> faults;
    std::vector<std::string> warnings;
    std::vector<std::string> built;
    uint32_t sim_rung;
  };
  const Case cases[] = {
      {"low converter refused",
       nullptr,
       BackendKind::Nvenc,
       {{.call = "ID3D11VideoDevice::CreateVideoProcessor", .code = 0x80004005, .nth = 1}},
       {"[NativeCapture] Simulcast low rung converter failed — rung disabled: Unspecified error (0x80004005)"},
       {"mid"},
       kStatsBackendNvenc},
      {"both converters refused",
       nullptr,
       BackendKind::Nvenc,
       {{.call = "ID3D11VideoDevice::CreateVideoProcessorEnumerator", .code = 0x80004005}},
       {"[NativeCapture] Simulcast low rung converter failed — rung disabled: Unspecified error (0x80004005)",
        "[NativeCapture] Simulcast mid rung converter failed — rung disabled: Unspecified error (0x80004005)"},
       {},
       kStatsBackendNone},
      // Media Foundation is the end of the fallback: a refused transform fails the rung.
      {"no H.264 transform for a Media Foundation main",
       R"({"gpu": {"vendorId": 4318, "mfEncoders": []}})",
       BackendKind::Mf,
       {},
       {},  // the error text is the platform's; checked by prefix below
       {},
       kStatsBackendNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::World::global().load(sim::default_desktop());
    sim::FaultPlan::global().reset();
    start(c.scenario);
    encoder_stats().sim_rung.store(99);
    for (const auto& f : c.faults) sim::FaultPlan::global().add(f);
    LogCapture log;
    auto rungs = build(1, 2, c.main, 640, 360, 60);
    std::vector<std::string> built;
    for (const auto& r : rungs) built.push_back(r.label);
    EXPECT_EQ(built, c.built);
    const auto warnings = log.messages_at(Level::Warn);
    if (c.warnings.empty()) {
      ASSERT_EQ(warnings.size(), 2u);
      EXPECT_EQ(warnings[0].rfind("[NativeCapture] Simulcast low rung encoder failed — rung disabled: ", 0), 0u)
          << warnings[0];
      EXPECT_EQ(warnings[1].rfind("[NativeCapture] Simulcast mid rung encoder failed — rung disabled: ", 0), 0u)
          << warnings[1];
    } else {
      EXPECT_EQ(warnings, c.warnings);
    }
    EXPECT_EQ(encoder_stats().sim_rung.load(), c.sim_rung);
    sim::FaultPlan::global().reset();
    for (auto& r : rungs) expect_rung_encodes(r, 640, 360);
    rungs.clear();
    end_case();
  }
}

}  // namespace
}  // namespace vedur::test
