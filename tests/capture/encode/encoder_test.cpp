// The encoder value over the three backend stand-ins: which backend a creation ends on for each
// machine, start point, codec and failure (with its log lines, passed-over entries and the AV1
// latch), the passed-over list's limits, the frame cycle of each backend through the value's
// operations with output decoded by dav1d and libavcodec, the statistics it publishes, and the
// failures of a running encoder (held completions, dropped pictures, failed pictures, failed
// drains) without packets lost.

#include "capture/encode/encoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "capture/encode/av1_latch.h"
#include "capture/encode/bitstream.h"
#include "capture/encode/encoder_stats.h"
#include "os/dynlib/fixture.h"
#include "os/dynlib/host_abi.h"
#include "os/encoders/pictures.h"
#include "os/gpu/texture.h"
#include "os/media_foundation/mf.h"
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
namespace gpu = os::gpu;
namespace sim = os::sim;
using core::log::Level;
using VnvCountersFn = void (*)(uint64_t*, uint64_t*);

constexpr uint32_t kEncoderW = 160, kEncoderH = 96, kEncoderFps = 30, kEncoderBps = 400'000;
constexpr std::string_view kEncoderTarget = "app_lib::capture::encode::encoder";

// The adapters a creation meets: the gpu section of a scenario.
std::string machine(uint32_t vendor, std::string runtimes, bool with_mf = true) {
  const std::string mf =
      with_mf ? fmt::format(R"([{{"name": "AV1 MFT", "codec": "av1", "vendorId": {0}, "async": true}},
                               {{"name": "H264 MFT", "codec": "h264", "vendorId": {0}, "async": false}}])",
                            vendor)
              : "[]";
  return fmt::format(R"({{"gpu": {{"vendorId": {}, {}"mfEncoders": {}}}}})", vendor,
                     runtimes.empty() ? "" : runtimes + ", ", mf);
}
const std::string kNvidia = machine(4318, R"("nvenc": {})");
const std::string kNvidiaNo10Bit = machine(4318, R"("nvenc": {"tenBit": false})");
const std::string kNvidiaOldDriver = machine(4318, R"("nvenc": {"apiVersion": "12.2"})");
const std::string kNvidiaNoRuntime = machine(4318, "");
const std::string kNvidiaOneSession = machine(4318, R"("nvenc": {"maxSessions": 1})");
const std::string kEncoderAmd = machine(4098, R"("amf": {})");
const std::string kAmdNoAv1 = machine(4098, R"("amf": {"codecs": ["h264"]})");
const std::string kAmdOneSession = machine(4098, R"("amf": {"maxSessions": 1})");
const std::string kOther = machine(32902, "");
const std::string kNothing = machine(32902, "", false);
// Both runtimes installed: the fixture holds them loaded so their counters cover the test.
const std::string kBothRuntimes = machine(4098, R"("nvenc": {}, "amf": {})");

// A clean machine, on a virtual clock that moves only while the process is quiet: the encoders'
// waits run on it, so a runtime's worker a loaded machine runs late is never overtaken by a
// wait's bound. Every test ends with no encoder object alive in any runtime or platform
// stand-in, no misuse counted by any of them, and the process-wide encoder state cleared.
class EncoderValueTest : public LoaderTest {
 protected:
  void SetUp() override {
    LoaderTest::SetUp();
    unload_nvenc_runtime();
    forget_amf_runtime();
    load_scenario(kBothRuntimes);
    nvenc_module_ = os::dynlib::load_library(VNV_LIBRARY_NAME);
    amf_module_ = os::dynlib::load_library(VAMF_LIBRARY_NAME);
    ASSERT_NE(nvenc_module_, nullptr);
    ASSERT_NE(amf_module_, nullptr);
    nvenc_misuse_ = nvenc_counters().second;
    amf_misuse_ = amf_counters().misuse;
    mf_misuse_ = os::mf::misuse_count();
    before_ = machine_counts();
    clear_backends_passed_over();
    clear_av1_latch_for_tests();
    reset_encoder_stats();
  }

  void TearDown() override {
    device_ = {};
    sim::FaultPlan::global().reset();
    if (nvenc_module_) {
      const auto [live, misuse] = nvenc_counters();
      EXPECT_EQ(live, 0u) << "NVENC runtime objects left alive";
      EXPECT_EQ(misuse, nvenc_misuse_) << "NVENC runtime misused";
      os::dynlib::free_library(nvenc_module_);
    }
    if (amf_module_) {
      const VedurRuntimeCounters c = amf_counters();
      EXPECT_EQ(c.live_objects, 0u) << "AMF runtime objects left alive";
      EXPECT_EQ(c.sessions, 0u);
      EXPECT_EQ(c.misuse, amf_misuse_) << c.last_misuse;
      os::dynlib::free_library(amf_module_);
    }
    unload_nvenc_runtime();
    forget_amf_runtime();
    EXPECT_EQ(os::mf::startup_count(), 0) << "a Media Foundation start-up left unpaired";
    EXPECT_EQ(os::mf::live_objects(), 0u) << "Media Foundation objects left alive";
    EXPECT_EQ(os::mf::misuse_count(), mf_misuse_) << "Media Foundation misused";
    expect_left_clean(before_);
    clear_backends_passed_over();
    clear_av1_latch_for_tests();
    reset_encoder_stats();
    LoaderTest::TearDown();
  }

  std::pair<uint64_t, uint64_t> nvenc_counters() {
    auto fn = reinterpret_cast<VnvCountersFn>(os::dynlib::get_proc_address(nvenc_module_, "VedurNvencCounters"));
    uint64_t live = 0, misuse = 0;
    if (fn) fn(&live, &misuse);
    return {live, misuse};
  }
  VedurRuntimeCounters amf_counters() {
    auto fn = reinterpret_cast<VedurRuntimeCountersFn>(
        os::dynlib::get_proc_address(amf_module_, VEDUR_RUNTIME_READ_COUNTERS));
    VedurRuntimeCounters c{};
    c.size = sizeof c;
    if (fn) {
      EXPECT_EQ(fn(&c), 0);
    }
    return c;
  }

