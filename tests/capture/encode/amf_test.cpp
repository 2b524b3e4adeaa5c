// The AMF backend on the AMF-shaped runtime of an AMD profile: the frame cycle for H.264 and AV1
// (with and without three temporal layers) with output decoded by dav1d and libavcodec, the
// runtime load and its failures, rate updates, and recovery from a picture the encoder lost.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "capture/encode/amf/av1.h"
#include "capture/encode/amf/session.h"
#include "capture/encode/bitstream.h"
#include "capture/platform/device.h"
#include "os/dynlib/fixture.h"
#include "os/dynlib/host_abi.h"
#include "os/encoders/pictures.h"
#include "support/amf_runtime.h"
#include "support/log_capture.h"
#include "support/machine_clean.h"
#include "support/quiet_machine_clock.h"
#include "support/wait.h"
#include "video_decoders.h"

namespace vedur::test {
namespace {

using namespace capture::encode;
using capture::wire::EncodedPacket;
namespace gpu = os::gpu;
namespace sim = os::sim;

constexpr uint32_t kW = 160, kH = 96, kFps = 30, kBps = 400'000;
constexpr const char* kAmd = R"({"gpu": {"vendorId": 4098, "amf": {}}})";

// The machine on a virtual clock that moves only while the process is quiet; the sessions' waits
// (for a ring slot, for an output) run on it, as a share's encoder's run on the share's clock. A
// runtime worker a loaded machine runs late is never overtaken by a wait's bound, and a bound is
// read off the clock.
class AmfBackendTest : public LoaderTest {
 protected:
  void SetUp() override {
    LoaderTest::SetUp();
    before_ = machine_counts();
  }
  void TearDown() override {
    device_ = {};
    check_runtime_clean();
    forget_amf_runtime();
    expect_left_clean(before_);
    LoaderTest::TearDown();
  }

  // The runtime, when loaded, holds no object, no open session, and counts no misuse.
  void check_runtime_clean() {
    if (const auto c = expect_amf_runtime_clean()) {
      EXPECT_EQ(c->sessions, 0u);
    }
  }

  void start(const std::string& scenario = kAmd) {
    load_scenario(scenario);
    auto d = capture::platform::create_d3d_device();
    ASSERT_TRUE(d) << d.error().text();
    device_ = std::move(*d);
  }

  // Frame `t` of the moving picture in a new NV12 texture, as a captured frame converted.
  gpu::Ref<gpu::Texture2D> picture(int t) { return enc_test::moving_nv12_texture(*device_.device, kW, kH, t); }

  // A session made here, its waits on the machine's clock.
  AmfSession& on_machine_clock(AmfSession& s) {
    s.clock = &machine_.clock;
    return s;
  }

  // Stages frame `t` into the next ring slot, as the encoder value's staging does.
  void stage(AmfSession& s, int t) {
    auto slot = next_amf_input_slot(s);
    ASSERT_TRUE(slot) << slot.error();
    device_.context->copy_resource(*slot, picture(t));
    s.staged = true;
  }

  // Drains until `count` packets are out (bounded generously); errors are counted.
  static void drain_all(AmfSession& s, std::vector<EncodedPacket>& out, size_t count, int* errors = nullptr) {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (out.size() < count && std::chrono::steady_clock::now() < give_up) {
      auto more = drain_amf_outputs(s, s.clock->now() + std::chrono::milliseconds(200));
      if (!more) {
        if (errors) ++*errors;
        continue;
      }
      for (auto& p : *more) out.push_back(std::move(p));
    }
  }

  static void mark(std::vector<EncodedPacket>& packets, bool is_h264) {
    for (auto& p : packets) p.keyframe = is_keyframe_access_unit(p.data, is_h264);
  }

  static std::vector<std::vector<uint8_t>> units(const std::vector<EncodedPacket>& ps) {
    std::vector<std::vector<uint8_t>> u;
    for (const auto& p : ps) u.push_back(p.data);
    return u;
  }

