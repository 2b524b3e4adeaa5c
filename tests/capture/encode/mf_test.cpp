// The Media Foundation backend on the Media Foundation stand-in: synchronous and asynchronous
// transforms encoding GPU textures into AV1 and H.264 that real decoders read, keyframes where
// asked, the transform chosen from the system's list with every failure tried past, the
// codec-API settings and their read-back, bounded waits on a transform that stops asking for
// input, bitrate updates, and nothing left alive.

#include "capture/encode/mf/mf_encoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "capture/encode/bitstream.h"
#include "os/encoders/pictures.h"
#include "os/sim/fault_plan.h"
#include "os/sim/world.h"
#include "support/gpu.h"
#include "support/log_capture.h"
#include "support/machine_clean.h"
#include "support/quiet_machine_clock.h"
#include "support/wait.h"
#include "video_decoders.h"

namespace vedur::capture::encode {
namespace {

namespace mf = os::mf;
namespace gpu = os::gpu;
namespace sim = os::sim;
using Codec = sim::MfEncoderProfile::Codec;
using enc_test::has_nal;
using enc_test::has_obu;
using enc_test::moving_picture;
using test::eventually;
using wire::EncodedPacket;
using test::kPatience;

constexpr uint32_t kMfW = 160, kMfH = 96, kMfFps = 30, kMfBps = 400'000;

// The machine on a virtual clock that moves only while the process is quiet: the encoder's
// bounded waits run on it, so the transform's worker, however late a loaded machine runs it, is
// never overtaken by a bound, and a bound is read off it.
class MfBackend : public ::testing::Test {
 protected:
  MfBackend() {
    sim::FaultPlan::global().reset();
    saved_ = sim::World::global().snapshot();
    before_ = test::machine_counts();
    mf_misuse_ = mf::misuse_count();
    auto d = platform::create_d3d_device();
    EXPECT_TRUE(d) << d.error().text();
    if (d) device_ = std::move(*d);
    vendor_ = device_.device ? device_.device->core()->adapter.vendor_id : 0;
  }
  ~MfBackend() override {
    sim::FaultPlan::global().reset();
    device_ = {};
    sim::World::global().load(saved_);
    EXPECT_EQ(mf::startup_count(), 0) << "a start-up was left unpaired";
    EXPECT_EQ(mf::live_objects(), 0u) << "a platform object was left alive";
    EXPECT_EQ(mf::misuse_count() - mf_misuse_, expected_misuse_) << "the platform was misused";
    test::expect_left_clean(before_);
  }

  sim::MfEncoderProfile profile(std::string name, Codec codec, bool async, uint32_t vendor = 0) {
    return {std::move(name), codec, vendor ? vendor : vendor_, async};
  }
  void install(std::vector<sim::MfEncoderProfile> encoders) {
    auto d = saved_;
    d.gpu.mf_encoders = std::move(encoders);
    sim::World::global().load(d);
  }
  void fault(std::string call, sim::FaultKind kind, uint64_t nth = 0, uint32_t code = 0x80004005) {
    sim::FaultPlan::global().add({.call = std::move(call), .kind = kind, .code = code, .nth = nth});
  }

  Result<MfEncoder> create(Codec codec, uint32_t bps = kMfBps) {
    return create_mf_encoder(codec == Codec::H264, kMfW, kMfH, kMfFps, bps, device_, false, clock());
  }

  // An NV12 texture on the capture device holding frame t of the moving picture.
  gpu::Ref<gpu::Texture2D> frame(int t) {
    auto pic = moving_picture(kMfW, kMfH, t);
    std::vector<uint8_t> packed;
    for (uint32_t r = 0; r < kMfH; ++r) packed.insert(packed.end(), &pic.luma[r * pic.stride], &pic.luma[r * pic.stride] + kMfW);
    for (uint32_t r = 0; r < kMfH / 2; ++r) packed.insert(packed.end(), &pic.chroma[r * pic.stride], &pic.chroma[r * pic.stride] + kMfW);
    return gpu_test::texture_with(*device_.device.get(), gpu_test::desc(kMfW, kMfH, gpu::Format::NV12), packed);
  }