  // A fresh machine: the scenario, an empty fault plan, runtimes to be loaded afresh, a device
  // on its adapter.
  void use_machine(const std::string& scenario) {
    device_ = {};
    sim::FaultPlan::global().reset();
    unload_nvenc_runtime();
    forget_amf_runtime();
    load_scenario(scenario);
    auto d = capture::platform::create_d3d_device();
    ASSERT_TRUE(d) << d.error().text();
    device_ = std::move(*d);
  }

  Result<EncoderBackend> create(bool h264, BackendKind start = BackendKind::Nvenc, bool ten_bit = false,
                                bool report = true, uint32_t source_w = kEncoderW, uint32_t source_h = kEncoderH) {
    return create_video_encoder(h264, kEncoderW, kEncoderH, kEncoderFps, kEncoderBps, device_, ten_bit, start, false, false, source_w,
                                source_h, report, clock());
  }

  // A captured BGRA texture of the given size holding frame `t` of the moving picture.
  gpu::Ref<gpu::Texture2D> captured(uint32_t w, uint32_t h, int t) {
    auto tex = capture::platform::create_copy_texture(device_.device, w, h);
    EXPECT_TRUE(tex);
    if (!tex) return nullptr;
    enc_test::upload_moving_bgra(**tex, w, h, t);
    return *tex;
  }

  // An NV12 texture of the encode size holding frame `t` of the moving picture.
  gpu::Ref<gpu::Texture2D> nv12(int t) { return enc_test::moving_nv12_texture(*device_.device, kEncoderW, kEncoderH, t); }

  core::VirtualClock& clock() { return machine_.clock; }

  // Drains until `count` packets are out in all (bounded generously).
  void drain_until(EncoderBackend& e, bool h264, std::vector<EncodedPacket>& out, size_t count) {
    const auto give_up = clock().now() + kPatience;
    while (out.size() < count && clock().now() < give_up) {
      for (auto& p : drain_encoder(e, clock().now() + std::chrono::milliseconds(500), h264)) {
        out.push_back(std::move(p));
      }
    }
  }

  static enc_test::Units units(const std::vector<EncodedPacket>& packets) {
    enc_test::Units u;
    for (const auto& p : packets) u.push_back(p.data);
    return u;
  }

  // Goes last: the encoders' closes wait on it.
  QuietMachineClock machine_;
  capture::platform::D3dDevice device_;
  MachineCounts before_;
  os::dynlib::Module nvenc_module_ = nullptr;
  os::dynlib::Module amf_module_ = nullptr;
  uint64_t nvenc_misuse_ = 0;
  uint64_t amf_misuse_ = 0;
  uint64_t mf_misuse_ = 0;
};

// --- backend choice ---------------------------------------------------------------------------