  // Goes last: what the tests make waits on it.
  QuietMachineClock machine_;
  capture::platform::D3dDevice device_;
  MachineCounts before_;
};

TEST_F(AmfBackendTest, FrameCycleKeyframesHeadersLayersAndDecodableOutput) {
  start();
  struct Case {
    const char* what;
    bool h264;
    bool layers;
  };
  for (const Case& k : {Case{"H.264", true, false}, Case{"AV1", false, false}, Case{"AV1 L1T3", false, true}}) {
    SCOPED_TRACE(k.what);
    auto made = k.h264 ? create_amf_h264_encoder(kW, kH, kFps, kBps, device_.device, false)
                       : create_amf_av1_encoder(kW, kH, kFps, kBps, device_.device, k.layers);
    ASSERT_TRUE(made) << made.error();
    AmfSession& s = on_machine_clock(*made);
    EXPECT_NE(s.description.find(k.h264 ? " H.264, ultra low latency, " : " AV1, ultra low latency, "),
              std::string::npos)
        << s.description;
    // Nothing to repeat before the first picture.
    auto none = encode_amf_frame(s);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "AMF: no frame staged yet");

    constexpr int kFrames = 12;
    const std::set<int> asked = {5};
    std::vector<EncodedPacket> out;
    for (int t = 0; t < kFrames; ++t) {
      stage(s, t);
      if (asked.count(t)) request_amf_keyframe(s);
      auto got = encode_amf_frame(s);
      ASSERT_TRUE(got) << t << ": " << got.error();
      for (auto& p : *got) out.push_back(std::move(p));
    }
    // With nothing staged the last picture goes again as the next one.
    auto again = encode_amf_frame(s);
    ASSERT_TRUE(again) << again.error();
    for (auto& p : *again) out.push_back(std::move(p));
    drain_all(s, out, kFrames + 1);
    ASSERT_EQ(out.size(), size_t(kFrames + 1));
    mark(out, k.h264);

    int phase = 0;
    std::vector<EncodedPacket> base;
    for (size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(out[i].timestamp, i);
      const bool key = i == 0 || asked.count(int(i));
      EXPECT_EQ(out[i].keyframe, key);
      if (k.h264) {
        EXPECT_EQ(enc_test::has_nal(out[i].data, 7) && enc_test::has_nal(out[i].data, 8), key);
        EXPECT_GT(out[i].avg_qp, 0u);
        EXPECT_LE(out[i].avg_qp, 51u);
      } else {
        EXPECT_EQ(has_av1_sequence_header(out[i].data), key);
      }
      phase = key ? 0 : phase + 1;
      const uint8_t want = k.layers ? uint8_t(std::array<int, 4>{0, 2, 1, 2}[phase % 4]) : 0;
      EXPECT_EQ(out[i].temporal_id, want);
      if (out[i].temporal_id == 0) base.push_back(out[i]);
    }
    EXPECT_TRUE(s.qp_average.has_value());
    auto decoded = k.h264 ? vedur_peers::decode_h264(units(out)) : vedur_peers::decode_av1(units(out));
    ASSERT_EQ(decoded.error, "");
    ASSERT_EQ(decoded.pictures.size(), out.size());
    for (int t = 0; t < kFrames; ++t) {
      EXPECT_GT(enc_test::luma_psnr(decoded.pictures[t], enc_test::moving_picture(kW, kH, t)), 28.0) << t;
    }
    if (k.layers) {
      // The base layer decodes on its own.
      auto t0 = vedur_peers::decode_av1(units(base));
      EXPECT_EQ(t0.error, "");
      EXPECT_EQ(t0.pictures.size(), base.size());
    }
  }
}

TEST_F(AmfBackendTest, RuntimeAndContextFailures) {
  struct Case {
    const char* what;
    std::string scenario;
    std::vector<sim::Fault> faults;
    std::string error;  // the start of the error text
    bool loads;         // whether the runtime library got loaded
  };
  const std::vector<Case> cases = {
      {"runtime missing", R"({"gpu": {"vendorId": 4098}})", {}, "amfrt64.dll not found: ", false},
      {"no AMFQueryVersion",
       kAmd,
       {{.call = "GetProcAddress(AMFQueryVersion)", .code = os::dynlib::kErrorProcNotFound}},
       "AMFQueryVersion missing",
       true},
      {"AMFQueryVersion fails", kAmd, {{.call = "AMFQueryVersion", .code = VAMF_NO_DEVICE}},
       "AMFQueryVersion failed: AMF_RESULT 17 (NO_DEVICE)", true},
      {"no AMFInit", kAmd, {{.call = "GetProcAddress(AMFInit)", .code = os::dynlib::kErrorProcNotFound}},
       "AMFInit missing", true},
      {"AMFInit without factory", kAmd, {{.call = "AMFInit", .kind = sim::FaultKind::Empty}},
       "AMFInit returned no factory", true},
      {"NVIDIA adapter", R"({"gpu": {"vendorId": 4318, "amf": {}}})", {}, "not an AMD adapter (vendor 0x10de)",
       false},
      {"context refused", kAmd, {{.call = "AMFFactory::CreateContext", .code = VAMF_OUT_OF_MEMORY}},
       "CreateContext failed: AMF_RESULT 6 (OUT_OF_MEMORY)", true},
      {"InitDX11 refused", kAmd, {{.call = "AMFContext::InitDX11", .code = VAMF_DIRECTX_FAILED}},
       "InitDX11 failed: AMF_RESULT 18 (DIRECTX_FAILED)", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    start(k.scenario);
    for (const auto& f : k.faults) sim::FaultPlan::global().add(f);
    for (bool av1 : {false, true}) {
      auto s = av1 ? create_amf_av1_encoder(kW, kH, kFps, kBps, device_.device, false)
                   : create_amf_h264_encoder(kW, kH, kFps, kBps, device_.device, false);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().substr(0, k.error.size()), k.error) << s.error();
    }
    EXPECT_EQ(os::dynlib::loaded_modules(), k.loads ? 1u : 0u);
    EXPECT_EQ(is_amd_adapter(device_.device), k.scenario != R"({"gpu": {"vendorId": 4318, "amf": {}}})");
    sim::FaultPlan::global().reset();
    device_ = {};
    forget_amf_runtime();
  }
}

TEST_F(AmfBackendTest, AFailedLoadIsKeptAndNeverRetried) {
  start(R"({"gpu": {"vendorId": 4098}})");
  auto first = create_amf_context(device_.device);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "amfrt64.dll not found: " + last_error_text());
  // The runtime appears, and still the same answer comes, without another load.
  load_scenario(kAmd);
  sim::FaultPlan::global().add({.call = "LoadLibraryW", .code = os::dynlib::kErrorDllInitFailed});
  auto second = create_amf_context(device_.device);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), first.error());
  EXPECT_EQ(load_amf_runtime().error, first.error());
}