  // Encodes frames [0, n), asking for a keyframe before the frames in `keys`; for an
  // asynchronous transform each frame's output is waited for as the share's drain does.
  std::vector<EncodedPacket> run(MfEncoder& e, bool h264, int n, std::set<int> keys = {}) {
    std::vector<EncodedPacket> all;
    for (int t = 0; t < n; ++t) {
      if (keys.count(t)) force_mf_keyframe(e);
      auto out = encode_mf_frame(e, frame(t), kMfW, kMfH, h264);
      EXPECT_TRUE(out) << t << ": " << out.error();
      if (out) for (auto& p : *out) all.push_back(std::move(p));
      if (e.event_generator && all.size() < size_t(t + 1)) {
        auto drained = drain_mf_encoder(e, clock().now() + kPatience, h264);
        EXPECT_TRUE(drained) << drained.error();
        if (drained) for (auto& p : *drained) all.push_back(std::move(p));
      }
    }
    return all;
  }

  // Waits (in real time, bounded) for an asynchronous transform's next input request.
  static bool next_input_requested(MfEncoder& e) {
    return eventually([&] {
      os::com::Ptr<mf::MediaEvent> event;
      if (e.event_generator->get_event(mf::kEventNoWait, event.put()) != os::com::kOk) return false;
      mf::EventType type{};
      event->get_type(&type);
      return type == mf::EventType::NeedInput;
    });
  }

  static enc_test::Units data(const std::vector<EncodedPacket>& packets) {
    enc_test::Units u;
    for (const auto& p : packets) u.push_back(p.data);
    return u;
  }

  core::VirtualClock& clock() { return machine_.clock; }