TEST_F(EncoderValueTest, CreationFallsBackThroughTheBackendsAsTheMachineAllows) {
  struct Line {
    Level level;
    std::string prefix;
  };
  struct Case {
    const char* name;
    const std::string& machine;
    std::vector<sim::Fault> faults;
    bool h264;
    bool ten_bit;
    BackendKind start;
    bool report;
    // A first encoder of the same kind held open while the case's one is created.
    bool hold_one = false;
    // Outcome: the backend, or the error text's start.
    std::optional<BackendKind> kind;
    std::string error;
    bool ten_bit_out = false;
    std::vector<std::string> entries;  // starts of the passed-over entries
    bool latched = false;
    std::vector<Line> logs;
    uint64_t nvenc_opens = 0;
    bool amf_loaded = false;
    bool mf_tried = false;
  };
  const std::string not_found = "nvEncodeAPI64.dll not found: The specified module could not be found. (0x8007007E)";
  const Line nvenc_gone{Level::Info, "[NativeCapture] NVENC SDK unavailable (" + not_found + ")"};
  const Line amf_not_amd{Level::Info,
                         "[NativeCapture] AMF unavailable (not an AMD adapter (vendor 0x10de)); using Media Foundation"};
  const Line amf_not_amd_other{
      Level::Info, "[NativeCapture] AMF unavailable (not an AMD adapter (vendor 0x8086)); using Media Foundation"};
  const Case cases[] = {
      {"NVIDIA AV1", kNvidia, {}, false, false, BackendKind::Nvenc, true, false, BackendKind::Nvenc, "", false, {},
       false, {}, 1},
      {"NVIDIA AV1 10-bit", kNvidia, {}, false, true, BackendKind::Nvenc, true, false, BackendKind::Nvenc, "", true,
       {}, false, {}, 1},
      {"NVIDIA refusing 10-bit: one line, then 8-bit", kNvidiaNo10Bit, {}, false, true, BackendKind::Nvenc, true,
       false, BackendKind::Nvenc, "", false, {}, false,
       {{Level::Info, "[NativeCapture] NVENC 10-bit rejected ("}}, 2},
      {"H.264 asked for 10-bit opens NVENC once in 8-bit", kNvidia, {}, true, true, BackendKind::Nvenc, true, false,
       BackendKind::Nvenc, "", false, {}, false, {}, 1},
      {"H.264 10-bit ask on a refusing NVENC: one open, no retry", kNvidia,
       {{.call = "NvEncOpenEncodeSessionEx", .code = 2}}, true, true, BackendKind::Nvenc, true, false,
       BackendKind::Mf, "", false, {"NVENC: NvEncOpenEncodeSessionEx failed: NVENCSTATUS 2", "AMF: not an AMD"},
       false,
       {{Level::Info, "[NativeCapture] NVENC SDK unavailable (NvEncOpenEncodeSessionEx failed"}, amf_not_amd}, 1,
       false, true},
      {"start MF on NVIDIA tries neither NVENC nor AMF", kNvidia, {}, false, false, BackendKind::Mf, true, false,
       BackendKind::Mf, "", false, {}, false, {}, 0, false, true},
      {"start MF on AMD tries neither NVENC nor AMF", kEncoderAmd, {}, true, true, BackendKind::Mf, true, false,
       BackendKind::Mf, "", false, {}, false, {}, 0, false, true},
      {"start AMF on NVIDIA skips NVENC", kNvidia, {}, false, false, BackendKind::Amf, true, false, BackendKind::Mf,
       "", false, {"AMF: not an AMD adapter (vendor 0x10de)"}, false, {amf_not_amd}, 0, false, true},
      {"old NVIDIA driver", kNvidiaOldDriver, {}, false, false, BackendKind::Nvenc, true, false, BackendKind::Mf, "",
       false, {"NVENC: driver NVENC API 12.2 < required 13.0", "AMF: not an AMD adapter (vendor 0x10de)"}, false,
       {{Level::Info, "[NativeCapture] NVENC SDK unavailable (driver NVENC API 12.2 < required 13.0)"}, amf_not_amd},
       0, false, true},
      {"NVENC runtime not installed", kNvidiaNoRuntime, {}, true, false, BackendKind::Nvenc, true, false,
       BackendKind::Mf, "", false, {"NVENC: " + not_found, "AMF: not an AMD adapter"}, false,
       {nvenc_gone, amf_not_amd}, 0, false, true},
      {"NVENC runtime refused by the loader", kNvidia, {{.call = "LoadLibraryW(nvEncodeAPI64.dll)", .code = 126}},
       true, false, BackendKind::Nvenc, true, false, BackendKind::Mf, "", false,
       {"NVENC: " + not_found, "AMF: not an AMD adapter"}, false, {nvenc_gone, amf_not_amd}, 0, false, true},
      {"NVENC session limit reached", kNvidiaOneSession, {}, true, false, BackendKind::Nvenc, true, true,
       BackendKind::Mf, "", false, {"NVENC: NvEncOpenEncodeSessionEx failed: NVENCSTATUS ", "AMF: not an AMD"}, false,
       {{Level::Info, "[NativeCapture] NVENC SDK unavailable (NvEncOpenEncodeSessionEx failed"}, amf_not_amd}, 1,
       false, true},
      {"AMD AV1", kEncoderAmd, {}, false, false, BackendKind::Nvenc, true, false, BackendKind::Amf, "", false,
       {"NVENC: " + not_found}, false, {nvenc_gone}, 0, true},
      {"AMD H.264", kEncoderAmd, {}, true, false, BackendKind::Nvenc, true, false, BackendKind::Amf, "", false,
       {"NVENC: " + not_found}, false, {nvenc_gone}, 0, true},
      {"AMD H.264 with a refused set-up falls to MF", kEncoderAmd, {{.call = "AMFComponent::Init", .code = 1}}, true, false,
       BackendKind::Nvenc, true, false, BackendKind::Mf, "", false, {"NVENC: " + not_found, "AMF: "}, false,
       {nvenc_gone, {Level::Info, "[NativeCapture] AMF unavailable ("}}, 0, true, true},
      {"AMD failing AMF AV1, reporting: error, two entries, latch", kAmdNoAv1, {}, false, false, BackendKind::Nvenc,
       true, false, std::nullopt, "AMF AV1: ", false, {"NVENC: " + not_found, "AMF: "}, true,
       {nvenc_gone, {Level::Warn, "[NativeCapture] AMF AV1 unavailable ("}}, 0, true},
      {"AMD failing AMF AV1, not reporting: error only", kAmdNoAv1, {}, false, false, BackendKind::Nvenc, false,
       false, std::nullopt, "AMF AV1: ", false, {}, false,
       {nvenc_gone, {Level::Warn, "[NativeCapture] AMF AV1 unavailable ("}}, 0, true},
      {"AMF session limit on AV1 ends the creation", kAmdOneSession, {}, false, false, BackendKind::Amf, true, true,
       std::nullopt, "AMF AV1: ", false, {"AMF: "}, true, {{Level::Warn, "[NativeCapture] AMF AV1 unavailable ("}},
       0, false},  // the runtime was loaded by the encoder held open
      {"other vendor AV1, reporting", kOther, {}, false, false, BackendKind::Nvenc, true, false, BackendKind::Mf, "",
       false, {"NVENC: " + not_found, "AMF: not an AMD adapter (vendor 0x8086)"}, false,
       {nvenc_gone, amf_not_amd_other}, 0, false, true},
      {"other vendor AV1, not reporting", kOther, {}, false, false, BackendKind::Nvenc, false, false,
       BackendKind::Mf, "", false, {}, false, {nvenc_gone, amf_not_amd_other}, 0, false, true},
      {"no encoder anywhere", kNothing, {}, true, false, BackendKind::Nvenc, true, false, std::nullopt,
       "No hardware MFT encoders found", false,
       {"NVENC: " + not_found, "AMF: not an AMD adapter", "MF: No hardware MFT encoders found"}, false,
       {nvenc_gone, amf_not_amd_other}, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_machine(c.machine);
    clear_backends_passed_over();
    clear_av1_latch_for_tests();
    std::optional<EncoderBackend> held;
    if (c.hold_one) {
      auto first = create(c.h264, c.start, false, false);
      ASSERT_TRUE(first) << first.error();
      held = std::move(*first);
      sim::FaultPlan::global().reset();
    }
    for (const auto& f : c.faults) sim::FaultPlan::global().add(f);
    LogCapture log;
    auto made = create(c.h264, c.start, c.ten_bit, c.report);
    if (c.kind) {
      ASSERT_TRUE(made) << made.error();
      EXPECT_EQ(made->kind(), *c.kind);
      EXPECT_EQ(made->ten_bit, c.ten_bit_out);
      if (auto* s = std::get_if<NvencSession>(&made->backend)) {
        EXPECT_EQ(s->ten_bit, c.ten_bit_out);
      }
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().rfind(c.error, 0), 0u) << made.error();
    }
    const auto entries = backends_passed_over();
    ASSERT_EQ(entries.size(), c.entries.size()) << fmt::format("{}", fmt::join(entries, " | "));
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].rfind(c.entries[i], 0), 0u) << entries[i];
    }
    EXPECT_EQ(av1_latched(), c.latched);
    std::vector<LogCapture::Line> lines;
    for (const auto& l : log.lines()) {
      if (l.target == kEncoderTarget) lines.push_back(l);
    }
    ASSERT_EQ(lines.size(), c.logs.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].level, c.logs[i].level) << lines[i].message;
      EXPECT_EQ(lines[i].message.rfind(c.logs[i].prefix, 0), 0u) << lines[i].message;
    }
    // The reasons logged are the reasons recorded.
    if (c.report) {
      for (const auto& e : entries) {
        const std::string reason = e.substr(e.find(": ") + 2);
        const bool logged = std::any_of(lines.begin(), lines.end(), [&](const LogCapture::Line& l) {
          return l.message.find("(" + reason + ")") != std::string::npos;
        });
        EXPECT_TRUE(logged || e.rfind("MF: ", 0) == 0) << e;
      }
    }
    // An AMF AV1 refusal on AMD ends the creation with the AMF text.
    if (!c.kind && c.error == "AMF AV1: " && c.report) {
      EXPECT_EQ("AMF: " + made.error().substr(9), entries.back());
    }
    // The attempts made.
    auto& plan = sim::FaultPlan::global();
    EXPECT_EQ(plan.calls("NvEncOpenEncodeSessionEx"), c.nvenc_opens);
    EXPECT_EQ(plan.calls("LoadLibraryW(amfrt64.dll)") > 0, c.amf_loaded);
    EXPECT_EQ(plan.calls("MFTEnumEx") > 0, c.mf_tried);
    if (c.start == BackendKind::Mf) {
      EXPECT_EQ(plan.calls("LoadLibraryW(nvEncodeAPI64.dll)"), 0u);
    }
    held.reset();
  }
}

