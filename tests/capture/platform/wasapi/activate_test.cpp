#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "capture/platform/wasapi_activate.h"
#include "capture/platform/wasapi/fixture.h"
#include "support/log_capture.h"
#include "support/tone_detect.h"

using namespace vedur;
using namespace vedur::capture::platform;
using namespace std::chrono_literals;
namespace sim = vedur::os::sim;
namespace kernel = vedur::os::kernel;

namespace {

class Activation : public test::WasapiFixture {};

// Starts a client and reads `periods` 10 ms packets of channel 0.
std::vector<float> capture_some(LoopbackClient& lc, int periods) {
  com::Ptr<audio::AudioCaptureClient> cap;
  EXPECT_EQ(lc.client->get_service(audio::AudioCaptureClient::kIid, cap.put_void()), com::kOk);
  kernel::UniqueHandle ev(kernel::create_event(nullptr, false, false, nullptr));
  EXPECT_EQ(lc.client->set_event_handle(ev.get()), com::kOk);
  EXPECT_EQ(lc.client->start(), com::kOk);
  std::vector<float> out;
  const uint16_t ch = lc.format.format.channels;
  for (int i = 0; i < periods; ++i) {
    EXPECT_EQ(kernel::wait_for_single_object(ev.get(), 100), kernel::WaitResult::Signalled);
    uint8_t* data = nullptr;
    uint32_t frames = 0, flags = 0;
    if (cap->get_buffer(&data, &frames, &flags, nullptr, nullptr) != com::kOk) continue;
    for (uint32_t f = 0; f < frames; ++f) {
      float v = 0;
      if (!(flags & audio::kBufferFlagSilent)) std::memcpy(&v, data + f * ch * 4, 4);
      out.push_back(v);
    }
    EXPECT_EQ(cap->release_buffer(frames), com::kOk);
  }
  EXPECT_EQ(lc.client->stop(), com::kOk);
  return out;
}

}  // namespace

TEST_F(Activation, IncludeModeCapturesTheTreeInTheDefaultRenderFormat) {
  auto& tones = audio::Engine::global().use_tone_table();
  tones.set({.pid = 10, .parent_pid = 0, .tone_hz = 600, .level = 0.25f});
  tones.set({.pid = 11, .parent_pid = 10, .tone_hz = 800, .level = 0.25f});
  tones.set({.pid = 20, .parent_pid = 0, .tone_hz = 1200, .level = 0.25f});
  // The default render endpoint here is 44.1 kHz: the client must come in that format.
  audio::Engine::global().set_default_all_roles(audio::DataFlow::Render,
                                                "{0.0.0.00000000}.{headphones}");
  audio::Engine::global().add_endpoint({.id = "float441",
                                        .friendly_name = u"Float 44.1",
                                        .flow = audio::DataFlow::Render,
                                        .mix_format = audio::make_format(true, 2, 44100, false)});
  audio::Engine::global().set_default_all_roles(audio::DataFlow::Render, "float441");

  auto lc = activate_process_loopback(10, kLoopbackInclude);
  ASSERT_TRUE(lc) << lc.error();
  EXPECT_EQ(lc->format.format.samples_per_sec, 44100u);
  EXPECT_EQ(lc->format.format.format_tag, audio::kFormatIeeeFloat);
  auto pcm = capture_some(*lc, 20);
  EXPECT_NEAR(test::tone_amplitude(pcm, 44100, 600), 0.25, 0.02);
  EXPECT_NEAR(test::tone_amplitude(pcm, 44100, 800), 0.25, 0.02);
  EXPECT_LT(test::tone_amplitude(pcm, 44100, 1200), 0.01);
}

