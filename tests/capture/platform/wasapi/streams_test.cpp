#include <gtest/gtest.h>

#include <cstring>

#include "capture/platform/wasapi/fixture.h"
#include "capture/platform/wasapi_streams.h"
#include "support/log_capture.h"
#include "support/tone_detect.h"

using namespace vedur;
using namespace vedur::capture::platform;
using namespace std::chrono_literals;
namespace sim = vedur::os::sim;
namespace kernel = vedur::os::kernel;

namespace {

class Streams : public test::WasapiFixture {
 protected:
  void SetUp() override {
    WasapiFixture::SetUp();
    set_clip_mic(std::nullopt);
    auto& e = audio::Engine::global();
    e.reset();
    e.add_endpoint({.id = "spk", .friendly_name = u"Speakers", .flow = audio::DataFlow::Render});
    e.set_default_all_roles(audio::DataFlow::Render, "spk");
    add_mic("default-mic", u"Microphone Array", 300);
    e.set_default(audio::DataFlow::Capture, audio::Role::Console, "default-mic");
    add_mic("comms-mic", u"Headset", 350);
    e.set_default(audio::DataFlow::Capture, audio::Role::Communications, "comms-mic");
  }
  void TearDown() override {
    set_clip_mic(std::nullopt);
    WasapiFixture::TearDown();
  }
  static void add_mic(std::string id, std::u16string name, double hz,
                      uint32_t state = audio::kDeviceStateActive) {
    audio::Engine::global().add_endpoint({.id = std::move(id),
                                          .friendly_name = std::move(name),
                                          .flow = audio::DataFlow::Capture,
                                          .state = state,
                                          .mix_format = audio::make_format(true, 1, 48000, true),
                                          .tone_hz = hz,
                                          .level = 0.4f});
  }
  // Which microphone a stream hears: the frequency among `candidates` that it carries.
  double heard(WasapiStream& s, std::initializer_list<double> candidates) {
    clock_.advance(60ms);
    std::vector<float> pcm;
    uint32_t next = 0;
    while (s.capture_client->get_next_packet_size(&next) == com::kOk && next) {
      uint8_t* data = nullptr;
      uint32_t frames = 0, flags = 0;
      EXPECT_EQ(s.capture_client->get_buffer(&data, &frames, &flags, nullptr, nullptr), com::kOk);
      for (uint32_t i = 0; i < frames; ++i) {
        float v;
        std::memcpy(&v, data + i * s.channels * 4, 4);
        pcm.push_back(v);
      }
      EXPECT_EQ(s.capture_client->release_buffer(frames), com::kOk);
    }
    EXPECT_EQ(s.audio_client->stop(), com::kOk);
    for (double hz : candidates)
      if (test::tone_amplitude(pcm, s.sample_rate, hz) > 0.3) return hz;
    return 0;
  }
};

}  // namespace

TEST_F(Streams, ClipMicIsFoundByNameWithTheDefaultAsFallback) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::u16string, double>> mics;  // extra microphones, in order
    std::optional<std::string> label;
    double expect_hz;
    const char* warning;  // part of the expected warning, or null
  };
  const Row rows[] = {
      {"no choice: the console default", {{u"USB Mic", 500}}, std::nullopt, 300, nullptr},
      {"exact match wins over an earlier partial one",
       {{u"USB Mic Pro", 600}, {u"USB Mic", 500}}, "  USB Mic  ", 500, nullptr},
      {"a lone prefix match is taken", {{u"USB Mic Pro", 600}}, "USB Mic", 600, nullptr},
      {"the choice may be longer than the name", {{u"USB Mic", 500}}, "USB Microphone", 500, nullptr},
      {"letter case does not matter", {{u"usb mic", 500}}, "USB Mic", 500, nullptr},
      {"full Unicode case folding", {{u"ÉCOUTEUR ÅRHUS", 650}}, "écouteur århus", 650, nullptr},
      {"unplugged choice", {}, "Studio Mic", 300, "[WASAPI] clip mic \"Studio Mic\" isn't connected — using the Windows default"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int n = 0;
    for (const auto& [name, hz] : row.mics) add_mic("extra" + std::to_string(n++), name, hz);
    add_mic("studio", u"Studio Mic", 900, audio::kDeviceStateUnplugged);
    test::LogCapture log;
    set_clip_mic(row.label);
    auto s = open_clip_mic_stream();
    ASSERT_TRUE(s) << s.error();
    EXPECT_FALSE(s->sample_event) << "microphone streams are polled";
    EXPECT_EQ(heard(*s, {300, 500, 600, 650, 900}), row.expect_hz);
    auto warnings = log.matching("[WASAPI] clip mic \"");
    if (row.warning) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].message, row.warning);
      EXPECT_EQ(warnings[0].level, core::log::Level::Warn);
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    for (int i = 0; i < n; ++i) audio::Engine::global().remove_endpoint("extra" + std::to_string(i));
  }
}