  // Goes last: the encoders' shutdowns wait on it.
  test::QuietMachineClock machine_;
  sim::Desktop saved_;
  test::MachineCounts before_;
  uint64_t mf_misuse_ = 0;
  uint64_t expected_misuse_ = 0;
  platform::D3dDevice device_;
  uint32_t vendor_ = 0;
};

TEST_F(MfBackend, SyncAndAsyncTransformsEncodeDecodableStreamsWithKeyframesWhereAsked) {
  for (Codec codec : {Codec::H264, Codec::Av1}) {
    for (bool async : {false, true}) {
      const bool h264 = codec == Codec::H264;
      SCOPED_TRACE(testing::Message() << (h264 ? "H.264 " : "AV1 ") << (async ? "async" : "sync"));
      install({profile("Sim encoder", codec, async)});
      test::LogCapture log;
      auto e = create(codec);
      ASSERT_TRUE(e) << e.error();
      EXPECT_EQ(e->name, std::string("Sim encoder") + (async ? " (async)" : " (sync)"));
      EXPECT_EQ(bool(e->event_generator), async);
      EXPECT_EQ(log.matching(std::string("[NativeCapture] Using ") + (h264 ? "H.264" : "AV1") +
                             " hardware encoder (8-bit): Sim encoder").size(), 1u);
      EXPECT_EQ(e->keyframe_net_period, std::nullopt) << "the long GOP is held";
      const int n = 12;
      auto packets = run(*e, h264, n, {5, 9});
      ASSERT_EQ(packets.size(), size_t(n));
      EXPECT_EQ(e->frame_counter, uint64_t(n));
      for (int i = 0; i < n; ++i) {
        const bool key = i == 0 || i == 5 || i == 9;
        EXPECT_EQ(packets[i].keyframe, key) << i;
        const bool headers = h264 ? has_nal(packets[i].data, 7) && has_nal(packets[i].data, 8)
                                  : has_obu(packets[i].data, enc_test::kObuSequenceHeader);
        EXPECT_EQ(headers, key) << i;
        EXPECT_EQ(packets[i].timestamp, 0u);
        EXPECT_EQ(packets[i].avg_qp, 0u);
        EXPECT_EQ(packets[i].temporal_id, 0u);
      }
      auto decoded = h264 ? vedur_peers::decode_h264(data(packets)) : vedur_peers::decode_av1(data(packets));
      ASSERT_EQ(decoded.error, "");
      ASSERT_EQ(decoded.pictures.size(), size_t(n));
      for (int i = 0; i < n; ++i) {
        EXPECT_GT(enc_test::luma_psnr(decoded.pictures[i], moving_picture(kMfW, kMfH, i)), 28.0) << i;
      }
      // A viewer joining at the requested keyframe decodes from there on its own.
      const auto units = data(packets);
      const enc_test::Units tail(units.begin() + 5, units.end());
      EXPECT_EQ((h264 ? vedur_peers::decode_h264(tail) : vedur_peers::decode_av1(tail)).error, "");
      // A synchronous transform has nothing left to drain.
      if (!async) {
        auto drained = drain_mf_encoder(*e, clock().now() + core::seconds(60), h264);
        EXPECT_TRUE(drained && drained->empty());
      }
      EXPECT_EQ(stage_mf_input_slot(*e).error(),
                "Media Foundation encodes from the texture it is given; it has no input slots");
    }
  }
}

TEST_F(MfBackend, CreationTriesEveryTransformAndAnswersTheLastError) {
  struct Case {
    const char* what;
    std::vector<sim::MfEncoderProfile> encoders;
    std::vector<sim::Fault> faults;
    std::string want_name;   // the transform taken; empty: the creation fails
    std::string want_error;  // a part of the error text
  };
  const uint32_t other = vendor_ + 1;
  const Case cases[] = {
      {"no hardware transforms", {}, {}, "", "No hardware MFT encoders found"},
      {"AV1 asked, only H.264 installed", {profile("h", Codec::H264, false)}, {}, "",
       "No hardware MFT encoders found"},
      {"start-up refused", {profile("h", Codec::Av1, false)},
       {{.call = "MFStartup", .code = 0xC00D36E3}}, "", "0xC00D36E3"},
      {"enumeration fails", {profile("h", Codec::Av1, false)},
       {{.call = "MFTEnumEx", .code = 0x80004005}}, "", "0x80004005"},
      {"the first transform cannot activate, the next is taken",
       {profile("first", Codec::Av1, false), profile("second", Codec::Av1, true)},
       {{.call = "IMFActivate::ActivateObject", .code = 0x80004005, .nth = 1}}, "second (async)", ""},
      {"the first transform is another vendor's, the next is taken",
       {profile("other", Codec::Av1, true, other), profile("ours", Codec::Av1, false)}, {},
       "ours (sync)", ""},
      {"every transform fails: the last error",
       {profile("a", Codec::Av1, false), profile("b", Codec::Av1, false, other)},
       {{.call = "IMFTransform::SetOutputType", .code = 0x80070057, .nth = 1}}, "", "0xC00D5212"},
      {"no device manager", {profile("a", Codec::Av1, false)},
       {{.call = "MFCreateDXGIDeviceManager", .kind = sim::FaultKind::Empty}}, "",
       "MFCreateDXGIDeviceManager returned None"},
      {"input type refused", {profile("a", Codec::Av1, true)},
       {{.call = "IMFTransform::SetInputType", .code = 0x80070057}}, "", "0x80070057"},
      {"an unnamed transform", {profile("", Codec::Av1, false)}, {}, "unnamed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim::FaultPlan::global().reset();
    install(c.encoders);
    for (const auto& f : c.faults) sim::FaultPlan::global().add(f);
    {
    test::LogCapture log;
    auto e = create(Codec::Av1);
    if (c.want_name.empty()) {
      ASSERT_FALSE(e) << "created " << e->name.value_or("?");
      EXPECT_NE(e.error().find(c.want_error), std::string::npos) << e.error();
      EXPECT_EQ(mf::startup_count(), 0) << "start-up paired at the failure";
    } else {
      ASSERT_TRUE(e) << e.error();
      EXPECT_EQ(e->name.value_or("unnamed"), c.want_name);
      const std::string shown = c.want_name == "unnamed" ? "unnamed MFT" : c.want_name;
      EXPECT_EQ(log.matching("hardware encoder (8-bit): " + shown).size(), 1u);
    }
    }
    EXPECT_EQ(mf::live_objects(), 0u) << "the transforms tried are all released";
  }
}

TEST_F(MfBackend, TransformThatNeverAsksForInputFailsCreationWithinItsBound) {
  fault("MFT::RequestInput", sim::FaultKind::Empty);
  {
    install({profile("silent", Codec::H264, true)});
    const auto start = clock().now();
    auto e = create(Codec::H264);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "encoder never signalled NeedInput after the start of the stream (0xC00D36B5)");
    EXPECT_EQ(clock().now() - start, kMfFirstInputWait);
  }
  {
    // The next transform on the list is taken instead.
    install({profile("silent", Codec::H264, true), profile("sync", Codec::H264, false)});
    auto e = create(Codec::H264);
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->name, "sync (sync)");
  }
}

TEST_F(MfBackend, FrameRefusedByATransformThatStopsAskingFailsButKeepsItsOutput) {
  install({profile("a", Codec::H264, true)});
  // The request at the start of the stream comes; the one after the first picture never does.
  fault("MFT::RequestInput", sim::FaultKind::Empty, 2);
  auto e = create(Codec::H264);
  ASSERT_TRUE(e) << e.error();
  auto first = encode_mf_frame(*e, frame(0), kMfW, kMfH, true);
  ASSERT_TRUE(first) << first.error();
  force_mf_keyframe(*e);
  const auto start = clock().now();
  auto second = encode_mf_frame(*e, frame(1), kMfW, kMfH, true);
  EXPECT_EQ(clock().now() - start, kMfNeedInputWait);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "encoder refused the frame and never signalled NeedInput (0xC00D36B5)");
  // The first picture's output, taken while waiting, is kept and handed on by the next call.
  EXPECT_EQ(e->pending_packets.size(), 1u);
  auto drained = drain_mf_encoder(*e, clock().now(), true);
  ASSERT_TRUE(drained) << drained.error();
  EXPECT_TRUE(e->pending_packets.empty());
  std::vector<EncodedPacket> packets = std::move(*first);
  for (auto& p : *drained) packets.push_back(std::move(p));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_TRUE(packets[0].keyframe);
  EXPECT_EQ(vedur_peers::decode_h264(data(packets)).error, "");
  EXPECT_TRUE(e->keyframe_pending) << "the refused picture's keyframe request stays pending";
  expected_misuse_ = 1;  // the input offered without a request
}

