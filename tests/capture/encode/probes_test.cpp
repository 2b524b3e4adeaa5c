// The hardware probes behind the codec choice on simulated machines (the scenario's GPU profile
// and the fault plan): the answers of both commands and their log lines, the AV1 latch, the
// once-only caches under changing machines and concurrent first calls, and a failed blocking
// task.

#include "capture/encode/probes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "capture/encode/amf/av1.h"
#include "capture/encode/amf/session.h"
#include "capture/encode/av1_latch.h"
#include "capture/encode/commands.h"
#include "capture/encode/nvenc/nvenc.h"
#include "core/runtime.h"
#include "core/thread.h"
#include "os/dynlib/fixture.h"
#include "os/dynlib/host_abi.h"
#include "support/amf_runtime.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/machine_clean.h"
#include "support/quiet_machine_clock.h"
#include "support/wait.h"
#include "support/joined_thread.h"

namespace vedur::test {
namespace {

using namespace capture::encode;
using nlohmann::json;
using os::sim::Fault;
using os::sim::FaultKind;
using VnvCountersFn = void (*)(uint64_t*, uint64_t*);

constexpr const char* kProbesTarget = "app_lib::capture::commands";
constexpr const char* kAmfTarget = "app_lib::capture::encode::amf::av1";

constexpr const char* kOldDriver = R"({"gpu": {"vendorId": 4318, "nvenc": {"apiVersion": "12.2"}}})";
constexpr const char* kNoNvenc = R"({"gpu": {"vendorId": 4318}})";
constexpr const char* kProbesAmd = R"({"gpu": {"vendorId": 4098, "amf": {}}})";

// Every test starts with nothing probed and the latch down on the built-in NVIDIA machine, and
// ends with no object alive and no misuse in the encoder runtimes or on the machine.
class ProbesTest : public LoaderTest {
 protected:
  void SetUp() override {
    LoaderTest::SetUp();
    forget_everything();
    before_ = machine_counts();
    // Held for the whole test, so the NVENC runtime's counters run on across its reloads.
    nvenc_module_ = os::dynlib::load_library(VNV_LIBRARY_NAME);
    ASSERT_NE(nvenc_module_, nullptr);
    nvenc_counters_ =
        reinterpret_cast<VnvCountersFn>(os::dynlib::get_proc_address(nvenc_module_, "VedurNvencCounters"));
    ASSERT_NE(nvenc_counters_, nullptr);
    nvenc_counters_(nullptr, &nvenc_misuse_before_);
  }
  void TearDown() override {
    if (nvenc_counters_) {
      uint64_t live = 0, misuse = 0;
      nvenc_counters_(&live, &misuse);
      EXPECT_EQ(live, 0u) << "NVENC runtime objects left alive";
      EXPECT_EQ(misuse, nvenc_misuse_before_) << "NVENC runtime misused";
    }
    if (nvenc_module_) os::dynlib::free_library(nvenc_module_);
    expect_amf_runtime_clean();
    forget_everything();
    expect_left_clean(before_);
    LoaderTest::TearDown();
  }

  void forget_everything() {
    reset_hw_probes_for_tests();
    reset_av1_pick_for_tests(machine_.clock);
    clear_av1_latch_for_tests();
    unload_nvenc_runtime();
    forget_amf_runtime();
  }

  // Installs a machine: the built-in desktop for null, else a scenario text.
  void machine(const char* scenario) {
    if (scenario) {
      load_scenario(scenario);
    } else {
      os::sim::World::global().load(os::sim::default_desktop());
    }
  }

  // detect_hw_video_codec's body with these arguments, as the dispatcher binds them.
  json detect(json args) { return answer("detect_hw_video_codec", kShareParam, std::move(args)); }
  json temporal_svc() { return answer("encoder_temporal_svc_enabled", {}, json::object()); }

  json answer(std::string_view name, std::span<const command::ParamSpec> params, json args,
              core::Runtime* runtime = nullptr) {
    os::shell::CommandRequest request;
    request.name = std::string(name);
    request.payload = std::move(args);
    command::Call call(name, params, std::move(request), runtime ? runtime : &runtime_);
    EXPECT_TRUE(call.bind());
    auto reply = name == "detect_hw_video_codec" ? detect_hw_video_codec_command(call)
                                                 : encoder_temporal_svc_enabled_command(call);
    EXPECT_TRUE(reply) << (reply ? "" : reply.error());
    return reply ? json::parse(reply->json_text()) : json();
  }

