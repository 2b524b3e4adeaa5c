// The NVENC backend on the NVENC-shaped runtime stand-in: sessions opened on a device of the GPU
// stand-in, the frame cycle through the ring of slots with output decoded by dav1d and
// libavcodec, and the load, open, submit, lock and reconfigure failures a driver produces.

#include "capture/encode/nvenc/nvenc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>

#include "av1_deep_decoder.h"
#include "capture/encode/bitstream.h"
#include "os/dynlib/fixture.h"
#include "os/encoders/pictures.h"
#include "os/gpu/texture.h"
#include "os/kernel/kernel.h"
#include "os/sim/fault_plan.h"
#include "support/log_capture.h"
#include "support/machine_clean.h"
#include "support/quiet_machine_clock.h"
#include "support/wait.h"
#include "video_decoders.h"

namespace vedur::test {
namespace {

using namespace capture::encode;
using capture::wire::EncodedPacket;
using namespace enc_test;
using os::sim::FaultKind;
using VnvCountersFn = void (*)(uint64_t*, uint64_t*);
using namespace std::chrono_literals;

constexpr uint32_t kNvencW = 160, kNvencH = 96, kFrames = 12;

// A clean machine with one capture device, on a virtual clock that moves only while the process
// is quiet: the waits on completion events and the runtime's planned delays run on it, so a
// runtime worker a loaded machine runs late is never overtaken by a wait's bound, and a bound is
// read off it. Every test ends with the runtime unloaded, no session object alive in it, no
// misuse counted by it and nothing left alive on the machine.
class NvencBackendTest : public LoaderTest {
 protected:
  void SetUp() override {
    LoaderTest::SetUp();
    unload_nvenc_runtime();
    before_ = machine_counts();
    auto d = capture::platform::create_d3d_device();
    ASSERT_TRUE(d) << d.error().text();
    device_ = std::move(*d);
  }
  void TearDown() override {
    device_ = {};
    if (auto module = os::dynlib::load_library(VNV_LIBRARY_NAME)) {
      auto counters = reinterpret_cast<VnvCountersFn>(os::dynlib::get_proc_address(module, "VedurNvencCounters"));
      uint64_t live = 0, misuse = 0;
      counters(&live, &misuse);
      EXPECT_EQ(live, 0u) << "runtime objects left alive";
      EXPECT_EQ(misuse, misuse_at_load_) << "runtime misused";
      os::dynlib::free_library(module);
    }
    unload_nvenc_runtime();
    expect_left_clean(before_);
    LoaderTest::TearDown();
  }

  Result<NvencSession> open(bool h264, bool ten_bit = false, bool temporal = false, bool bgra = false,
                            uint32_t fps = 30, uint32_t bps = 300'000, bool baseline = false) {
    auto s = open_nvenc_session(h264, kNvencW, kNvencH, fps, bps, device_, ten_bit, temporal, baseline, bgra);
    note_misuse_baseline();
    return s;
  }

  // The runtime's misuse count once it is loaded (other tests in the process may have added).
  void note_misuse_baseline() {
    if (baseline_taken_) return;
    if (auto module = os::dynlib::load_library(VNV_LIBRARY_NAME)) {
      auto counters = reinterpret_cast<VnvCountersFn>(os::dynlib::get_proc_address(module, "VedurNvencCounters"));
      counters(nullptr, &misuse_at_load_);
      os::dynlib::free_library(module);
      baseline_taken_ = true;
    }
  }

  // A source texture holding frame `t` in the session's input format.
  gpu::Ref<gpu::Texture2D> source(const NvencSession& s, int t) {
    gpu::TextureDesc d;
    d.width = kNvencW;
    d.height = kNvencH;
    d.format = s.bgra_input ? gpu::Format::B8G8R8A8Unorm : s.ten_bit ? gpu::Format::P010 : gpu::Format::NV12;
    d.bind_flags = 0x20;
    auto texture = device_.device->create_texture_2d(d);
    EXPECT_TRUE(texture);
    if (s.bgra_input) {
      upload_moving_bgra(**texture, kNvencW, kNvencH, t);
    } else {
      upload_picture(**texture, moving_picture(kNvencW, kNvencH, t, s.ten_bit));
    }
    return *texture;
  }