TEST_F(AmfBackendTest, RefusedPropertiesAreLoggedAndInitDecides) {
  start();
  LogCapture log;
  sim::FaultPlan::global().add({.call = "AMFComponent::SetProperty(EnableVBAQ)", .code = VAMF_NOT_SUPPORTED});
  auto s = create_amf_h264_encoder(kW, kH, kFps, kBps, device_.device, true);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(log.matching("[NativeCapture] AMF refused: EnableVBAQ (NOT_SUPPORTED)").size(), 1u);
  EXPECT_EQ(log.matching("[NativeCapture] AMF backend active: ").size(), 1u);
  // The first attempt refused: the second opens, and says after what.
  sim::FaultPlan::global().add({.call = "AMFComponent::Init", .code = VAMF_NOT_SUPPORTED, .nth = 2});
  auto second = create_amf_h264_encoder(kW, kH, kFps, kBps, device_.device, false);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(log.matching("[NativeCapture] AMF opened as ultra low latency, no low-latency queue after: Init failed: "
                         "AMF_RESULT 10 (NOT_SUPPORTED)")
                .size(),
            1u);
  EXPECT_NE(second->description.find(" H.264, ultra low latency, no low-latency queue, "), std::string::npos)
      << second->description;
  sim::FaultPlan::global().reset();
  // Every attempt failing the same way gives the text once; the context goes with it.
  sim::FaultPlan::global().add({.call = "AMFComponent::Init", .code = VAMF_INVALID_RESOLUTION});
  auto refused = create_amf_h264_encoder(kW, kH, kFps, kBps, device_.device, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Init failed: AMF_RESULT 29 (INVALID_RESOLUTION)");
}

TEST_F(AmfBackendTest, ARejectedRateUpdateKeepsTheRecordedConfiguration) {
  start();
  LogCapture log;
  auto made = create_amf_h264_encoder(kW, kH, kFps, kBps, device_.device, false);
  ASSERT_TRUE(made) << made.error();
  AmfSession& s = on_machine_clock(*made);
  sim::FaultPlan::global().add({.call = "AMFComponent::SetProperty(TargetBitrate)", .code = VAMF_NOT_SUPPORTED});
  EXPECT_FALSE(update_amf_rate(s, 5'000'000, 5'000'000));
  EXPECT_EQ(s.highest_target, kBps);
  EXPECT_EQ(log.matching("[NativeCapture] AMF rejected a rate update (peak, target, vbv, frame cap: [0, 10, 0, 0])")
                .size(),
            1u);
  sim::FaultPlan::global().reset();
  // The reference is still the creation target: 300 kb/s under a 10 Mb/s cap refers to 400 kb/s.
  EXPECT_TRUE(update_amf_rate(s, 300'000, 10'000'000));
  const auto f = read_amf_rate_figures(s);
  EXPECT_EQ(f.peak_bps, 600'000u);
  EXPECT_EQ(f.vbv_bits, 40'000u);
  EXPECT_EQ(f.rc_mode, 10u);  // latency-constrained VBR
  EXPECT_EQ(f.min_qp, 17u);
  // A larger target raises the reference; rates at the 32-bit limit saturate.
  EXPECT_TRUE(update_amf_rate(s, 1'000'000, 10'000'000));
  EXPECT_EQ(s.highest_target, 1'000'000u);
  EXPECT_EQ(amf_peak_for(4'294'967'295u), 4'294'967'295u);
  EXPECT_EQ(amf_peak_for(3'000'000u), 4'500'000u);
}

TEST_F(AmfBackendTest, ALostPictureKeepsTakenPacketsAndBringsAKeyframe) {
  start();
  auto made = create_amf_av1_encoder(kW, kH, kFps, kBps, device_.device, false);
  ASSERT_TRUE(made) << made.error();
  AmfSession& s = on_machine_clock(*made);
  // The encoder fails the fourth picture: it comes out as an error in its place.
  sim::FaultPlan::global().add({.call = "AMFComponent::Encode", .code = VAMF_FAIL, .nth = 4});
  std::vector<EncodedPacket> out;
  int errors = 0;
  constexpr int kFrames = 10;
  for (int t = 0; t < kFrames; ++t) {
    stage(s, t);
    auto got = encode_amf_frame(s);
    if (!got) {
      ++errors;
      continue;
    }
    for (auto& p : *got) out.push_back(std::move(p));
    if (t == 3) {
      // Let the lost picture and its neighbours finish, so one drain meets both.
      ASSERT_TRUE(settle());
    }
  }
  drain_all(s, out, kFrames - 1, &errors);
  EXPECT_GE(errors, 1);
  mark(out, false);
  std::vector<uint64_t> stamps;
  for (const auto& p : out) stamps.push_back(p.timestamp);
  EXPECT_EQ(stamps, (std::vector<uint64_t>{0, 1, 2, 4, 5, 6, 7, 8, 9}));
  // A keyframe follows the loss, and the stream decodes from it. On a busy machine the loss may
  // come to light only after the ten pictures went in: the next pictures then bring the keyframe.
  const auto has_key_after_loss = [&] {
    return std::any_of(out.begin() + 3, out.end(), [](const EncodedPacket& p) { return p.keyframe; });
  };
  for (int t = kFrames; t < 3 * kFrames && !has_key_after_loss(); ++t) {
    stage(s, t);
    auto got = encode_amf_frame(s);
    ASSERT_TRUE(got) << got.error();
    for (auto& p : *got) out.push_back(std::move(p));
    drain_all(s, out, size_t(t) + 1);
    mark(out, false);
  }
  auto key = std::find_if(out.begin() + 3, out.end(), [](const EncodedPacket& p) { return p.keyframe; });
  ASSERT_NE(key, out.end());
  auto decoded = vedur_peers::decode_av1(units(std::vector<EncodedPacket>(key, out.end())));
  EXPECT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.pictures.size(), size_t(out.end() - key));
}

TEST_F(AmfBackendTest, AFailedSubmitKeepsTheKeyframeAndAFullRingTimesOut) {
  start();
  auto made = create_amf_h264_encoder(kW, kH, kFps, kBps, device_.device, false);
  ASSERT_TRUE(made) << made.error();
  AmfSession& s = on_machine_clock(*made);
  stage(s, 0);
  sim::FaultPlan::global().add({.call = "AMFComponent::SubmitInput", .code = VAMF_DIRECTX_FAILED, .times = 1});
  auto failed = encode_amf_frame(s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "SubmitInput failed: AMF_RESULT 18 (DIRECTX_FAILED)");
  EXPECT_TRUE(s.force_keyframe);
  EXPECT_EQ(s.submitted, 0u);
  // The staged picture goes again and is the keyframe.
  std::vector<EncodedPacket> out;
  auto got = encode_amf_frame(s);
  ASSERT_TRUE(got) << got.error();
  out = std::move(*got);
  drain_all(s, out, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(is_keyframe_access_unit(out[0].data, true));
  // An encoder that holds every picture: the ring fills, then a slot is waited for 500 ms.
  sim::FaultPlan::global().add({.call = "AMFComponent::Encode", .kind = sim::FaultKind::Hang});
  for (int t = 1; t <= 8; ++t) {
    stage(s, t);
    auto r = encode_amf_frame(s);
    ASSERT_TRUE(r) << t << ": " << r.error();
  }
  const core::Instant asked = machine_.clock.now();
  auto slot = next_amf_input_slot(s);
  ASSERT_FALSE(slot);
  EXPECT_EQ(machine_.clock.now() - asked, std::chrono::milliseconds(500)) << "a slot is waited for 500 ms";
  EXPECT_EQ(slot.error(), "AMF: all 8 slots still encoding after 500ms");
  sim::FaultPlan::global().clear();
  out.clear();
  drain_all(s, out, 8);
  EXPECT_EQ(out.size(), 8u);
}

TEST_F(AmfBackendTest, Av1LayerAndInitRefusals) {
  struct Case {
    const char* what;
    std::string scenario;
    std::vector<sim::Fault> faults;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one layer only", R"({"gpu": {"vendorId": 4098, "amf": {"temporalLayers": 1}}})", {},
       "AV1 here codes 1 temporal layers, and the share declared 3"},
      {"Init refused with a refused property",
       kAmd,
       {{.call = "AMFComponent::SetProperty(Av1PaletteMode)", .code = VAMF_NOT_SUPPORTED},
        {.call = "AMFComponent::Init", .code = VAMF_INVALID_RESOLUTION}},
       "Init failed: AMF_RESULT 29 (INVALID_RESOLUTION) at 160x96@30; refused Av1PaletteMode (NOT_SUPPORTED)"},
      {"a layer refuses a property",
       kAmd,
       {{.call = "AMFComponent::SetProperty(TL1.QL0.Av1MinQIndex_Intra)", .code = VAMF_NOT_SUPPORTED}},
       "AV1 layer 1 refuses Av1MinQIndex_Intra (NOT_SUPPORTED)"},
      {"layers take no rates",
       kAmd,
       {{.call = "AMFComponent::SetProperty(TL2.QL0.Av1VBVBufferSize)", .code = VAMF_NOT_SUPPORTED}},
       "AV1 layers take no rates of their own (peak, target, vbv, frame cap: [0, 0, 10, 0])"},
      {"not hardware caps", kAmd, {{.call = "AMFComponent::GetCaps", .code = VAMF_NOT_IMPLEMENTED}},
       "GetCaps failed: AMF_RESULT 9 (NOT_IMPLEMENTED)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    start(k.scenario);
    for (const auto& f : k.faults) sim::FaultPlan::global().add(f);
    auto s = create_amf_av1_encoder(kW, kH, kFps, kBps, device_.device, true);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), k.error);
    sim::FaultPlan::global().reset();
    device_ = {};
    check_runtime_clean();
    forget_amf_runtime();
  }
}

TEST_F(AmfBackendTest, PickChecksOnOutcomeLists) {
  start();
  // 64 packets of a small L1T3 session with a keyframe asked for at `key_at`.
  auto stream = [&](size_t key_at) {
    std::vector<EncodedPacket> out;
    auto made = create_amf_av1_encoder(kW, kH, kFps, kBps, device_.device, true);
    EXPECT_TRUE(made) << made.error();
    if (!made) return out;
    on_machine_clock(*made);
    for (size_t t = 0; t < kAmfPickFrames; ++t) {
      stage(*made, int(t));
      if (t == key_at) request_amf_keyframe(*made);
      auto got = encode_amf_frame(*made);
      EXPECT_TRUE(got) << got.error();
      if (got) for (auto& p : *got) out.push_back(std::move(p));
    }
    drain_all(*made, out, kAmfPickFrames);
    return out;
  };
  const auto good = stream(9);
  ASSERT_EQ(good.size(), kAmfPickFrames);
  EXPECT_EQ(check_av1_pick_packets(good), std::nullopt);
  const auto late = stream(13);
  ASSERT_EQ(late.size(), kAmfPickFrames);

  struct Case {
    const char* what;
    std::vector<EncodedPacket> packets;
    std::string reason;
  };
  std::vector<Case> cases;
  {
    auto short_list = good;
    short_list.pop_back();
    cases.push_back({"one missing", short_list, "63 of 64 probe frames came out"});
  }
  {
    auto no_key = good;
    no_key[0] = good[1];
    cases.push_back({"no first keyframe", no_key, "the first probe frame is not a keyframe"});
  }
  {
    auto wrong = good;
    wrong[5].temporal_id = 0;
    cases.push_back({"layer out of cycle", wrong,
                     "from the keyframe at 0 the layers came out as [0, 2, 1, 2, 0, 0, 1, 2, 0], not the cycle T0, "
                     "T2, T1, T2"});
  }
  {
    cases.push_back({"late keyframe", late, "the keyframe asked for at probe frame 9 did not come within a cycle"});
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(check_av1_pick_packets(k.packets), std::optional<std::string>(k.reason));
  }
}

TEST_F(AmfBackendTest, PickProbeOnTheStandIn) {
  struct Case {
    const char* what;
    std::string scenario;
    AmfPickOutcome want;
    const char* log;  // the pick line, or none
  };
  const std::vector<Case> cases = {
      {"AMD", kAmd, {AmfPickOutcome::Kind::Proved, ""}, "[NativeCapture] AV1 pick: AMF proved L1T3: shares go out in AV1"},
      {"AMD without layers",
       R"({"gpu": {"vendorId": 4098, "amf": {"temporalLayers": 1}}})",
       {AmfPickOutcome::Kind::NotUsed, "AV1 here codes 1 temporal layers, and the share declared 3"},
       "[NativeCapture] AV1 pick: AMF AV1 not used (AV1 here codes 1 temporal layers, and the share declared 3): "
       "sharing H264"},
      {"NVIDIA", R"({"gpu": {"vendorId": 4318, "amf": {}}})", {AmfPickOutcome::Kind::NotApplicable, ""}, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    load_scenario(k.scenario);
    LogCapture log;
    EXPECT_EQ(run_av1_pick_probe(machine_.clock), k.want);
    const auto lines = log.messages("app_lib::capture::encode::amf::av1");
    std::vector<std::string> picks;
    for (const auto& l : lines) {
      if (l.rfind("[NativeCapture] AV1 pick: ", 0) == 0) picks.push_back(l);
    }
    EXPECT_EQ(picks, k.log ? std::vector<std::string>{k.log} : std::vector<std::string>{});
    check_runtime_clean();
    forget_amf_runtime();
  }
}

TEST_F(AmfBackendTest, PresetsGiveWayWhenTheEncoderIsShortOfThroughput) {
  start();
  // 1920 x 1080 at 60 fps asks 120 x 68 x 60 = 489,600 macroblocks a second of an encoder that
  // does 2,000,000: four such sessions leave too little for a fifth at the quality preset.
  LogCapture log;
  std::vector<AmfSession> open;
  for (int i = 0; i < 5; ++i) {
    auto s = create_amf_h264_encoder(1920, 1080, 60, 8'000'000, device_.device, false);
    ASSERT_TRUE(s) << i << ": " << s.error();
    open.push_back(std::move(*s));
  }
  EXPECT_EQ(log.matching("cannot sustain").size(), 2u);
  EXPECT_EQ(log.matching("[NativeCapture] AMF quality cannot sustain 1920x1080@60 (489600 of 2000000 MB/s, "
                         "1958400 already asked): balanced")
                .size(),
            1u);
  EXPECT_EQ(log.matching("[NativeCapture] AMF balanced cannot sustain 1920x1080@60 (489600 of 2000000 MB/s, "
                         "1958400 already asked): speed")
                .size(),
            1u);
  EXPECT_NE(open[4].description.find(", speed"), std::string::npos) << open[4].description;
  EXPECT_NE(open[3].description.find(", quality"), std::string::npos) << open[3].description;
}

TEST_F(AmfBackendTest, ResultNamesAndCodedSizes) {
  EXPECT_EQ(amf_result_name(25), "INPUT_FULL");
  EXPECT_EQ(amf_result_name(44), "NEED_MORE_INPUT");
  for (int code : {16, 19, 20, 21, 22, 26, 27, 33, 34, 35, 37, 43, 45, -1}) {
    EXPECT_EQ(amf_result_name(code), "UNKNOWN") << code;
  }
  EXPECT_EQ(amf_result_error(10, "Init").error(), "Init failed: AMF_RESULT 10 (NOT_SUPPORTED)");
  EXPECT_EQ(format_amf_version(VAMF_VERSION(1, 4, 36, 0)), "1.4.36");
  struct Size {
    uint32_t w, h, wf, hf;
    uint64_t cw, ch;
  };
  for (const Size& z : {Size{1920, 1080, 64, 16, 1920, 1082}, Size{1280, 720, 64, 16, 1280, 720},
                        Size{160, 96, 64, 16, 192, 96}, Size{4'294'967'295u, 4'294'967'295u, 64, 16,
                                                             4'294'967'296ull, 4'294'967'296ull}}) {
    EXPECT_EQ(amf_av1_coded_size(z.w, z.h, z.wf, z.hf), std::make_pair(z.cw, z.ch)) << z.w << "x" << z.h;
  }
}

}  // namespace
}  // namespace vedur::test