TEST_F(Activation, FailuresBecomeWrappedTexts) {
  struct Row {
    const char* name;
    sim::Fault fault;
    const char* expected;
    std::optional<sim::Fault> held = std::nullopt;  // planned beside `fault` for that row
  };
  const Row rows[] = {
      {"completion reports a failure",
       {.call = "ActivateAudioInterfaceAsync.result", .code = 0x80070005},
       "process loopback activation failed: ActivateAudioInterfaceAsync activation failed: "
       "Access is denied. (0x80070005)"},
      {"completion without an interface",
       {.call = "ActivateAudioInterfaceAsync.result", .kind = sim::FaultKind::Empty},
       "process loopback activation failed: ActivateAudioInterfaceAsync activation failed: "
       "null interface (0xFFFFFFFF)"},
      {"activation call refused",
       {.call = "ActivateAudioInterfaceAsync", .code = 0x8A56100E},
       "process loopback activation failed: ActivateAudioInterfaceAsync: Element not found. "
       "(0x8A56100E)"},
      {"activation call without an operation",
       {.call = "ActivateAudioInterfaceAsync", .kind = sim::FaultKind::Empty},
       "process loopback activation failed: ActivateAudioInterfaceAsync: HRESULT(0x00000000)"},
      {"no event",
       {.call = "CreateEventW", .code = 8},
       "process loopback activation failed: CreateEventW: Not enough memory resources are "
       "available to process this command. (0x80070008)"},
      {"apartment refused",
       {.call = "CoInitializeEx", .code = 0x8001010E},
       "process loopback activation failed: CoInitializeEx on activation thread: "
       "HRESULT(0x8001010E)"},
      {"no default render endpoint",
       {.call = "GetDefaultAudioEndpoint", .code = 0x8A56100E},
       "process loopback activation failed: GetDefaultAudioEndpoint: Element not found. "
       "(0x8A56100E)"},
      {"default endpoint refuses a client",
       {.call = "IMMDevice::Activate", .code = 0x8A561004},
       "process loopback activation failed: Activate default endpoint: The audio endpoint "
       "device has been unplugged, or reconfigured. (0x8A561004)"},
      {"default endpoint without a mix format",
       {.call = "IAudioClient::GetMixFormat", .code = 0x8A561004},
       "process loopback activation failed: GetMixFormat on default endpoint: The audio "
       "endpoint device has been unplugged, or reconfigured. (0x8A561004)"},
      {"activated object refuses the client interface",
       {.call = "IAudioClient::QueryInterface", .code = 0x80004002, .times = 1},
       "process loopback activation failed: ActivateAudioInterfaceAsync activation failed: "
       "No such interface supported (0x80004002)"},
      {"activated object answers the query with nothing",
       {.call = "IAudioClient::QueryInterface", .kind = sim::FaultKind::Empty, .times = 1},
       "process loopback activation failed: ActivateAudioInterfaceAsync activation failed: "
       "Invalid pointer (0x80004003)"},
      {"the event is signalled but the callback never ran",
       {.call = "WaitForSingleObject", .kind = sim::FaultKind::Empty, .times = 1},
       "process loopback activation failed: ActivateAudioInterfaceAsync callback never fired",
       // The callback is held back, else it may well have run by the time the wait returns.
       sim::Fault{.call = "ActivateAudioInterfaceAsync.callback", .kind = sim::FaultKind::Hang}},
      {"loopback client refuses the format",
       {.call = "IAudioClient::Initialize", .code = 0x8A561008},
       "process loopback activation failed: IAudioClient::Initialize (process loopback): The "
       "requested sharing mode or format is not supported. (0x8A561008)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sim::FaultPlan::global().add(row.fault);
    if (row.held) sim::FaultPlan::global().add(*row.held);
    auto lc = activate_process_loopback(4242, kLoopbackInclude);
    sim::FaultPlan::global().clear();
    ASSERT_FALSE(lc);
    EXPECT_EQ(lc.error(), row.expected);
    settle();
    EXPECT_EQ(audio::Engine::global().stats().live(), 0u) << "the activated client is released";
  }
}

TEST_F(Activation, ACompletionThatNeverComesTimesOutAndLeaksNothing) {
  sim::FaultPlan::global().add({.call = "ActivateAudioInterfaceAsync.callback",
                                .kind = sim::FaultKind::Hang});
  const auto start = clock_.now();
  auto lc = activate_process_loopback(4242, kLoopbackInclude);
  ASSERT_FALSE(lc);
  EXPECT_EQ(lc.error(), "process loopback activation failed: ActivateAudioInterfaceAsync timed out");
  EXPECT_GE(clock_.now() - start, 5s);
  EXPECT_LT(clock_.now() - start, 10s);
  // The completion arrives late, after the activation thread gave up: it still finds the
  // handler, its slot and the event, and everything goes once it has been delivered.
  EXPECT_EQ(LoopbackActivationHandler::live(), 1u);
  sim::FaultPlan::global().clear();
  // TearDown checks that no handle, handler, client or thread is left.
}

TEST_F(Activation, ADroppedCompletionTimesOutToo) {
  sim::FaultPlan::global().add({.call = "ActivateAudioInterfaceAsync.callback",
                                .kind = sim::FaultKind::Empty});
  auto lc = activate_process_loopback(4242, kLoopbackExclude);
  ASSERT_FALSE(lc);
  EXPECT_EQ(lc.error(), "process loopback activation failed: ActivateAudioInterfaceAsync timed out");
}

TEST_F(Activation, AHangingActivationThreadLetsTheCallerGoAfterTenSeconds) {
  sim::FaultPlan::global().add({.call = "IAudioClient::Initialize", .kind = sim::FaultKind::Hang});
  const auto start = clock_.now();
  auto lc = activate_process_loopback(4242, kLoopbackInclude);
  ASSERT_FALSE(lc);
  EXPECT_EQ(lc.error(), "process loopback activation timed out");
  EXPECT_EQ(clock_.now() - start, 10s);
  // The thread goes on when the platform lets it; its client is dropped with the outcome.
  sim::FaultPlan::global().clear();
}

TEST_F(Activation, HandlerAnswersItsInterfacesAndIsAgile) {
  auto slot = std::make_shared<ActivationResultSlot>();
  auto ev = std::make_shared<SharedEvent>(kernel::create_event(nullptr, false, false, nullptr));
  auto* h = new LoopbackActivationHandler(slot, ev);
  ev.reset();
  struct Row {
    com::Guid iid;
    com::HResult hr;
  };
  const Row rows[] = {
      {com::Unknown::kIid, com::kOk},
      {com::Inspectable::kIid, com::kOk},
      {com::AgileObject::kIid, com::kOk},
      {audio::ActivationCompletionHandler::kIid, com::kOk},
      {com::Marshal::kIid, com::kOk},
      {com::WeakReferenceSource::kIid, com::kOk},
      {audio::AudioClient::kIid, com::kNoInterface},
  };
  for (const auto& row : rows) {
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(h->query_interface(row.iid, &out), row.hr) << row.iid.text();
    if (row.hr == com::kOk) {
      ASSERT_NE(out, nullptr);
      static_cast<com::Unknown*>(out)->release();
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
  EXPECT_EQ(h->query_interface(com::Unknown::kIid, nullptr), com::kPointer);

  // Identity is the same through every interface (also through the marshaler's face).
  void* id1 = nullptr;
  void* marshal = nullptr;
  void* id2 = nullptr;
  ASSERT_EQ(h->query_interface(com::Unknown::kIid, &id1), com::kOk);
  ASSERT_EQ(h->query_interface(com::Marshal::kIid, &marshal), com::kOk);
  ASSERT_EQ(static_cast<com::Marshal*>(marshal)->query_interface(com::Unknown::kIid, &id2), com::kOk);
  EXPECT_EQ(id1, id2);
  // Marshalled through the free-threaded marshaler, the pointer itself comes back.
  std::vector<uint8_t> stream;
  ASSERT_EQ(static_cast<com::Marshal*>(marshal)->marshal_interface(
                audio::ActivationCompletionHandler::kIid, id1, &stream),
            com::kOk);
  void* back = nullptr;
  ASSERT_EQ(static_cast<com::Marshal*>(marshal)->unmarshal_interface(
                stream, audio::ActivationCompletionHandler::kIid, &back),
            com::kOk);
  EXPECT_EQ(back, static_cast<audio::ActivationCompletionHandler*>(h));
  static_cast<com::Unknown*>(back)->release();
  static_cast<com::Unknown*>(id1)->release();
  static_cast<com::Unknown*>(id2)->release();
  static_cast<com::Unknown*>(marshal)->release();

  // The weak reference is made once, resolves while the handler lives and not after.
  com::Ptr<com::WeakReference> weak1, weak2;
  ASSERT_EQ(h->get_weak_reference(weak1.put()), com::kOk);
  ASSERT_EQ(h->get_weak_reference(weak2.put()), com::kOk);
  EXPECT_EQ(weak1.get(), weak2.get());
  void* resolved = nullptr;
  ASSERT_EQ(weak1->resolve(audio::ActivationCompletionHandler::kIid, &resolved), com::kOk);
  ASSERT_NE(resolved, nullptr);
  static_cast<com::Unknown*>(resolved)->release();

  // A null operation is stored as a pointer failure, and the event is signalled.
  EXPECT_EQ(h->activate_completed(nullptr), com::kOk);
  {
    std::lock_guard lock(slot->mutex);
    ASSERT_TRUE(slot->result);
    auto* err = std::get_if<core::WinError>(&*slot->result);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->hresult, 0x80004003u);
  }
  EXPECT_EQ(h->release(), 0u);
  EXPECT_EQ(weak1->resolve(audio::ActivationCompletionHandler::kIid, &resolved), com::kOk);
  EXPECT_EQ(resolved, nullptr);
  EXPECT_EQ(LoopbackActivationHandler::live(), 0u);
  EXPECT_EQ(kernel::live_handles(), 0u) << "the last holder closes the event";
}

TEST_F(Activation, ExcludeSelfFallsBackAsDescribed) {
  kernel::set_current_process_id(7000);
  struct Row {
    uint32_t browser;
    uint64_t failing_nth;  // which activation call fails (0: none)
    uint64_t activations;
    bool ok;
    size_t warnings;
  };
  const Row rows[] = {
      {0, 0, 1, true, 1},     // browser unknown: one warning, one exclude over our own id
      {7100, 0, 1, true, 0},  // browser known: excluded, no warning
      {7000, 1, 1, false, 0},  // browser is us and it fails: answered at once
      {7100, 1, 2, true, 1},  // browser fails: warning, then our own id
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.browser);
    test::LogCapture log;
    sim::FaultPlan::global().reset();
    if (row.failing_nth) {
      sim::FaultPlan::global().add({.call = "ActivateAudioInterfaceAsync",
                                    .code = 0x80004005,
                                    .nth = row.failing_nth});
    }
    webview2_browser_pid().store(row.browser);
    auto lc = activate_exclude_self_loopback();
    EXPECT_EQ(bool(lc), row.ok);
    EXPECT_EQ(sim::FaultPlan::global().calls("ActivateAudioInterfaceAsync"), row.activations);
    auto warns = log.matching("[WASAPI]");
    EXPECT_EQ(warns.size(), row.warnings);
    for (auto& w : warns) {
      EXPECT_EQ(w.level, core::log::Level::Warn);
      EXPECT_EQ(w.target, "app_lib::capture::platform::wasapi");
    }
    if (row.browser == 0) {
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_EQ(warns[0].message,
                "[WASAPI] WebView2 browser PID not set; falling back to current PID (7000) — "
                "screen-share watchers may hear themselves");
    }
    if (row.browser == 7100 && row.failing_nth) {
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_EQ(warns[0].message,
                "[WASAPI] Exclude-tree activation over WebView2 PID 7100 failed (process "
                "loopback activation failed: ActivateAudioInterfaceAsync: Unspecified error "
                "(0x80004005)); falling back to current PID (7000)");
    }
  }
  kernel::set_current_process_id(0);
}