  // Stages frame `t` and encodes it; the packets finished so far join `out`. With every slot
  // still encoding (a loaded machine's encoder falls behind) the oldest picture is waited for
  // first, as long as it takes.
  void encode(NvencSession& s, int t, std::vector<EncodedPacket>& out) {
    while (s.in_flight() >= kNvencSlots) {
      auto more = drain_nvenc_outputs(s, os::kernel::clock().now() + kPatience);
      ASSERT_TRUE(more) << more.error();
      ASSERT_FALSE(more->empty()) << "no slot came free";
      for (auto& p : *more) out.push_back(std::move(p));
    }
    auto staged = stage_nvenc_texture(s, source(s, t));
    ASSERT_TRUE(staged) << staged.error();
    auto packets = encode_nvenc_frame(s);
    ASSERT_TRUE(packets) << packets.error();
    for (auto& p : *packets) out.push_back(std::move(p));
  }

  // Drains until `count` packets are out in all (the encoder runs on its own worker).
  static void drain_until(NvencSession& s, std::vector<EncodedPacket>& out, size_t count) {
    const core::Instant give_up = os::kernel::clock().now() + kPatience;
    while (out.size() < count && os::kernel::clock().now() < give_up) {
      auto more = drain_nvenc_outputs(s, give_up);
      ASSERT_TRUE(more) << more.error();
      for (auto& p : *more) out.push_back(std::move(p));
    }
    ASSERT_EQ(out.size(), count);
  }

  static void mark(std::vector<EncodedPacket>& packets, bool h264) {
    for (auto& p : packets) p.keyframe = is_keyframe_access_unit(p.data, h264);
  }

  static std::vector<std::vector<uint8_t>> data_of(const std::vector<EncodedPacket>& packets,
                                                   std::set<uint8_t> layers = {0, 1, 2}) {
    std::vector<std::vector<uint8_t>> out;
    for (auto& p : packets) {
      if (layers.count(p.temporal_id)) out.push_back(p.data);
    }
    return out;
  }