// --- the passed-over list ---------------------------------------------------------------------

TEST_F(EncoderValueTest, PassedOverListCutsDedupesAndStopsAtEight) {
  // 159 ASCII characters, then multi-byte ones straddling the 160th character.
  const std::string ascii159(159, 'x');
  const std::string two = "\xC3\xA9";           // U+00E9, 2 bytes
  const std::string four = "\xF0\x9F\x98\x80";  // U+1F600, 4 bytes
  struct Case {
    const char* name;
    std::vector<std::pair<BackendKind, std::string>> records;
    std::vector<std::string> list;
  };
  const Case cases[] = {
      {"short reason kept whole", {{BackendKind::Nvenc, "driver too old"}}, {"NVENC: driver too old"}},
      {"exactly 160 characters kept", {{BackendKind::Amf, ascii159 + two}}, {"AMF: " + ascii159 + two}},
      {"cut after the 160th character, a 2-byte one", {{BackendKind::Amf, ascii159 + two + "tail"}},
       {"AMF: " + ascii159 + two}},
      {"cut after the 160th character, a 4-byte one", {{BackendKind::Mf, ascii159 + four + four}},
       {"MF: " + ascii159 + four}},
      {"160 multi-byte characters", {{BackendKind::Mf, [&] {
                                        std::string s;
                                        for (int i = 0; i < 170; ++i) s += (i % 2 ? two : four);
                                        return s;
                                      }()}},
       {"MF: " + [&] {
          std::string s;
          for (int i = 0; i < 160; ++i) s += (i % 2 ? two : four);
          return s;
        }()}},
      {"same text once; the same reason of another backend is another entry",
       {{BackendKind::Nvenc, "x"}, {BackendKind::Nvenc, "x"}, {BackendKind::Amf, "x"}},
       {"NVENC: x", "AMF: x"}},
      {"reasons equal after the cut are one entry",
       {{BackendKind::Amf, ascii159 + "ab"}, {BackendKind::Amf, ascii159 + "ac"}},
       {"AMF: " + ascii159 + "a"}},
      {"a ninth entry is not added, nor a repeat once full",
       {{BackendKind::Mf, "1"}, {BackendKind::Mf, "2"}, {BackendKind::Mf, "3"}, {BackendKind::Mf, "4"},
        {BackendKind::Mf, "5"}, {BackendKind::Mf, "6"}, {BackendKind::Mf, "7"}, {BackendKind::Mf, "8"},
        {BackendKind::Mf, "9"}, {BackendKind::Mf, "1"}},
       {"MF: 1", "MF: 2", "MF: 3", "MF: 4", "MF: 5", "MF: 6", "MF: 7", "MF: 8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_backends_passed_over();
    for (const auto& [kind, reason] : c.records) record_passed_over_backend(kind, reason);
    EXPECT_EQ(backends_passed_over(), c.list);
  }
  clear_backends_passed_over();
  EXPECT_TRUE(backends_passed_over().empty());
}

// --- the frame cycle ----------------------------------------------------------------------------

TEST_F(EncoderValueTest, EachBackendEncodesDecodableStreamsThroughTheValue) {
  struct Case {
    const char* name;
    const std::string& machine;
    bool h264;
    bool ten_bit;
    uint32_t source_w, source_h;  // the captured size
    BackendKind kind;
  };
  const Case cases[] = {
      {"NVENC AV1 scaled", kNvidia, false, false, 2 * kEncoderW, 2 * kEncoderH, BackendKind::Nvenc},
      {"NVENC AV1 10-bit scaled", kNvidia, false, true, 2 * kEncoderW, 2 * kEncoderH, BackendKind::Nvenc},
      {"NVENC H.264 from BGRA", kNvidia, true, false, kEncoderW, kEncoderH, BackendKind::Nvenc},
      {"NVENC AV1 from BGRA", kNvidia, false, false, kEncoderW, kEncoderH, BackendKind::Nvenc},
      {"AMF H.264", kEncoderAmd, true, false, kEncoderW, kEncoderH, BackendKind::Amf},
      {"AMF AV1 scaled", kEncoderAmd, false, false, 2 * kEncoderW, 2 * kEncoderH, BackendKind::Amf},
      {"MF AV1 async", kOther, false, false, 2 * kEncoderW, 2 * kEncoderH, BackendKind::Mf},
      {"MF H.264 sync", kOther, true, false, kEncoderW, kEncoderH, BackendKind::Mf},
  };
  constexpr int kFrames = 10;
  const std::set<int> keys_asked = {6};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_machine(c.machine);
    auto made = create(c.h264, BackendKind::Nvenc, c.ten_bit, true, c.source_w, c.source_h);
    ASSERT_TRUE(made) << made.error();
    EncoderBackend& e = *made;
    ASSERT_EQ(e.kind(), c.kind);
    ASSERT_EQ(e.ten_bit, c.ten_bit);
    auto conv = capture::platform::GpuConverter::create(device_, c.source_w, c.source_h, kEncoderW, kEncoderH, kEncoderFps, e.ten_bit);
    ASSERT_TRUE(conv) << conv.error().text();
    auto staging = capture::platform::create_copy_texture(device_.device, c.source_w, c.source_h);
    ASSERT_TRUE(staging);
    // What the converter makes of frame 3, for comparison with what is decoded.
    auto reference_conv =
        capture::platform::GpuConverter::create(device_, c.source_w, c.source_h, kEncoderW, kEncoderH, kEncoderFps, false);
    ASSERT_TRUE(reference_conv);
    std::vector<uint8_t> reference_luma;
    {
      auto out = reference_conv->convert(captured(c.source_w, c.source_h, 3));
      ASSERT_TRUE(out);
      gpu::PixelAccess px(**out);
      for (uint32_t y = 0; y < kEncoderH; ++y) {
        reference_luma.insert(reference_luma.end(), px.data() + size_t(y) * px.pitch(),
                              px.data() + size_t(y) * px.pitch() + kEncoderW);
      }
    }

    std::vector<EncodedPacket> out;
    for (int t = 0; t < kFrames; ++t) {
      if (keys_asked.count(t)) force_mf_keyframe(e);
      auto frame = captured(c.source_w, c.source_h, t);
      auto staged = stage_frame(e, device_.context, frame, *staging);
      ASSERT_TRUE(staged) << staged.error();
      auto input = convert_into_input_slot(e, *conv, *staging);
      ASSERT_TRUE(input) << input.error();
      auto packets = encode_with_backend(e, *input, kEncoderW, kEncoderH, c.h264);
      ASSERT_TRUE(packets) << t << ": " << packets.error();
      for (auto& p : *packets) out.push_back(std::move(p));
      // An asynchronous encoder's output is waited for as the share's drain does.
      if (out.size() < size_t(t + 1)) drain_until(e, c.h264, out, size_t(t + 1));
    }
    drain_until(e, c.h264, out, kFrames);
    ASSERT_EQ(out.size(), size_t(kFrames));
    std::set<int> keys;
    for (int i = 0; i < kFrames; ++i) {
      EXPECT_EQ(out[i].keyframe, is_keyframe_access_unit(out[i].data, c.h264));
      if (out[i].keyframe) keys.insert(i);
    }
    EXPECT_EQ(keys, (std::set<int>{0, 6}));
    // Slot textures keep their output views: one per slot, none for Media Foundation.
    const bool slots = c.kind != BackendKind::Mf && !(c.kind == BackendKind::Nvenc && c.source_w == kEncoderW);
    EXPECT_EQ(conv->output_views.size(), slots ? 8u : 0u);

    if (e.ten_bit) {
      auto d = vedur_peers::decode_av1_deep(units(out));
      ASSERT_EQ(d.pictures.size(), size_t(kFrames));
      for (const auto& p : d.pictures) EXPECT_EQ(p.bit_depth, 10);
    } else {
      auto d = c.h264 ? vedur_peers::decode_h264(units(out)) : vedur_peers::decode_av1(units(out));
      EXPECT_EQ(d.error, "");
      ASSERT_EQ(d.pictures.size(), size_t(kFrames));
      EXPECT_GT(enc_test::psnr(d.pictures[3].y, reference_luma, 255.0), 28.0);
      // Every picture is its own frame, not a stale slot.
      EXPECT_LT(enc_test::psnr(d.pictures[4].y, d.pictures[3].y, 255.0), 40.0);
    }
  }
}

TEST_F(EncoderValueTest, RungPathEncodesTheGivenTextureOnEveryBackend) {
  struct Case {
    const char* name;
    const std::string& machine;
    bool h264;
    BackendKind kind;
  };
  const Case cases[] = {
      {"NVENC", kNvidia, true, BackendKind::Nvenc},
      {"AMF", kEncoderAmd, true, BackendKind::Amf},
      {"MF", kOther, true, BackendKind::Mf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_machine(c.machine);
    // A rung encodes an NV12 picture of its own size: no BGRA input.
    auto made = create(c.h264, BackendKind::Nvenc, false, false, 2 * kEncoderW, 2 * kEncoderH);
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(made->kind(), c.kind);
    std::vector<EncodedPacket> out;
    for (int t = 0; t < 6; ++t) {
      if (t == 4) force_mf_keyframe(*made);
      auto packets = encode_mf_frame(*made, nv12(t), kEncoderW, kEncoderH, c.h264);
      ASSERT_TRUE(packets) << packets.error();
      for (auto& p : *packets) out.push_back(std::move(p));
    }
    drain_until(*made, c.h264, out, 6);
    ASSERT_EQ(out.size(), 6u);
    std::vector<bool> keys;
    for (const auto& p : out) keys.push_back(p.keyframe);
    EXPECT_EQ(keys, (std::vector<bool>{true, false, false, false, true, false}));
    auto d = vedur_peers::decode_h264(units(out));
    EXPECT_EQ(d.error, "");
    ASSERT_EQ(d.pictures.size(), 6u);
    EXPECT_GT(enc_test::luma_psnr(d.pictures[2], enc_test::moving_picture(kEncoderW, kEncoderH, 2)), 28.0);
  }
}

TEST_F(EncoderValueTest, SlotStagingAndConversionRefusals) {
  use_machine(kOther);
  {
    auto made = create(true);
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(made->kind(), BackendKind::Mf);
    auto staged = stage_into_input_slot(*made, nv12(0));
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), "Media Foundation encodes from the texture it is given; it has no input slots");
  }
  use_machine(kNvidia);
  // A scaled AV1 session: its slots are NV12 of the encode size.
  auto made = create(false, BackendKind::Nvenc, false, true, 2 * kEncoderW, 2 * kEncoderH);
  ASSERT_TRUE(made) << made.error();
  auto& s = std::get<NvencSession>(made->backend);
  ASSERT_FALSE(s.bgra_input);
  auto source = captured(2 * kEncoderW, 2 * kEncoderH, 0);
  struct Case {
    const char* name;
    uint32_t out_w, out_h;
    bool ten_bit;
    std::string error;
  };
  const Case cases[] = {
      {"converter of another size", kEncoderW * 2, kEncoderH * 2, false, "target is 160x96, converter expects 320x192"},
      {"converter of another format", kEncoderW, kEncoderH, true, "target format 103 is not the converter's 104"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conv = capture::platform::GpuConverter::create(device_, 2 * kEncoderW, 2 * kEncoderH, c.out_w, c.out_h, kEncoderFps, c.ten_bit);
    ASSERT_TRUE(conv) << conv.error().text();
    auto r = convert_into_input_slot(*made, *conv, source);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    EXPECT_FALSE(s.input_staged);
  }
  // Nothing was staged: nothing to encode yet.
  auto none = encode_with_backend(*made, nullptr, kEncoderW, kEncoderH, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "NVENC: no frame staged yet");

  // A full view cache is emptied before the next view is added.
  auto conv = capture::platform::GpuConverter::create(device_, 2 * kEncoderW, 2 * kEncoderH, kEncoderW, kEncoderH, kEncoderFps, false);
  ASSERT_TRUE(conv);
  for (size_t i = 0; i < capture::platform::GpuConverter::kViewCacheLimit; ++i) {
    auto other = nv12(0);
    auto view = capture::platform::create_output_view(conv->video_device, conv->enumerator, other);
    ASSERT_TRUE(view);
    conv->output_views.emplace_back(other, *view);
  }
  auto r = convert_into_input_slot(*made, *conv, source);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(conv->output_views.size(), 1u);
  EXPECT_EQ(conv->output_views[0].first, *r);
  EXPECT_TRUE(s.input_staged);
  auto packets = encode_with_backend(*made, nullptr, kEncoderW, kEncoderH, false);
  ASSERT_TRUE(packets) << packets.error();
  std::vector<EncodedPacket> out = std::move(*packets);
  drain_until(*made, false, out, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].keyframe);
}