TEST_F(Streams, ChosenMicThatWillNotOpenAndMissingDefaults) {
  add_mic("usb", u"USB Mic", 500);
  set_clip_mic("USB Mic");
  {
    test::LogCapture log;
    sim::FaultPlan::global().add({.call = "IMMDevice::Activate", .code = 0x8A561004, .nth = 1});
    auto s = open_clip_mic_stream();
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(heard(*s, {300, 500}), 300);
    auto w = log.matching("wouldn't open");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].message,
              "[WASAPI] clip mic \"USB Mic\" wouldn't open (Activate endpoint: The audio endpoint "
              "device has been unplugged, or reconfigured. (0x8A561004)) — using the Windows "
              "default");
  }
  set_clip_mic(std::nullopt);
  sim::FaultPlan::global().reset();
  {
    // The console role fails: the communications microphone is taken.
    sim::FaultPlan::global().add({.call = "GetDefaultAudioEndpoint", .code = 0x8A56100E, .nth = 1});
    auto s = open_clip_mic_stream();
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(heard(*s, {300, 350}), 350);
  }
  sim::FaultPlan::global().reset();
  {
    sim::FaultPlan::global().add({.call = "GetDefaultAudioEndpoint", .code = 0x8A56100E});
    auto s = open_clip_mic_stream();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "GetDefaultAudioEndpoint (mic): Element not found. (0x8A56100E)");
  }
}

TEST_F(Streams, EndpointStreamFailuresAreNamedAndReleaseEverything) {
  struct Row {
    sim::Fault fault;
    const char* expected;
  };
  const Row rows[] = {
      {{.call = "IMMDevice::Activate", .kind = sim::FaultKind::Empty}, "Activate endpoint: HRESULT(0x00000000)"},
      {{.call = "IAudioClient::GetMixFormat", .code = 0x80004005}, "GetMixFormat: Unspecified error (0x80004005)"},
      {{.call = "IAudioClient::Initialize", .code = 0x8A561008},
       "IAudioClient::Initialize: The requested sharing mode or format is not supported. (0x8A561008)"},
      {{.call = "IAudioClient::GetService", .kind = sim::FaultKind::Empty}, "GetService: HRESULT(0x00000000)"},
      {{.call = "IAudioClient::Start", .code = 0x8A561004},
       "IAudioClient::Start: The audio endpoint device has been unplugged, or reconfigured. (0x8A561004)"},
      {{.call = "CoCreateInstance", .code = 0x8A560005},
       "CoCreateInstance IMMDeviceEnumerator: Class not registered (0x8A560005)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    sim::FaultPlan::global().reset();
    sim::FaultPlan::global().add(row.fault);
    auto s = open_clip_mic_stream();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), row.expected);
    EXPECT_EQ(audio::Engine::global().stats().live(), 0u);
    EXPECT_EQ(com::live_task_blocks(), 0u);
  }
  // A 16-bit microphone is refused before it exists.
  sim::FaultPlan::global().reset();
  audio::Engine::global().add_endpoint({.id = "pcm-mic",
                                        .friendly_name = u"Old Mic",
                                        .flow = audio::DataFlow::Capture,
                                        .mix_format = audio::make_format(false, 1, 44100, false)});
  audio::Engine::global().set_default_all_roles(audio::DataFlow::Capture, "pcm-mic");
  auto s = open_clip_mic_stream();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "mix format is not IEEE float");
}

TEST_F(Streams, DefaultRenderMixFormat) {
  auto f = default_render_mix_format();
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->channels, 2);
  EXPECT_EQ(f->sample_rate, 48000u);

  audio::Engine::global().add_endpoint({.id = "pcm",
                                        .friendly_name = u"Old Speakers",
                                        .flow = audio::DataFlow::Render,
                                        .mix_format = audio::make_format(false, 2, 44100, true)});
  audio::Engine::global().set_default_all_roles(audio::DataFlow::Render, "pcm");
  f = default_render_mix_format();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "mix format is not IEEE float");

  audio::Engine::global().set_default_all_roles(audio::DataFlow::Render, "");
  f = default_render_mix_format();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "GetDefaultAudioEndpoint: Element not found. (0x8A56100E)");

  audio::Engine::global().set_default_all_roles(audio::DataFlow::Render, "pcm");
  sim::FaultPlan::global().add({.call = "IMMDevice::Activate", .code = 0x8A561004});
  f = default_render_mix_format();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(),
            "Activate render endpoint: The audio endpoint device has been unplugged, or "
            "reconfigured. (0x8A561004)");
}