  // Goes last: the sessions' closes wait on it.
  QuietMachineClock machine_;
  capture::platform::D3dDevice device_;
  MachineCounts before_;
  uint64_t misuse_at_load_ = 0;
  bool baseline_taken_ = false;
};

// Whether an Annex B access unit carries both an SPS and a PPS.
bool has_sps_and_pps(const std::vector<uint8_t>& d) {
  bool sps = false, pps = false;
  for (size_t i = 0; i + 3 < d.size(); ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      const int type = d[i + 3] & 0x1F;
      sps = sps || type == 7;
      pps = pps || type == 8;
    }
  }
  return sps && pps;
}

TEST_F(NvencBackendTest, FrameCycleGivesDecodableStreamsWithKeyFramesWhereAsked) {
  struct Case {
    const char* name;
    bool h264, ten_bit, temporal, bgra, baseline;
  };
  const Case cases[] = {
      {"AV1 8-bit", false, false, false, false, false},
      {"AV1 10-bit", false, true, false, false, false},
      {"AV1 L1T3", false, false, true, false, false},
      {"AV1 from BGRA", false, false, false, true, false},
      {"H.264 High", true, false, false, false, false},
      {"H.264 Baseline from BGRA", true, false, false, true, true},
      // 10 bits and temporal layers are for AV1: an H.264 session stays 8-bit, one layer.
      {"H.264 asked for 10-bit and layers", true, true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool ten_bit = c.ten_bit && !c.h264, temporal = c.temporal && !c.h264;
    LogCapture logs;
    auto opened = open(c.h264, c.ten_bit, c.temporal, c.bgra, 30, 300'000, c.baseline);
    ASSERT_TRUE(opened) << opened.error();
    NvencSession s = std::move(*opened);
    EXPECT_EQ(s.ten_bit, ten_bit);
    EXPECT_EQ(logs.messages_at(core::log::Level::Info),
              std::vector<std::string>{fmt::format(
                  "[NativeCapture] NVENC SDK backend active: {} {}-bit, infinite GOP + intra refresh, min_qp={} "
                  "temporal_svc={}",
                  c.h264 ? "H.264" : "AV1", ten_bit ? 10 : 8, c.h264 ? 17 : 56, c.temporal)});
    EXPECT_EQ(restage_nvenc_input(s).error(), "NVENC: no frame staged yet");

    std::vector<EncodedPacket> out;
    for (uint32_t t = 0; t < kFrames; ++t) {
      if (t == 8) request_nvenc_keyframe(s);
      encode(s, int(t), out);
    }
    // The idle refresh: encoded again without staging, the last picture goes into a new slot.
    auto again = encode_nvenc_frame(s);
    ASSERT_TRUE(again) << again.error();
    for (auto& p : *again) out.push_back(std::move(p));
    drain_until(s, out, kFrames + 1);
    mark(out, c.h264);

    std::vector<uint64_t> stamps;
    std::vector<uint32_t> keys;
    for (auto& p : out) {
      stamps.push_back(p.timestamp);
      if (p.keyframe) keys.push_back(uint32_t(p.timestamp));
    }
    EXPECT_EQ(stamps, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(keys, (std::vector<uint32_t>{0, 8}));
    // The session's average QP follows each output's: the first, then 0.1 new + 0.9 previous.
    double qp = out[0].avg_qp;
    for (size_t i = 1; i < out.size(); ++i) qp = 0.1 * out[i].avg_qp + 0.9 * qp;
    ASSERT_TRUE(s.average_qp.has_value());
    EXPECT_NEAR(*s.average_qp, qp, 1e-9);
    for (uint32_t k : keys) {
      const bool headers = c.h264 ? has_sps_and_pps(out[k].data) : has_av1_sequence_header(out[k].data);
      EXPECT_TRUE(headers) << k;
    }

    if (c.h264) {
      auto d = vedur_peers::decode_h264(data_of(out));
      EXPECT_EQ(d.error, "");
      EXPECT_EQ(d.pictures.size(), size_t(kFrames + 1));
      if (!c.bgra) {
        EXPECT_GT(luma_psnr(d.pictures[5], moving_picture(kNvencW, kNvencH, 5)), 28.0);
      }
      // The repeated picture decodes as the last one staged.
      EXPECT_GT(psnr(d.pictures[12].y, d.pictures[11].y, 255.0), 35.0);
    } else if (ten_bit) {
      auto d = vedur_peers::decode_av1_deep(data_of(out));
      ASSERT_EQ(d.pictures.size(), size_t(kFrames + 1));
      for (const auto& p : d.pictures) EXPECT_EQ(p.bit_depth, 10);
      EXPECT_GT(psnr(d.pictures[5].y, moving_picture(kNvencW, kNvencH, 5, true).y, 1023.0), 28.0);
    } else {
      auto d = vedur_peers::decode_av1(data_of(out));
      EXPECT_EQ(d.error, "");
      ASSERT_EQ(d.pictures.size(), size_t(kFrames + 1));
      if (!c.bgra) {
        EXPECT_GT(luma_psnr(d.pictures[5], moving_picture(kNvencW, kNvencH, 5)), 28.0);
      }
    }
    std::vector<uint8_t> layers;
    for (auto& p : out) layers.push_back(p.temporal_id);
    if (temporal) {
      EXPECT_EQ(layers, (std::vector<uint8_t>{0, 2, 1, 2, 0, 2, 1, 2, 0, 2, 1, 2, 0}));
      auto base = vedur_peers::decode_av1(data_of(out, {0}));
      EXPECT_EQ(base.error, "");
      EXPECT_EQ(base.pictures.size(), 4u);
    } else {
      EXPECT_EQ(layers, std::vector<uint8_t>(kFrames + 1, 0));
    }
  }
}

TEST_F(NvencBackendTest, LoadFailuresGiveTheirTextsAndAreKeptForTheProcess) {
  const std::string not_found = "The specified module could not be found. (0x8007007E)";
  struct Case {
    const char* name;
    const char* gpu;  // the scenario's gpu section, or null for the built-in desktop
    std::vector<os::sim::Fault> faults;
    std::string text;
  };
  const Case cases[] = {
      {"runtime not installed", R"({"vendorId": 4318, "nvenc": null})", {}, "nvEncodeAPI64.dll not found: " + not_found},
      {"load refused", nullptr, {{.call = "LoadLibraryW(nvEncodeAPI64.dll)", .code = 126}},
       "nvEncodeAPI64.dll not found: " + not_found},
      {"version entry missing", nullptr, {{.call = "GetProcAddress(NvEncodeAPIGetMaxSupportedVersion)", .code = 127}},
       "NvEncodeAPIGetMaxSupportedVersion missing"},
      {"create entry missing", nullptr, {{.call = "GetProcAddress(NvEncodeAPICreateInstance)", .code = 127}},
       "NvEncodeAPICreateInstance missing"},
      {"version query fails", nullptr, {{.call = "NvEncodeAPIGetMaxSupportedVersion", .code = 1}},
       "NvEncodeAPIGetMaxSupportedVersion failed"},
      {"driver too old", R"({"vendorId": 4318, "nvenc": {"apiVersion": "12.2"}})", {},
       "driver NVENC API 12.2 < required 13.0"},
      {"list not filled", nullptr, {{.call = "NvEncodeAPICreateInstance", .code = 15}},
       "NvEncodeAPICreateInstance failed: 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unload_nvenc_runtime();
    if (c.gpu) load_scenario(std::string(R"({"gpu": )") + c.gpu + "}");
    for (const auto& f : c.faults) os::sim::FaultPlan::global().add(f);
    auto s = open(false);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.text);
    // The machine mended, the stored failure still answers: the load happens once.
    os::sim::FaultPlan::global().reset();
    os::sim::World::global().load(os::sim::default_desktop());
    auto later = open(true);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), c.text);
    EXPECT_EQ(query_nvenc_caps(NvencSession{}, VNV_CAPS_SUPPORT_TEMPORAL_SVC), (std::pair<bool, int32_t>{false, 0}));
    EXPECT_EQ(os::dynlib::loaded_modules(), 0u);
  }
}

TEST_F(NvencBackendTest, RefusedOpensLeaveNothingBehind) {
  struct Case {
    const char* name;
    const char* gpu;
    std::vector<os::sim::Fault> faults;
    bool h264;
    std::string prefix;
  };
  const Case cases[] = {
      {"open refused", nullptr, {{.call = "NvEncOpenEncodeSessionEx", .code = 2}}, false,
       "NvEncOpenEncodeSessionEx failed: NVENCSTATUS 2"},
      {"no AV1 on this GPU", R"({"vendorId": 4318, "nvenc": {"codecs": ["h264"]}})", {}, false,
       "NvEncGetEncodePresetConfigEx failed: NVENCSTATUS 8 (INVALID_PARAM) "},
      {"initialise refused", nullptr, {{.call = "NvEncInitializeEncoder", .code = 12}}, true,
       "NvEncInitializeEncoder failed: NVENCSTATUS 12 (UNSUPPORTED_PARAM) "},
      {"event not taken", nullptr, {{.call = "NvEncRegisterAsyncEvent", .code = 7, .nth = 4}}, false,
       "NvEncRegisterAsyncEvent failed: NVENCSTATUS 7 (INVALID_EVENT) "},
      {"slot not registered", nullptr, {{.call = "NvEncRegisterResource", .code = 10, .nth = 5}}, true,
       "NvEncRegisterResource (ring) failed: NVENCSTATUS 10 (OUT_OF_MEMORY) "},
      {"no bitstream buffer", nullptr, {{.call = "NvEncCreateBitstreamBuffer", .code = 10, .nth = 3}}, false,
       "NvEncCreateBitstreamBuffer (ring) failed: NVENCSTATUS 10 (OUT_OF_MEMORY) "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    os::sim::FaultPlan::global().reset();
    os::sim::World::global().load(os::sim::default_desktop());
    if (c.gpu) load_scenario(std::string(R"({"gpu": )") + c.gpu + "}");
    for (const auto& f : c.faults) os::sim::FaultPlan::global().add(f);
    auto s = open(c.h264);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().substr(0, c.prefix.size()), c.prefix) << s.error();
  }
  // The session limit: the second session of a one-session GPU is refused, the first still works.
  os::sim::FaultPlan::global().reset();
  load_scenario(R"({"gpu": {"vendorId": 4318, "nvenc": {"maxSessions": 1}}})");
  auto first = open(true);
  ASSERT_TRUE(first) << first.error();
  auto second = open(true);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().rfind("NvEncOpenEncodeSessionEx failed: NVENCSTATUS ", 0), 0u) << second.error();
  std::vector<EncodedPacket> out;
  encode(*first, 0, out);
  drain_until(*first, out, 1);
}

TEST_F(NvencBackendTest, FailedSubmitKeepsTheKeyframeRequestAndTheRing) {
  auto opened = open(true);
  ASSERT_TRUE(opened) << opened.error();
  NvencSession s = std::move(*opened);
  std::vector<EncodedPacket> out;
  for (int t = 0; t < 3; ++t) encode(s, t, out);
  request_nvenc_keyframe(s);
  ASSERT_TRUE(stage_nvenc_texture(s, source(s, 3)));
  os::sim::FaultPlan::global().add({.call = "NvEncEncodePicture", .code = VNV_ERR_ENCODER_BUSY, .times = 1});
  auto failed = encode_nvenc_frame(s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("NvEncEncodePicture failed: NVENCSTATUS 18 (ENCODER_BUSY) ", 0), 0u)
      << failed.error();
  EXPECT_EQ(s.submitted, 3u);
  EXPECT_TRUE(s.input_staged);
  EXPECT_TRUE(s.keyframe_pending);
  // Submitted again, the same picture goes out as the keyframe that was asked for.
  auto packets = encode_nvenc_frame(s);
  ASSERT_TRUE(packets) << packets.error();
  for (auto& p : *packets) out.push_back(std::move(p));
  encode(s, 4, out);
  drain_until(s, out, 5);
  mark(out, true);
  std::vector<bool> keys;
  for (auto& p : out) keys.push_back(p.keyframe);
  EXPECT_EQ(keys, (std::vector<bool>{true, false, false, true, false}));
  auto d = vedur_peers::decode_h264(data_of(out));
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.pictures.size(), 5u);
}