// --- statistics ---------------------------------------------------------------------------------

TEST_F(EncoderValueTest, PublishedStatisticsFollowTheBackend) {
  struct Case {
    const char* name;
    const std::string& machine;
    bool h264;
    uint32_t backend;
    std::optional<std::string> name_prefix;
    RateControlKind rc_mode;
    uint32_t peak, vbv, min_qp, gop;
  };
  // 400 kbit/s at 30 frames per second.
  const Case cases[] = {
      {"MF H.264", kOther, true, 2, "H264 MFT (sync)", RateControlKind::LowDelayVbr, 600'000, 40'000, 17, 18'000},
      // After a named encoder, none.
      {"NVENC H.264", kNvidia, true, 1, std::nullopt, RateControlKind::Cbr, 600'000, 20'000, 17, 0},
      {"NVENC AV1", kNvidia, false, 1, std::nullopt, RateControlKind::Cbr, 600'000, 20'000, 56, 0},
      {"AMF AV1", kEncoderAmd, false, 3, "AMF 1.4.36 AV1, ultra low latency, ", RateControlKind::LatencyConstrainedVbr,
       600'000, 40'000, 56, 0},
      {"AMF H.264", kEncoderAmd, true, 3, "AMF 1.4.36 H.264, ultra low latency, ", RateControlKind::LatencyConstrainedVbr,
       600'000, 40'000, 17, 0},
      {"MF AV1", kOther, false, 2, "AV1 MFT (async)", RateControlKind::LowDelayVbr, 600'000, 40'000, 0, 18'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_machine(c.machine);
    auto made = create(c.h264);
    ASSERT_TRUE(made) << made.error();
    publish_encoder_stats(*made);
    const EncoderStats& st = encoder_stats();
    EXPECT_EQ(st.backend.load(), c.backend);
    EXPECT_EQ(stats_backend_name(st.backend.load()), backend_kind_name(made->kind()));
    const auto name = st.encoder_name.get();
    EXPECT_EQ(name.has_value(), c.name_prefix.has_value());
    if (name && c.name_prefix) {
      EXPECT_EQ(name->rfind(*c.name_prefix, 0), 0u) << *name;
    }
    EXPECT_EQ(st.rc_mode.load(), static_cast<uint32_t>(c.rc_mode));
    EXPECT_EQ(st.rc_peak_bps.load(), c.peak);
    EXPECT_EQ(st.rc_vbv_bits.load(), c.vbv);
    EXPECT_EQ(st.rc_min_qp.load(), c.min_qp);
    EXPECT_EQ(st.rc_gop_frames.load(), c.gop);
  }
  reset_encoder_stats();
  EXPECT_EQ(encoder_stats().backend.load(), 0u);
  EXPECT_EQ(encoder_stats().encoder_name.get(), std::nullopt);
}

// A drain's deadline is read on the clock the encoder value was made with, however far the
// machine's clock is from it: with a picture still in the encoder, a deadline of now there
// takes what is out and waits for nothing, on either clock.
TEST_F(EncoderValueTest, ADrainsDeadlineIsReadOnTheClockTheEncoderWasMadeWith) {
  struct Case {
    const char* name;
    const std::string& machine;
    bool h264;
    BackendKind kind;
    sim::Fault held;  // keeps the picture in the encoder
  };
  const Case cases[] = {
      {"NVENC", kNvidia, true, BackendKind::Nvenc, {.call = "NvEncEncodePicture:completion", .kind = sim::FaultKind::Hang}},
      {"AMF", kEncoderAmd, true, BackendKind::Amf, {.call = "AMFComponent::Encode", .kind = sim::FaultKind::Hang}},
      {"Media Foundation", kOther, false, BackendKind::Mf, {.call = "MFT::EmitOutput", .kind = sim::FaultKind::Empty}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_machine(c.machine);
    // Ten hours ahead of the machine's clock; it moves, as the machine's does, only when a wait
    // on it has nothing else to wait for.
    core::VirtualClock share(core::WallTime(std::chrono::seconds(1'700'000'000)), false);
    share.advance(std::chrono::hours(10));
    QuietClockDriver share_driver(share);
    auto made = create_video_encoder(c.h264, kEncoderW, kEncoderH, kEncoderFps, kEncoderBps, device_, false,
                                     BackendKind::Nvenc, false, false, 2 * kEncoderW, 2 * kEncoderH, false, share);
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(made->kind(), c.kind);
    sim::FaultPlan::global().add(c.held);
    auto p = encode_mf_frame(*made, nv12(0), kEncoderW, kEncoderH, c.h264);
    ASSERT_TRUE(p) << p.error();
    EXPECT_TRUE(p->empty());
    const core::Instant machine_at = clock().now(), share_at = share.now();
    EXPECT_TRUE(drain_encoder(*made, share_at, c.h264).empty());
    EXPECT_EQ(clock().now(), machine_at) << "the drain waited on the machine's clock";
    EXPECT_EQ(share.now(), share_at) << "the drain waited on the encoder's clock";
    sim::FaultPlan::global().clear();
  }
}

// --- failures of a running encoder ---------------------------------------------------------------

// A full encoder fails the next picture once it has waited half a second for room, measured on
// the clock the encoder value was made with (NVENC's completion events run on the machine's,
// which is that clock here): the ring of input slots of NVENC and AMF, Media Foundation's
// request for more input.
TEST_F(EncoderValueTest, AFullEncoderFailsTheNextPictureAfterHalfASecondOfItsClock) {
  struct Case {
    const char* name;
    const std::string& machine;
    bool h264;
    BackendKind kind;
    sim::Fault fault;
    int taken;  // pictures taken before it is full
    std::string error;
  };
  const Case cases[] = {
      {"NVENC", kNvidia, true, BackendKind::Nvenc,
       {.call = "NvEncEncodePicture:completion", .kind = sim::FaultKind::Hang}, 8,
       "NVENC: all 8 slots still encoding after 500ms"},
      {"AMF", kEncoderAmd, true, BackendKind::Amf, {.call = "AMFComponent::Encode", .kind = sim::FaultKind::Hang}, 8,
       "AMF: all 8 slots still encoding after 500ms"},
      // The request at the start of the stream comes; the one after the first picture never does.
      {"Media Foundation", kOther, false, BackendKind::Mf,
       {.call = "MFT::RequestInput", .kind = sim::FaultKind::Empty, .nth = 2}, 1,
       "encoder refused the frame and never signalled NeedInput (0xC00D36B5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_machine(c.machine);
    auto made = create(c.h264, BackendKind::Nvenc, false, false, 2 * kEncoderW, 2 * kEncoderH);
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(made->kind(), c.kind);
    sim::FaultPlan::global().add(c.fault);
    for (int t = 0; t < c.taken; ++t) {
      auto p = encode_mf_frame(*made, nv12(t), kEncoderW, kEncoderH, c.h264);
      ASSERT_TRUE(p) << t << ": " << p.error();
    }
    const core::Instant asked = clock().now();
    auto full = encode_mf_frame(*made, nv12(c.taken), kEncoderW, kEncoderH, c.h264);
    ASSERT_FALSE(full);
    EXPECT_EQ(clock().now() - asked, std::chrono::milliseconds(500));
    EXPECT_EQ(full.error(), c.error);
    sim::FaultPlan::global().clear();
    // The picture offered to a transform that asked for none counts as misuse.
    if (c.kind == BackendKind::Mf) ++mf_misuse_;
  }
}

TEST_F(EncoderValueTest, DrainFailuresAreCountedAndLoggedOnTheFirstAndEvery300th) {
  use_machine(kNvidia);
  auto made = create(false, BackendKind::Nvenc, false, true, 2 * kEncoderW, 2 * kEncoderH);
  ASSERT_TRUE(made) << made.error();
  auto& plan = sim::FaultPlan::global();
  // One picture whose finished output cannot be read: the drain meets the failure.
  auto fail_one_drain = [&](int t) {
    plan.add({.call = "NvEncEncodePicture:completion", .kind = sim::FaultKind::Hang});
    auto p = encode_mf_frame(*made, nv12(t), kEncoderW, kEncoderH, false);
    ASSERT_TRUE(p) << p.error();
    EXPECT_TRUE(p->empty());
    plan.clear();
    plan.add({.call = "NvEncLockBitstream", .code = VNV_ERR_INVALID_PARAM, .times = 1});
    EXPECT_TRUE(drain_encoder(*made, clock().now() + kPatience, false).empty());
    plan.clear();
  };
  LogCapture log;
  // Counts 1 and 2, 299 and 300, 600 and 601.
  int t = 0;
  for (uint64_t from : {0u, 298u, 599u}) {
    set_encoder_drain_failures_for_tests(from);
    fail_one_drain(t++);
    fail_one_drain(t++);
    EXPECT_EQ(encoder_drain_failures(), from + 2);
  }
  std::vector<std::string> warned;
  for (const auto& l : log.lines()) {
    if (l.target != kEncoderTarget) continue;
    EXPECT_EQ(l.level, Level::Warn);
    warned.push_back(l.message);
  }
  const std::string error = "NvEncLockBitstream failed: NVENCSTATUS 8 (INVALID_PARAM) ";
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_EQ(warned[0].rfind("[NativeCapture] encoder drain failed (#1): " + error, 0), 0u) << warned[0];
  EXPECT_EQ(warned[1].rfind("[NativeCapture] encoder drain failed (#300): " + error, 0), 0u) << warned[1];
  EXPECT_EQ(warned[2].rfind("[NativeCapture] encoder drain failed (#600): " + error, 0), 0u) << warned[2];
  // The encoder goes on, from a keyframe.
  std::vector<EncodedPacket> out;
  auto p = encode_mf_frame(*made, nv12(t), kEncoderW, kEncoderH, false);
  ASSERT_TRUE(p) << p.error();
  out = std::move(*p);
  drain_until(*made, false, out, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].keyframe);
  EXPECT_EQ(vedur_peers::decode_av1(units(out)).pictures.size(), 1u);
}

TEST_F(EncoderValueTest, SynchronousMediaFoundationDrainAnswersAtOnce) {
  use_machine(kOther);
  auto made = create(true);
  ASSERT_TRUE(made) << made.error();
  auto& mf = std::get<MfEncoder>(made->backend);
  ASSERT_FALSE(mf.event_generator);
  auto packets = encode_with_backend(*made, nv12(0), kEncoderW, kEncoderH, true);
  ASSERT_TRUE(packets) << packets.error();
  EXPECT_EQ(packets->size(), 1u);
  // A deadline far ahead: a synchronous transform has nothing more, so no wait.
  const auto start = clock().now();
  EXPECT_TRUE(drain_encoder(*made, start + std::chrono::hours(1), true).empty());
  EXPECT_EQ(clock().now(), start) << "the drain waited";
}

TEST_F(EncoderValueTest, HeldAndDroppedPicturesNeitherFailNorHoldTheDrain) {
  // NVENC completions held back: the drain waits until its deadline and answers nothing; once
  // the pictures finish they all come out.
  {
    use_machine(kNvidia);
    set_encoder_drain_failures_for_tests(0);
    auto made = create(false, BackendKind::Nvenc, false, true, 2 * kEncoderW, 2 * kEncoderH);
    ASSERT_TRUE(made) << made.error();
    sim::FaultPlan::global().add({.call = "NvEncEncodePicture:completion", .kind = sim::FaultKind::Hang});
    std::vector<EncodedPacket> out;
    for (int t = 0; t < 3; ++t) {
      auto p = encode_mf_frame(*made, nv12(t), kEncoderW, kEncoderH, false);
      ASSERT_TRUE(p) << p.error();
      EXPECT_TRUE(p->empty());
    }
    EXPECT_TRUE(drain_encoder(*made, clock().now() + std::chrono::milliseconds(50), false).empty());
    sim::FaultPlan::global().clear();
    drain_until(*made, false, out, 3);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].timestamp, 0u);
    EXPECT_EQ(out[2].timestamp, 2u);
    EXPECT_EQ(encoder_drain_failures(), 0u);
    EXPECT_EQ(vedur_peers::decode_av1(units(out)).pictures.size(), 3u);
  }
  // AMF drops a picture (emits nothing for it): the others still come out, and the drain that
  // meets the gap answers without failing.
  {
    use_machine(kEncoderAmd);
    auto made = create(true);
    ASSERT_TRUE(made) << made.error();
    sim::FaultPlan::global().add({.call = "AMFComponent::Encode", .kind = sim::FaultKind::Empty, .nth = 2});
    std::vector<EncodedPacket> out;
    for (int t = 0; t < 4; ++t) {
      auto p = encode_mf_frame(*made, nv12(t), kEncoderW, kEncoderH, true);
      ASSERT_TRUE(p) << p.error();
      for (auto& q : *p) out.push_back(std::move(q));
    }
    drain_until(*made, true, out, 3);
    std::vector<uint64_t> stamps;
    for (const auto& p : out) stamps.push_back(p.timestamp);
    EXPECT_EQ(stamps, (std::vector<uint64_t>{0, 2, 3}));
    EXPECT_EQ(encoder_drain_failures(), 0u);
  }
}

TEST_F(EncoderValueTest, FailedPicturesLoseNoPacketAlreadyTaken) {
  struct Case {
    const char* name;
    const std::string& machine;
    std::vector<sim::Fault> faults;
    std::vector<int> frames;  // the source frame of each packet that comes out, in order
    std::vector<uint64_t> stamps;
  };
  const Case cases[] = {
      // A refused submission: the picture is not submitted, and the next one takes its index.
      {"NVENC submission refused twice", kNvidia,
       {{.call = "NvEncEncodePicture", .code = 18, .nth = 3}, {.call = "NvEncEncodePicture", .code = 18, .nth = 6}},
       {0, 1, 3, 4, 6, 7, 8, 9}, {0, 1, 2, 3, 4, 5, 6, 7}},
      // A picture the encoder fails comes out as an error in its place.
      {"AMF pictures failed twice", kEncoderAmd,
       {{.call = "AMFComponent::Encode", .code = 1, .nth = 3}, {.call = "AMFComponent::Encode", .code = 1, .nth = 6}},
       {0, 1, 3, 4, 6, 7, 8, 9}, {0, 1, 3, 4, 6, 7, 8, 9}},
      // Media Foundation refuses two inputs (its packets carry no stamps).
      {"MF input refused twice", kOther,
       {{.call = "IMFTransform::ProcessInput", .code = 0x887A0005, .nth = 3},
        {.call = "IMFTransform::ProcessInput", .code = 0x887A0005, .nth = 6}},
       {0, 1, 3, 4, 6, 7, 8, 9}, std::vector<uint64_t>(8, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_machine(c.machine);
    set_encoder_drain_failures_for_tests(0);
    auto made = create(true, BackendKind::Nvenc, false, true, 2 * kEncoderW, 2 * kEncoderH);
    ASSERT_TRUE(made) << made.error();
    for (const auto& f : c.faults) sim::FaultPlan::global().add(f);
    std::vector<EncodedPacket> out;
    int encode_errors = 0;
    for (int t = 0; t < 10; ++t) {
      auto p = encode_mf_frame(*made, nv12(t), kEncoderW, kEncoderH, true);
      if (!p) {
        ++encode_errors;
        force_mf_keyframe(*made);
        continue;
      }
      for (auto& q : *p) out.push_back(std::move(q));
    }
    drain_until(*made, true, out, c.frames.size());
    std::vector<uint64_t> stamps;
    for (const auto& p : out) stamps.push_back(p.timestamp);
    EXPECT_EQ(stamps, c.stamps);
    // Each failure was met once, by an encode (passed on) or by a drain (counted).
    EXPECT_EQ(encode_errors + int(encoder_drain_failures()), 2);
    ASSERT_EQ(out.size(), c.frames.size());
    // Once the failures are known, the next picture is a keyframe (an encoder may meet a
    // failure only after later pictures went in, so one more is encoded).
    std::vector<int> frames = c.frames;
    auto last = encode_mf_frame(*made, nv12(10), kEncoderW, kEncoderH, true);
    ASSERT_TRUE(last) << last.error();
    for (auto& q : *last) out.push_back(std::move(q));
    drain_until(*made, true, out, frames.size() + 1);
    frames.push_back(10);
    ASSERT_EQ(out.size(), frames.size());
    // From the last keyframe after the failures on, each packet decodes to its own frame.
    size_t key = out.size();
    while (key > 0 && !out[key - 1].keyframe) --key;
    ASSERT_GT(key, 1u) << "a keyframe follows the failures";
    --key;
    const std::vector<EncodedPacket> tail(out.begin() + long(key), out.end());
    auto d = vedur_peers::decode_h264(units(tail));
    EXPECT_EQ(d.error, "");
    ASSERT_EQ(d.pictures.size(), tail.size());
    for (size_t i = 0; i < tail.size(); ++i) {
      const int f = frames[key + i];
      const double own = enc_test::luma_psnr(d.pictures[i], enc_test::moving_picture(kEncoderW, kEncoderH, f));
      EXPECT_GT(own, enc_test::luma_psnr(d.pictures[i], enc_test::moving_picture(kEncoderW, kEncoderH, f - 1))) << f;
      EXPECT_GT(own, enc_test::luma_psnr(d.pictures[i], enc_test::moving_picture(kEncoderW, kEncoderH, f + 1))) << f;
    }
  }
}

}  // namespace
}  // namespace vedur::test