  // The probes' lines (and the AMF pick's), in order.
  static std::vector<std::string> probe_lines(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& l : log.lines()) {
      if ((l.target == kProbesTarget || l.target == kAmfTarget) && l.message.rfind("[NativeCapture] ", 0) == 0 &&
          l.message.find("backend active") == std::string::npos) {
        out.push_back(l.message.substr(16));
      }
    }
    return out;
  }

  static constexpr command::ParamSpec kShareParam[] = {{"share", command::ParamKind::OptBool}};

  // The AMF pick's waits run on it: the machine's clock, moved only while the process is quiet,
  // so a loaded machine's runtime worker still encodes the pick's frames within them.
  QuietMachineClock machine_;
  core::Runtime runtime_{2, 8};
  MachineCounts before_;
  os::dynlib::Module nvenc_module_ = nullptr;
  VnvCountersFn nvenc_counters_ = nullptr;
  uint64_t nvenc_misuse_before_ = 0;
};

// The texts the stand-ins give for a missing library and a failed device creation.
std::string missing_library_line(const std::string& probe) {
  return probe + "nvEncodeAPI64.dll not found: " +
         core::WinError::from(0x8007007E).text();  // ERROR_MOD_NOT_FOUND as an HRESULT
}

TEST_F(ProbesTest, AnswersAndLinesPerMachine) {
  struct Case {
    const char* what;
    const char* scenario;  // null: the built-in NVIDIA desktop
    std::vector<Fault> faults;
    bool svc_first;           // encoder_temporal_svc_enabled before any share pick
    const char* codec;        // detect_hw_video_codec with share false
    const char* share_codec;  // then with share true
    bool svc_after;           // encoder_temporal_svc_enabled after that
    std::vector<std::string> lines;
  };
  const std::string old_driver = "driver NVENC API 12.2 < required 13.0";
  const std::string not_found = missing_library_line("");
  const std::vector<Case> cases = {
      {"NVIDIA with AV1 L1T3", nullptr, {}, true, "av1", "av1", true,
       {"Temporal-SVC probe: NVENC AV1 support=1 max_layers=3 \u2192 L1T3 active",
        "Detected best hardware codec: av1 (cached)"}},
      {"NVIDIA driver below API 13.0", kOldDriver, {}, false, "h264", "h264", false,
       {"Temporal-SVC probe: NVENC AV1 unavailable (" + old_driver + ")",
        "AV1 pick: NVENC AV1 unavailable (" + old_driver + ") \u2014 sharing H264",
        "Detected best hardware codec: h264 (cached)"}},
      {"NVIDIA without nvEncodeAPI64.dll", kNoNvenc, {}, false, "h264", "h264", false,
       {"Temporal-SVC probe: NVENC AV1 unavailable (" + not_found + ")",
        "AV1 pick: NVENC AV1 unavailable (" + not_found + ") \u2014 sharing H264",
        "Detected best hardware codec: h264 (cached)"}},
      {"AMD whose AMF AV1 proves L1T3", kProbesAmd, {}, false, "h264", "av1", true,
       {"Temporal-SVC probe: NVENC AV1 unavailable (" + not_found + ")",
        "AV1 pick: NVENC AV1 unavailable (" + not_found + ") \u2014 sharing H264",
        "Detected best hardware codec: h264 (cached)", "AV1 pick: AMF proved L1T3: shares go out in AV1"}},
      {"AMD whose AMF AV1 codes one layer", R"({"gpu": {"vendorId": 4098, "amf": {"temporalLayers": 1}}})", {},
       false, "h264", "h264", false,
       {"Temporal-SVC probe: NVENC AV1 unavailable (" + not_found + ")",
        "AV1 pick: NVENC AV1 unavailable (" + not_found + ") \u2014 sharing H264",
        "Detected best hardware codec: h264 (cached)",
        "AV1 pick: AMF AV1 not used (AV1 here codes 1 temporal layers, and the share declared 3): sharing H264"}},
      {"NVENC reporting temporal SVC with at most two layers",
       R"({"gpu": {"vendorId": 4318, "nvenc": {"reportedTemporalLayers": 2}}})", {}, false, "av1", "av1", false,
       {"Temporal-SVC probe: NVENC AV1 support=1 max_layers=2 \u2192 single-layer",
        "Detected best hardware codec: av1 (cached)"}},
      {"NVENC without temporal SVC", R"({"gpu": {"vendorId": 4318, "nvenc": {"reportedTemporalLayers": 1}}})", {},
       false, "av1", "av1", false,
       {"Temporal-SVC probe: NVENC AV1 support=0 max_layers=1 \u2192 single-layer",
        "Detected best hardware codec: av1 (cached)"}},
      {"capability queries refused", nullptr, {Fault{.call = "NvEncGetEncodeCaps", .code = 8}}, false, "av1",
       "av1", false,
       {"Temporal-SVC probe: NVENC AV1 support=0 max_layers=0 \u2192 single-layer",
        "Detected best hardware codec: av1 (cached)"}},
      {"NVENC refusing three layers", R"({"gpu": {"vendorId": 4318, "nvenc": {"temporalLayers": 2}}})", {}, false,
       "av1", "av1", false,
       {"Temporal-SVC probe: NVENC AV1 unavailable (NvEncInitializeEncoder failed: NVENCSTATUS 12 "
        "(UNSUPPORTED_PARAM) temporal layers not supported)",
        "Detected best hardware codec: av1 (cached)"}},
      {"NVENC session refused", nullptr, {Fault{.call = "NvEncOpenEncodeSessionEx", .code = 10}}, false, "h264",
       "h264", false,
       {"Temporal-SVC probe: NVENC AV1 unavailable (NvEncOpenEncodeSessionEx failed: NVENCSTATUS 10)",
        "AV1 pick: NVENC AV1 unavailable (NvEncOpenEncodeSessionEx failed: NVENCSTATUS 10) \u2014 sharing H264",
        "Detected best hardware codec: h264 (cached)"}},
      {"no D3D11 device", nullptr, {Fault{.call = "D3D11CreateDevice", .code = 0x887A0004}}, false, "h264", "h264",
       false,
       {"Temporal-SVC probe: no D3D11 device (" + core::WinError::from(0x887A0004).text() + ")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forget_everything();
    machine(c.scenario);
    os::sim::FaultPlan::global().reset();
    for (const Fault& f : c.faults) os::sim::FaultPlan::global().add(f);
    LogCapture log;
    EXPECT_EQ(temporal_svc(), c.svc_first);
    EXPECT_EQ(detect(json{{"share", false}}), c.codec);
    EXPECT_EQ(detect(json{{"share", true}}), c.share_codec);
    EXPECT_EQ(temporal_svc(), c.svc_after);
    EXPECT_EQ(probe_lines(log), c.lines);
    for (const auto& l : log.lines()) {
      if (l.target == kProbesTarget) {
        EXPECT_EQ(l.level, core::log::Level::Info) << l.message;
      }
    }
    // The AMF pick runs only for a share whose best codec is H.264.
    EXPECT_EQ(amf_pick_outcome().has_value(), std::string(c.codec) == "h264");
    os::sim::FaultPlan::global().reset();
  }
}

TEST_F(ProbesTest, ShareAbsentOrNullIsNoShare) {
  // On AMD only a share may run the AMF pick: absent and null leave it unstarted. (This AMD
  // machine has no AMF runtime, so the pick ends at once.)
  machine(R"({"gpu": {"vendorId": 4098}})");
  for (const json& args : {json::object(), json{{"share", nullptr}}, json{{"share", false}}}) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(detect(args), "h264");
    EXPECT_FALSE(amf_pick_outcome());
  }
  EXPECT_EQ(detect(json{{"share", true}}), "h264");
  EXPECT_EQ(amf_pick_outcome().value_or(AmfPickOutcome{}).kind, AmfPickOutcome::Kind::NotUsed);
}

TEST_F(ProbesTest, WithoutADeviceTemporalSvcStaysOffEvenOnceTheAmfPickProved) {
  // The temporal-SVC probe finds no device (unknown); later devices come, and the pick proves
  // L1T3 on AMD, but unknown stays false: only "no" consults the pick.
  machine(kProbesAmd);
  os::sim::FaultPlan::global().add(Fault{.call = "D3D11CreateDevice", .times = 1});
  EXPECT_EQ(temporal_svc(), false);
  EXPECT_EQ(detect(json{{"share", true}}), "av1");
  ASSERT_TRUE(amf_pick_outcome());
  EXPECT_EQ(amf_pick_outcome()->kind, AmfPickOutcome::Kind::Proved);
  EXPECT_EQ(temporal_svc(), false);
}

TEST_F(ProbesTest, TheLatchTurnsAnAv1AnswerIntoH264OnEveryCall) {
  LogCapture log;
  EXPECT_EQ(detect(json{{"share", false}}), "av1");
  latch_av1();
  EXPECT_EQ(detect(json{{"share", false}}), "h264");
  EXPECT_EQ(detect(json{{"share", true}}), "h264");
  EXPECT_EQ(best_hw_codec(), "av1") << "the cached best codec is not changed by the latch";
  const std::string latched = "[NativeCapture] AV1 latched off after an AV1 encoder failed a share: answering h264";
  std::vector<std::string> latch_lines;
  for (const auto& l : log.lines()) {
    if (l.message == latched) {
      EXPECT_EQ(l.target, kProbesTarget);
      EXPECT_EQ(l.level, core::log::Level::Info);
      latch_lines.push_back(l.message);
    }
  }
  EXPECT_EQ(latch_lines.size(), 2u);

  // An H.264 answer says nothing about the latch; an AV1 one from the AMF pick is latched too.
  reset_hw_probes_for_tests();
  unload_nvenc_runtime();
  machine(kProbesAmd);
  log.clear();
  EXPECT_EQ(detect(json{{"share", false}}), "h264");
  EXPECT_TRUE(log.matching(latched).empty());
  EXPECT_EQ(detect(json{{"share", true}}), "h264");
  EXPECT_EQ(amf_pick_outcome().value_or(AmfPickOutcome{}).kind, AmfPickOutcome::Kind::Proved);
  EXPECT_EQ(log.matching(latched).size(), 1u);
}

TEST_F(ProbesTest, ResultsAreKeptWhenTheMachineChanges) {
  LogCapture log;
  EXPECT_EQ(detect(json{{"share", false}}), "av1");
  EXPECT_EQ(temporal_svc(), true);
  const uint64_t devices = os::sim::FaultPlan::global().calls("D3D11CreateDevice");
  const size_t lines = log.lines().size();
  // The driver goes away: a second probe would answer h264 and false, the first answers stay.
  unload_nvenc_runtime();
  machine(kNoNvenc);
  os::sim::FaultPlan::global().add(Fault{.call = "D3D11CreateDevice"});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(detect(json{{"share", i == 1}}), "av1");
    EXPECT_EQ(temporal_svc(), true);
  }
  EXPECT_EQ(os::sim::FaultPlan::global().calls("D3D11CreateDevice"), devices) << "a probe ran again";
  EXPECT_EQ(log.lines().size(), lines) << "later calls log nothing";
  EXPECT_FALSE(amf_pick_outcome());
  os::sim::FaultPlan::global().reset();
}

TEST_F(ProbesTest, ConcurrentFirstCallsProbeOnce) {
  // Device creation is slowed, so that every caller arrives while the first one probes.
  os::sim::FaultPlan::global().add(
      Fault{.call = "D3D11CreateDevice", .kind = FaultKind::Delay, .delay = std::chrono::milliseconds(100)});
  LogCapture log;
  auto gate = std::make_shared<Gate>();
  OpenOnExit release(*gate);
  constexpr int kCallers = 6;
  std::vector<std::string> codecs(kCallers);
  std::vector<int> svc(kCallers, -1);
  std::vector<vedur::test::JoinedThread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back(
        [&, i] {
          gate->enter();
          if (i % 2) {
            codecs[i] = std::string(pick_video_codec_task(i % 3 == 0));
          } else {
            svc[i] = probe_codec_flag_task();
          }
        },
        [gate] { gate->open(); });
  }
  ASSERT_TRUE(gate->wait_inside(kCallers, kPatience));
  gate->open();
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCallers; ++i) {
    if (i % 2) {
      EXPECT_EQ(codecs[i], "av1") << i;
    } else {
      EXPECT_EQ(svc[i], 1) << i;
    }
  }
  EXPECT_EQ(os::sim::FaultPlan::global().calls("D3D11CreateDevice"), 2u) << "one device per probe";
  EXPECT_EQ(log.matching("Detected best hardware codec").size(), 1u);
  EXPECT_EQ(log.matching("Temporal-SVC probe").size(), 1u);
  os::sim::FaultPlan::global().reset();
}

// The commands run on the blocking pool already and probe on the thread they run on: they
// start no thread of their own, so one that could not start changes nothing of their answers.
TEST_F(ProbesTest, TheCommandsProbeOnTheirOwnThread) {
  core::Runtime runtime(1, 4);
  core::set_thread_start_fault([](std::string_view) { return EAGAIN; });
  LogCapture log;
  const json codec = answer("detect_hw_video_codec", kShareParam, json{{"share", true}}, &runtime);
  const json svc = answer("encoder_temporal_svc_enabled", {}, json::object(), &runtime);
  core::set_thread_start_fault(nullptr);
  EXPECT_EQ(codec, "av1");
  EXPECT_EQ(svc, true);
  EXPECT_TRUE(log.matching("task failed").empty());
  EXPECT_EQ(runtime.blocking_load().threads, 0u) << "no job went to the pool";
  EXPECT_TRUE(runtime.shutdown(kPatience));
}

}  // namespace
}  // namespace vedur::test