TEST_F(NvencBackendTest, UnreadableOutputKeepsTakenPacketsAndAsksForAKeyframe) {
  auto opened = open(false);
  ASSERT_TRUE(opened) << opened.error();
  NvencSession s = std::move(*opened);
  auto& plan = os::sim::FaultPlan::global();
  // Completions held back: three pictures finish together once the plan lets go.
  plan.add({.call = "NvEncEncodePicture:completion", .kind = FaultKind::Hang});
  std::vector<EncodedPacket> early;
  for (int t = 0; t < 3; ++t) encode(s, t, early);
  EXPECT_TRUE(early.empty());
  plan.clear();
  // The second output cannot be read; the idle refresh, which first takes every finished
  // output, meets it.
  plan.add({.call = "NvEncLockBitstream", .code = VNV_ERR_INVALID_PARAM, .nth = s.completed + 2});
  s.keyframe_pending = false;
  auto failed = encode_nvenc_frame(s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("NvEncLockBitstream failed: NVENCSTATUS 8 (INVALID_PARAM) ", 0), 0u)
      << failed.error();
  EXPECT_TRUE(s.keyframe_pending);
  EXPECT_EQ(s.completed, 2u);  // the unreadable slot is freed
  EXPECT_EQ(s.submitted, 3u);
  // The packet taken before the failure comes out with the next drain.
  std::vector<EncodedPacket> out;
  drain_until(s, out, 2);
  EXPECT_EQ(out[0].timestamp, 0u);
  EXPECT_EQ(out[1].timestamp, 2u);
  // The next picture is a keyframe: the stream without picture 1 decodes from it on.
  encode(s, 3, out);
  drain_until(s, out, 3);
  mark(out, false);
  EXPECT_TRUE(out[2].keyframe);
  auto d = vedur_peers::decode_av1({out[2].data});
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.pictures.size(), 1u);
}