TEST_F(Streams, WebViewLoopbackStream) {
  auto& tones = audio::Engine::global().use_tone_table();
  tones.set({.pid = 6240, .parent_pid = 6200, .tone_hz = 800, .level = 0.4f});  // browser
  tones.set({.pid = 6260, .parent_pid = 6240, .tone_hz = 0, .level = 0});
  tones.set({.pid = 9100, .parent_pid = 0, .tone_hz = 440, .level = 0.4f});  // a game

  // Not known yet: nothing is activated.
  auto s = open_webview_loopback_stream();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "WebView2 browser PID not set");
  EXPECT_EQ(sim::FaultPlan::global().calls("ActivateAudioInterfaceAsync"), 0u);

  webview2_browser_pid().store(6240);
  s = open_webview_loopback_stream();
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(s->sample_event);
  EXPECT_EQ(s->sample_rate, 48000u);
  EXPECT_EQ(s->channels, 2);
  ASSERT_EQ(kernel::wait_for_single_object(s->sample_event->get(), 100), kernel::WaitResult::Signalled);
  uint8_t* data = nullptr;
  uint32_t frames = 0, flags = 0;
  ASSERT_EQ(s->capture_client->get_buffer(&data, &frames, &flags, nullptr, nullptr), com::kOk);
  std::vector<float> pcm(frames);
  for (uint32_t i = 0; i < frames; ++i) std::memcpy(&pcm[i], data + i * 8, 4);
  EXPECT_NEAR(test::tone_amplitude(pcm, 48000, 800), 0.4, 0.05);
  EXPECT_LT(test::tone_amplitude(pcm, 48000, 440), 0.05);
  ASSERT_EQ(s->capture_client->release_buffer(frames), com::kOk);
  ASSERT_EQ(s->audio_client->stop(), com::kOk);
  s = Err("dropped");

  struct Row {
    sim::Fault fault;
    const char* expected;
  };
  const Row rows[] = {
      {{.call = "CreateEventW", .code = 8},
       "CreateEventW (sample-ready): Not enough memory resources are available to process this "
       "command. (0x80070008)"},
      {{.call = "IAudioClient::GetService", .code = 0x80004005}, "GetService: Unspecified error (0x80004005)"},
      {{.call = "IAudioClient::SetEventHandle", .code = 0x80004005},
       "SetEventHandle: Unspecified error (0x80004005)"},
      {{.call = "IAudioClient::Start", .code = 0x80004005}, "IAudioClient::Start: Unspecified error (0x80004005)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    sim::FaultPlan::global().reset();
    sim::FaultPlan::global().add(row.fault);
    // The activation makes its own event first; only the sample-ready event may fail here.
    if (std::string(row.fault.call) == "CreateEventW") {
      sim::FaultPlan::global().reset();
      sim::FaultPlan::global().add({.call = "CreateEventW", .code = 8, .nth = 2});
    }
    auto r = open_webview_loopback_stream();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.expected);
    settle();
    EXPECT_EQ(kernel::live_handles(), 0u);
    EXPECT_EQ(audio::Engine::global().stats().live(), 0u);
  }
}

TEST_F(Streams, SetClipMicStoresTrimmedChoicesAndCountsChanges) {
  test::LogCapture log;
  const uint64_t g0 = clip_mic_generation().load();
  set_clip_mic("  USB Mic ");
  EXPECT_EQ(clip_mic_label(), "USB Mic");
  set_clip_mic("USB Mic");
  EXPECT_EQ(clip_mic_generation().load(), g0 + 1) << "the same choice twice counts once";
  set_clip_mic("   ");
  EXPECT_EQ(clip_mic_label(), std::nullopt);
  set_clip_mic(std::nullopt);
  EXPECT_EQ(clip_mic_generation().load(), g0 + 2);
  auto lines = log.matching("[WASAPI] clip mic");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "[WASAPI] clip mic → USB Mic");
  EXPECT_EQ(lines[1].message, "[WASAPI] clip mic → Windows default");
  EXPECT_EQ(lines[0].level, core::log::Level::Info);
}