struct SettingsCase {
  const char* what;
  Codec codec;
  std::vector<sim::Fault> faults;
  std::optional<uint32_t> net_period;
  MfReadback readback;
  const char* log_line;
};

TEST_F(MfBackend, CodecApiSettingsAndTheirReadBack) {
  // 400 kbit/s at 30 fps: peak 600 000, buffer 5 000 bytes (40 000 bits), GOP 18 000 or 240.
  const SettingsCase cases[] = {
      {"H.264, GOP held", Codec::H264, {}, std::nullopt,
       {600'000, 40'000, 17, 18'000, RateControlKind::LowDelayVbr},
       "[NativeCapture] MF rate control readback: mode LowDelayVBR (asked LowDelayVBR), peak 600000 "
       "bps (asked 600000), vbv 40000 bits (asked 40000), min_qp 17 (asked 17), gop 18000 frames "
       "(asked 18000, held, no periodic keyframe)"},
      {"AV1 sets no minimum QP", Codec::Av1, {}, std::nullopt,
       {600'000, 40'000, 0, 18'000, RateControlKind::LowDelayVbr},
       "min_qp 0 (asked 0), gop 18000 frames (asked 18000, held, no periodic keyframe)"},
      {"H.264, GOP refused (the sixth setting)", Codec::H264,
       {{.call = "ICodecAPI::SetValue", .code = 0x80070057, .nth = 6}}, 240u,
       {600'000, 40'000, 17, 240, RateControlKind::LowDelayVbr},
       "gop 240 frames (asked 18000, refused, 8s late-joiner net on)"},
      {"GOP not readable", Codec::Av1,
       {{.call = "ICodecAPI::GetValue", .code = 0x80070057}}, 240u,
       {0, 0, 0, 0, RateControlKind::Unread},
       "mode unread (asked LowDelayVBR), peak 0 bps (asked 600000)"},
      {"rate mode refused", Codec::H264,
       {{.call = "ICodecAPI::SetValue", .code = 0x80070057, .nth = 1}}, std::nullopt,
       {600'000, 40'000, 17, 18'000, RateControlKind::Cbr}, "mode CBR (asked LowDelayVBR)"},
      {"no codec API", Codec::H264,
       {{.call = "IMFTransform::QueryInterface(ICodecAPI)", .code = 0x80004002}}, 240u, {},
       "[NativeCapture] Encoder MFT exposes no ICodecAPI — driver-default preset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim::FaultPlan::global().reset();
    install({profile("s", c.codec, false)});
    for (const auto& f : c.faults) sim::FaultPlan::global().add(f);
    test::LogCapture log;
    auto e = create(c.codec);
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->keyframe_net_period, c.net_period);
    EXPECT_EQ(e->readback, c.readback);
    EXPECT_EQ(log.matching(c.log_line).size(), 1u);
  }
  // The refusal of the rate mode is logged with the platform's error.
  sim::FaultPlan::global().reset();
  fault("ICodecAPI::SetValue", sim::FaultKind::Fail, 1, 0x80070057);
  test::LogCapture log;
  auto e = create(Codec::H264);
  ASSERT_TRUE(e);
  const auto warns = log.messages_at(core::log::Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].rfind("[NativeCapture] RateControlMode=LowDelayVBR rejected: ", 0), 0u) << warns[0];
}

TEST_F(MfBackend, WithoutCodecApiKeyframesStillComeThroughTheSampleAndTheRefusalIsLoggedOnce) {
  install({profile("plain", Codec::H264, false)});
  fault("IMFTransform::QueryInterface(ICodecAPI)", sim::FaultKind::Empty);
  test::LogCapture log;
  auto e = create(Codec::H264);
  ASSERT_TRUE(e) << e.error();
  auto packets = run(*e, true, 8, {3, 6});
  ASSERT_EQ(packets.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(packets[i].keyframe, i == 0 || i == 3 || i == 6) << i;
  EXPECT_EQ(log.matching("[NativeCapture] Encoder rejected ForceKeyFrame — relying on the "
                         "sample-attribute / rebuild fallbacks").size(), 1u);
  EXPECT_FALSE(update_mf_bitrate(*e, 200'000)) << "no codec API is a rejection";
  EXPECT_EQ(e->target_bps, kMfBps);
}

TEST_F(MfBackend, BitrateUpdatesAndARejectionKeepsTheConfiguration) {
  install({profile("s", Codec::H264, true)});
  auto e = create(Codec::H264);
  ASSERT_TRUE(e) << e.error();
  ASSERT_TRUE(update_mf_bitrate(*e, 250'000));
  EXPECT_EQ(e->target_bps, 250'000u);
  fault("ICodecAPI::SetValue", sim::FaultKind::Fail, 0, 0x80070057);
  EXPECT_FALSE(update_mf_bitrate(*e, 900'000));
  EXPECT_EQ(e->target_bps, 250'000u) << "a rejected update changes nothing recorded";
  sim::FaultPlan::global().clear();
  auto packets = run(*e, true, 4);
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(vedur_peers::decode_h264(data(packets)).error, "");
}

TEST_F(MfBackend, TransformThatEmitsNothingAnswersNoPacketsAndNoError) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "sync");
    sim::FaultPlan::global().reset();
    install({profile("mute", Codec::Av1, async)});
    fault("MFT::EmitOutput", sim::FaultKind::Empty);
    auto e = create(Codec::Av1);
    ASSERT_TRUE(e) << e.error();
    for (int t = 0; t < 3; ++t) {
      auto out = encode_mf_frame(*e, frame(t), kMfW, kMfH, false);
      ASSERT_TRUE(out) << out.error();
      EXPECT_TRUE(out->empty());
      // The asynchronous transform asks for the next picture once it has swallowed this one;
      // after that, a drain finds nothing and no error.
      if (async) {
        EXPECT_TRUE(next_input_requested(*e));
        auto drained = drain_mf_encoder(*e, clock().now(), false);
        EXPECT_TRUE(drained && drained->empty());
      }
    }
  }
}

TEST_F(MfBackend, ReannouncedOutputTypeIsAdoptedOnce) {
  install({profile("s", Codec::H264, true)});
  auto e = create(Codec::H264);
  ASSERT_TRUE(e) << e.error();
  fault("MFT::StreamChange", sim::FaultKind::Empty, 1);
  test::LogCapture log;
  auto packets = run(*e, true, 3);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(log.matching("[NativeCapture] MF encoder re-announced its output type — adopted, "
                         "pulling output again").size(), 1u);
  EXPECT_EQ(vedur_peers::decode_h264(data(packets)).error, "");
}

TEST_F(MfBackend, FailedInputKeepsTheKeyframeRequestAndTheNextPictureIsAKeyframe) {
  install({profile("s", Codec::H264, false)});
  auto e = create(Codec::H264);
  ASSERT_TRUE(e) << e.error();
  auto packets = run(*e, true, 3);
  force_mf_keyframe(*e);
  // The ForceKeyFrame value marked the transform; a refused input leaves the sample's mark
  // pending too.
  sim::FaultPlan::global().add({.call = "IMFTransform::ProcessInput", .code = 0x887A0005, .times = 1});
  auto failed = encode_mf_frame(*e, frame(3), kMfW, kMfH, true);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(e->keyframe_pending);
  sim::FaultPlan::global().clear();
  auto next = encode_mf_frame(*e, frame(4), kMfW, kMfH, true);
  ASSERT_TRUE(next) << next.error();
  ASSERT_EQ(next->size(), 1u);
  EXPECT_TRUE((*next)[0].keyframe);
}

TEST_F(MfBackend, UnreadableOutputOfASyncTransformIsDroppedCountedAndMarksAKeyframe) {
  install({profile("s", Codec::H264, false)});
  auto e = create(Codec::H264);
  ASSERT_TRUE(e) << e.error();
  // Each picture's output buffer is locked twice: by the transform writing it, then by us
  // reading it. The fourth lock is the read of the second picture.
  fault("IMFMediaBuffer::Lock", sim::FaultKind::Fail, 4, 0x8007000E);
  const uint64_t failures = mf_extraction_failures();
  test::LogCapture log;
  std::vector<EncodedPacket> packets;
  for (int t = 0; t < 5; ++t) {
    auto out = encode_mf_frame(*e, frame(t), kMfW, kMfH, true);
    ASSERT_TRUE(out) << t << ": " << out.error();
    EXPECT_EQ(out->size(), t == 1 ? 0u : 1u) << t;
    if (t == 1) {
      EXPECT_TRUE(e->keyframe_pending) << "the lost picture asks for a keyframe";
    }
    for (auto& p : *out) packets.push_back(std::move(p));
  }
  EXPECT_EQ(mf_extraction_failures(), failures + 1);
  const uint64_t n = failures + 1;
  EXPECT_EQ(log.matching(fmt::format("[NativeCapture] sample extraction failed (#{}), encoded frame "
                                     "dropped: ", n)).size(),
            (n == 1 || n % 300 == 0) ? 1u : 0u);
  // The picture after the lost one is a keyframe, so the stream decodes without it.
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_TRUE(packets[0].keyframe);
  EXPECT_TRUE(packets[1].keyframe);
  EXPECT_FALSE(packets[2].keyframe);
  auto decoded = vedur_peers::decode_h264(data(packets));
  EXPECT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.pictures.size(), 4u);
}

TEST_F(MfBackend, UnreadableOutputOfAnAsyncTransformFailsThePassAndMarksAKeyframe) {
  install({profile("a", Codec::Av1, true)});
  auto e = create(Codec::Av1);
  ASSERT_TRUE(e) << e.error();
  auto packets = run(*e, false, 2);
  ASSERT_EQ(packets.size(), 2u);
  sim::FaultPlan::global().add({.call = "IMFMediaBuffer::Lock", .code = 0x8007000E, .nth = 6});
  auto out = encode_mf_frame(*e, frame(2), kMfW, kMfH, false);
  ASSERT_TRUE(out) << out.error();
  auto drained = drain_mf_encoder(*e, clock().now() + kPatience, false);
  ASSERT_FALSE(drained);
  EXPECT_NE(drained.error().find("0x8007000E"), std::string::npos) << drained.error();
  EXPECT_TRUE(e->keyframe_pending);
  sim::FaultPlan::global().clear();
  auto next = run(*e, false, 1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_TRUE(next[0].keyframe) << "the stream recovers with a keyframe";
  packets.push_back(std::move(next[0]));
  EXPECT_EQ(vedur_peers::decode_av1(data(packets)).error, "");
}

TEST_F(MfBackend, CapturedBgraIsStagedConvertedAndEncoded) {
  install({profile("s", Codec::H264, false)});
  auto e = create(Codec::H264);
  ASSERT_TRUE(e) << e.error();
  auto captured = gpu_test::texture_with(*device_.device.get(),
                                         gpu_test::desc(kMfW, kMfH, gpu::Format::B8G8R8A8Unorm),
                                         gpu_test::solid_bgra(kMfW, kMfH, 128, 128, 128));
  auto staging = platform::create_copy_texture(device_.device, kMfW, kMfH);
  ASSERT_TRUE(staging) << staging.error().text();
  ASSERT_TRUE(stage_mf_frame(device_.context, captured, *staging));
  auto converter = platform::GpuConverter::create(device_, kMfW, kMfH, kMfW, kMfH, kMfFps, false);
  ASSERT_TRUE(converter) << converter.error().text();
  auto input = convert_mf_input(*converter, *staging);
  ASSERT_TRUE(input) << input.error();
  EXPECT_EQ(*input, converter->output_texture) << "the converter's own output is encoded";
  auto out = encode_mf_frame(*e, *input, kMfW, kMfH, true);
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 1u);
  auto decoded = vedur_peers::decode_h264(data(*out));
  ASSERT_EQ(decoded.error, "");
  ASSERT_EQ(decoded.pictures.size(), 1u);
  // Mid grey in studio-range BT.709: Y = 16 + 219 * 128 / 255, about 126.
  double sum = 0;
  for (uint8_t y : decoded.pictures[0].y) sum += y;
  EXPECT_NEAR(sum / double(decoded.pictures[0].y.size()), 126.0, 3.0);
}

TEST(MfArithmetic, RatePlanAndSampleTimes) {
  struct Case {
    uint32_t target, fps;
    bool h264, baseline;
    MfRatePlan want;
  } cases[] = {
      {8'000'000, 30, true, false, {10'000'000, 100'000, 800'000, 17, 18'000, 240, 100}},
      {2'000'000, 60, true, true, {3'000'000, 25'000, 200'000, 17, 36'000, 480, 66}},
      {4'294'000'000u, 60, false, false, {4'294'967'295u, 53'675'000, 429'400'000, 0, 36'000, 480, 100}},
      {4'294'967'295u, 4'294'967'295u, false, true,
       {4'294'967'295u, 53'687'091, 429'496'728, 0, 4'294'967'295u, 4'294'967'295u, 66}},
      {0, 1, true, false, {0, 0, 0, 17, 600, 8, 100}},
  };
  for (const auto& c : cases) {
    const MfRatePlan p = mf_rate_plan(c.h264, c.fps, c.target, c.baseline);
    SCOPED_TRACE(c.target);
    EXPECT_EQ(p.peak_bps, c.want.peak_bps);
    EXPECT_EQ(p.buffer_bytes, c.want.buffer_bytes);
    EXPECT_EQ(p.vbv_bits, c.want.vbv_bits);
    EXPECT_EQ(p.min_qp, c.want.min_qp);
    EXPECT_EQ(p.gop, c.want.gop);
    EXPECT_EQ(p.refused_gop, c.want.refused_gop);
    EXPECT_EQ(p.profile, c.want.profile);
  }
  EXPECT_EQ(mf_sample_time(0, 60).time, 0);
  EXPECT_EQ(mf_sample_time(0, 60).duration, 166'666);
  EXPECT_EQ(mf_sample_time(3, 30).time, 1'000'000);
  EXPECT_EQ(mf_sample_time(UINT64_MAX, 1).time, INT64_MAX) << "saturates instead of wrapping";
  const std::pair<uint32_t, RateControlKind> modes[] = {
      {0, RateControlKind::Cbr}, {4, RateControlKind::LowDelayVbr},
      {6, RateControlKind::GlobalLowDelayVbr}, {7, RateControlKind::Other}};
  for (auto [mode, kind] : modes) EXPECT_EQ(mf_rate_control_kind(mode), kind) << mode;
}

}  // namespace
}  // namespace vedur::capture::encode