TEST_F(NvencBackendTest, FullRingFailsAfterWaitingForTheOldestPicture) {
  auto opened = open(true);
  ASSERT_TRUE(opened) << opened.error();
  NvencSession s = std::move(*opened);
  os::sim::FaultPlan::global().add({.call = "NvEncEncodePicture:completion", .kind = FaultKind::Hang});
  std::vector<EncodedPacket> out;
  for (int t = 0; t < 8; ++t) encode(s, t, out);
  EXPECT_EQ(s.in_flight(), 8u);
  const core::Instant asked = machine_.clock.now();
  auto slot = next_nvenc_input_slot(s);
  ASSERT_FALSE(slot);
  EXPECT_EQ(machine_.clock.now() - asked, 500ms) << "the oldest picture is waited for 500 ms";
  EXPECT_EQ(slot.error(), "NVENC: all 8 slots still encoding after 500ms");
  os::sim::FaultPlan::global().clear();
  // Released, the runtime's worker finishes the oldest picture when a core is free for it: each
  // look waits its 500 ms for it and takes nothing while it has not come.
  ASSERT_TRUE(test::eventually([&] { return next_nvenc_input_slot(s).has_value(); }));
  EXPECT_EQ(s.pending_packets.size(), 1u);
  drain_until(s, out, 8);
}

// A session closed while the encoder is still busy with its pictures, past the close's bounded
// waits (a GPU slower than a second): nothing it was given (the slot textures, the completion
// events of those pictures and of the end of stream) goes before the encoder, whose destroy
// finishes those pictures first. The runtime counts as misuse a release that came too early: an
// event unregistered while it is still to announce a picture, a texture released before its
// picture was read.
TEST_F(NvencBackendTest, ACloseWhileTheEncoderStillReadsItsInputsReleasesThemOnlyAfterIt) {
  const struct {
    const char* name;
    bool h264;
    bool bgra;
  } cases[] = {{"AV1 from NV12 slots", false, false}, {"H.264 from BGRA slots", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open(c.h264, false, false, c.bgra);
    ASSERT_TRUE(opened) << opened.error();
    NvencSession s = std::move(*opened);
    // The first picture is read only after the close has given up waiting for it.
    os::sim::FaultPlan::global().add({.call = "NvEncEncodePicture:completion",
                                      .kind = FaultKind::Delay,
                                      .times = 1,
                                      .delay = std::chrono::milliseconds(2500)});
    std::vector<EncodedPacket> out;
    for (int t = 0; t < 3; ++t) encode(s, t, out);
    EXPECT_TRUE(out.empty());
    close_nvenc_session(s);
    EXPECT_EQ(s.encoder, nullptr);
    EXPECT_TRUE(s.slots.empty());
    os::sim::FaultPlan::global().reset();
  }
}

// A drain with a deadline waits only while it holds nothing: once it has a packet it takes what
// is finished and returns, leaving a picture still encoding for a later drain.
TEST_F(NvencBackendTest, ADrainReturnsAsSoonAsItHoldsPackets) {
  auto opened = open(true);
  ASSERT_TRUE(opened) << opened.error();
  NvencSession s = std::move(*opened);
  auto& plan = os::sim::FaultPlan::global();
  // The first picture takes a second (both are submitted meanwhile); the second is held until
  // the test lets it finish.
  const uint64_t calls = plan.calls("NvEncEncodePicture:completion");
  plan.add({.call = "NvEncEncodePicture:completion",
            .kind = FaultKind::Delay,
            .nth = calls + 1,
            .delay = std::chrono::seconds(1)});
  plan.add({.call = "NvEncEncodePicture:completion", .kind = FaultKind::Hang, .nth = calls + 2});
  std::vector<EncodedPacket> out;
  encode(s, 0, out);
  encode(s, 1, out);
  ASSERT_TRUE(out.empty());
  const core::Instant asked = machine_.clock.now();
  auto drained = drain_nvenc_outputs(s, asked + kPatience);
  ASSERT_TRUE(drained) << drained.error();
  ASSERT_EQ(drained->size(), 1u) << "the drain did not wait for the second picture";
  EXPECT_EQ(machine_.clock.now() - asked, 1s) << "returned with the first picture's packet, not at its deadline";
  EXPECT_EQ(drained->front().timestamp, 0u);
  EXPECT_EQ(s.in_flight(), 1u);
  plan.clear();
  out = std::move(*drained);
  drain_until(s, out, 2);
  EXPECT_EQ(out[1].timestamp, 1u);
}

TEST_F(NvencBackendTest, RateSettingsFollowTargetFrameRateAndCeiling) {
  struct Open {
    uint32_t fps, bps, period, count, max_bps, vbv;
    bool h264 = true;  // the H.264 core takes no rate near the 32-bit limit
  };
  const Open opens[] = {
      {30, 2'500'000, 240, 15, 3'750'000, 125'000}, {60, 10'000'000, 480, 30, 12'000'000, 500'000},
      {16, 1'000'000, 128, 8, 1'500'000, 50'000},   {17, 1'000'000, 136, 8, 1'500'000, 50'000},
      {18, 1'000'000, 144, 9, 1'500'000, 50'000},   {30, 0xFFFFFFFFu, 240, 15, 0xFFFFFFFFu, 0xFFFFFFFFu / 20, false},
  };
  for (const auto& o : opens) {
    for (bool h264 : {true, false}) {
      if (h264 && !o.h264) continue;
      SCOPED_TRACE(testing::Message() << o.fps << " fps " << o.bps << (h264 ? " H.264" : " AV1"));
      auto s = open(h264, false, false, false, o.fps, o.bps);
      ASSERT_TRUE(s) << s.error();
      const auto& c = s->config();
      EXPECT_EQ(h264 ? c.h264.intra_refresh_period : c.av1.intra_refresh_period, o.period);
      EXPECT_EQ(h264 ? c.h264.intra_refresh_cnt : c.av1.intra_refresh_cnt, o.count);
      EXPECT_EQ(c.rc.average_bit_rate, o.bps);
      EXPECT_EQ(c.rc.max_bit_rate, o.max_bps);
      EXPECT_EQ(c.rc.vbv_buffer_size, o.vbv);
      EXPECT_EQ(c.rc.vbv_initial_delay, o.vbv);
      EXPECT_EQ(c.rc.min_qp_i, h264 ? 17u : 56u);
      EXPECT_EQ(c.gop_length, 0xFFFFFFFFu);
    }
  }

  // Updates keep the VBV basis at the highest target applied, under the ceiling.
  struct Update {
    uint32_t target, ceiling, max_bps, vbv;
  };
  const Update updates[] = {
      {3'000'000, 6'000'000, 7'000'000, 250'000},
      {3'000'000, 4'000'000, 6'000'000, 200'000},
      {3'000'000, 1'000'000, 4'500'000, 150'000},  // a ceiling under the target: the target wins
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu / 20},
  };
  for (const auto& u : updates) {
    SCOPED_TRACE(testing::Message() << u.target << " under " << u.ceiling);
    auto s = open(false, false, false, false, 30, 5'000'000);
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(reconfigure_nvenc_bitrate(*s, u.target, u.ceiling));
    EXPECT_EQ(s->config().rc.average_bit_rate, u.target);
    EXPECT_EQ(s->config().rc.max_bit_rate, u.max_bps);
    EXPECT_EQ(s->config().rc.vbv_buffer_size, u.vbv);
    EXPECT_EQ(s->target_bps, u.target);
  }
}

TEST_F(NvencBackendTest, RejectedReconfigureKeepsTheConfiguration) {
  auto opened = open(true, false, false, false, 30, 5'000'000);
  ASSERT_TRUE(opened) << opened.error();
  NvencSession s = std::move(*opened);
  const VnvRcParams before = s.config().rc;
  LogCapture logs;
  os::sim::FaultPlan::global().add({.call = "NvEncReconfigureEncoder", .code = VNV_ERR_INVALID_PARAM, .times = 1});
  EXPECT_FALSE(reconfigure_nvenc_bitrate(s, 8'000'000, 9'000'000));
  EXPECT_EQ(logs.messages_at(core::log::Level::Warn),
            std::vector<std::string>{"[NativeCapture] NvEncReconfigureEncoder rejected bitrate update (8)"});
  EXPECT_EQ(std::memcmp(&s.config().rc, &before, sizeof(before)), 0);
  EXPECT_EQ(s.target_bps, 5'000'000u);
  EXPECT_EQ(s.highest_target_bps, 5'000'000u);
  EXPECT_EQ(nvenc_vbv_bits(s), 250'000u);
  // The next accepted update starts from the configuration the encoder runs.
  EXPECT_TRUE(reconfigure_nvenc_bitrate(s, 4'000'000, 9'000'000));
  EXPECT_EQ(s.config().rc.max_bit_rate, 7'000'000u);
  EXPECT_EQ(nvenc_rate_control_name(s), "CBR");
}

TEST_F(NvencBackendTest, InvalidationCountsThePicturesTheEncoderKnows) {
  auto opened = open(false);
  ASSERT_TRUE(opened) << opened.error();
  NvencSession s = std::move(*opened);
  std::vector<EncodedPacket> out;
  for (int t = 0; t < 4; ++t) encode(s, t, out);
  drain_until(s, out, 4);
  const uint64_t lost[] = {2, 999};
  EXPECT_EQ(invalidate_nvenc_references(s, lost), 1u);
  EXPECT_EQ(query_nvenc_caps(s, VNV_CAPS_SUPPORT_REF_PIC_INVALIDATION), (std::pair<bool, int32_t>{true, 1}));
  for (int t = 4; t < 8; ++t) encode(s, t, out);
  drain_until(s, out, 8);
  // Pictures 2 and 3 (encoded before the report) are lost; the rest decodes.
  auto kept = data_of(out);
  kept.erase(kept.begin() + 2, kept.begin() + 4);
  auto d = vedur_peers::decode_av1(kept);
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.pictures.size(), 6u);
}

TEST(NvencTexts, StatusTextsNameTheStatus) {
  EXPECT_TRUE(nvenc_status_error(nullptr, nullptr, 0, "X"));
  EXPECT_EQ(nvenc_status_error(nullptr, nullptr, 8, "NvEncMapInputResource").error(),
            "NvEncMapInputResource failed: NVENCSTATUS 8 (INVALID_PARAM) ");
  EXPECT_EQ(nvenc_status_name(1), "NO_ENCODE_DEVICE");
  EXPECT_EQ(nvenc_status_name(18), "ENCODER_BUSY");
  EXPECT_EQ(nvenc_status_name(20), "UNKNOWN");
  EXPECT_EQ(nvenc_status_name(-1), "UNKNOWN");
}

}  // namespace
}  // namespace vedur::test
