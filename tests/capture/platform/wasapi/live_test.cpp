// The live audio stream end to end: a simulated desktop whose processes play tones, the real
// stream thread, a real UDP socket on the loopback interface, and an independent receiver that
// unprotects with libsrtp2, decodes with libopus and listens for the tones, and that got a packet
// for every 20 ms the audio device delivered.

#include <gtest/gtest.h>

#include <thread>

#include "capture/platform/wasapi/fixture.h"
#include "capture/platform/wasapi_audio.h"
#include "core/base64.h"
#include "os/audio/engine.h"
#include "opus_rtp_receiver.h"
#include "os/sim/world.h"
#include "support/log_capture.h"
#include "support/srtp_keys.h"
#include "support/start_outcome.h"
#include "support/tone_detect.h"
#include "support/wait.h"

using namespace vedur;
using namespace vedur::capture::platform;
using namespace std::chrono_literals;
namespace sim = vedur::os::sim;

namespace {

// Starts a stream and waits for the start's outcome.
Status start_stream(AudioStreamArgs args) {
  return test::start_outcome([&](StartAnswer answer) { start_native_audio(std::move(args), std::move(answer)); });
}

constexpr uint32_t kSelf = 6200, kBrowser = 6240, kRenderer = 6260;
constexpr uint32_t kClient = 9000, kClientHelper = 9001, kGame = 9100, kMusic = 7000;
constexpr uint64_t kClientWindow = 0x10010, kGameWindow = 0x10020, kMusicWindow = 0x10030;
// (the World may give a process or window started later other ids)
// What each process plays.
constexpr double kBrowserHz = 1500, kRendererHz = 1700, kClientHz = 500, kHelperHz = 700,
                 kGameHz = 900, kMusicHz = 1100;

sim::Process proc(uint32_t pid, uint32_t parent, const char16_t* image, double hz) {
  sim::Process p;
  p.pid = pid;
  p.parent_pid = parent;
  p.image_path = image;
  if (hz > 0) p.audio = sim::AudioTone{hz, 0.2};
  return p;
}

sim::Window window(uint64_t handle, uint32_t pid, const char16_t* title) {
  sim::Window w;
  w.handle = handle;
  w.pid = pid;
  w.tid = pid + 1;
  w.class_name = u"AppWindow";
  w.title = title;
  w.rect = {0, 0, 1280, 720};
  return w;
}

class LiveAudio : public test::WasapiFixture {
 protected:
  void SetUp() override {
    WasapiFixture::SetUp();
    // Real time (the machine clock, for waits, pictures and planned delays alike): the stream
    // paces itself by the audio device, the receiver listens live.
    os::kernel::set_clock(nullptr);
    sim::Desktop d;
    d.self_pid = kSelf;
    d.webview_browser_pid = kBrowser;
    d.processes = {
        proc(kSelf, 1, u"C:\\Program Files\\Vedur\\Vedur.exe", 0),
        proc(kBrowser, kSelf, u"C:\\WebView\\msedgewebview2.exe", kBrowserHz),
        proc(kRenderer, kBrowser, u"C:\\WebView\\msedgewebview2.exe", kRendererHz),
        proc(kClient, 1, u"C:\\Riot Games\\LeagueClientUx.exe", kClientHz),
        proc(kClientHelper, kClient, u"C:\\Riot Games\\LeagueClientUxRender.exe", kHelperHz),
        proc(kMusic, 1, u"C:\\Music\\player.exe", kMusicHz),
    };
    d.windows = {window(kClientWindow, kClient, u"League Client"),
                 window(kMusicWindow, kMusic, u"Music")};
    sim::World::global().load(d);
    webview2_browser_pid().store(kBrowser);
    pending_audio_target().set(std::nullopt);
  }
  void TearDown() override {
    stop_native_audio_session();
    settle();
    sim::World::global().load(sim::Desktop{});
    WasapiFixture::TearDown();
  }

  static AudioStreamArgs args(std::string target, uint16_t port, bool v6 = false,
                              std::optional<std::string> key = std::nullopt) {
    return {.target_id = std::move(target),
            .ip = v6 ? "[::1]" : "127.0.0.1",
            .port = port,
            .ssrc = 0x5A5A0001,
            .payload_type = 111,
            .srtp_key = std::move(key)};
  }

  // Waits for the stream to end by itself and answers its error text.
  static std::optional<std::string> wait_for_error() {
    std::optional<std::string> e;
    (void)test::eventually([&] { return (e = get_native_audio_error()).has_value(); });
    return e;
  }

  // Waits until `n` packets came; their count.
  static size_t packets_at_least(vedur_peers::OpusRtpReceiver& rx, size_t n) {
    return rx.wait_for_packets(n, test::kPatience);
  }

  // Where `length` packets in a row, from packet `from` on, carry audio without a break: the
  // stream sends a packet after a pause longer than a quarter second (a loaded machine can hold
  // its thread that long) with the marker bit and a timestamp that skips the pause. Waits for
  // more packets until such a stretch came; none when it never did.
  static std::optional<size_t> unbroken(vedur_peers::OpusRtpReceiver& rx, size_t from, size_t length) {
    std::optional<size_t> found;
    (void)test::eventually([&] {
      const auto p = rx.packets();
      size_t start = from;
      for (size_t i = from; i < p.size(); ++i) {
        if (p[i].packet.marker) start = i;
        if (i + 1 - start >= length) {
          found = start;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // The tones of `length` unbroken packets from packet `from` on.
  static std::vector<double> heard_from(vedur_peers::OpusRtpReceiver& rx, size_t from, size_t length,
                                        std::initializer_list<double> candidates) {
    const auto at = unbroken(rx, from, length);
    if (!at) {
      ADD_FAILURE() << "no " << length << " packets without a break from packet " << from;
      return {};
    }
    return heard(rx, *at, *at + length, candidates);
  }

  // Which of the frequencies the received audio of packets [first, last) holds.
  static std::vector<double> heard(const vedur_peers::OpusRtpReceiver& rx, size_t first,
                                   size_t last, std::initializer_list<double> candidates) {
    auto pcm = rx.pcm(first, last);
    auto left = test::channel_of(pcm, 2, 0);
    std::vector<double> out;
    for (double hz : candidates) {
      double a = test::tone_amplitude(left, 48000, hz);
      EXPECT_TRUE(a > 0.12 || a < 0.03) << hz << " Hz heard at an unclear level " << a;
      if (a > 0.12) out.push_back(hz);
    }
    return out;
  }
};

const std::initializer_list<double> kAll = {kBrowserHz, kRendererHz, kClientHz,
                                            kHelperHz,  kGameHz,     kMusicHz};

}  // namespace

// Every 20 ms of what the audio device delivered goes out as one packet and reaches the
// receiver: once the stream has stopped, the frames its capture client released, in whole Opus
// frames, are the packets that arrived, less what the receiver's socket dropped and the sequence
// numbers that never came. A frame the stream leaves out shows nowhere else: the packets' sequence
// numbers and timestamps stay in a row without it.
TEST_F(LiveAudio, EveryFrameOfWhatTheDeviceDeliveredArrives) {
  vedur_peers::OpusRtpReceiver rx(false, std::nullopt);
  const uint64_t captured_before = os::audio::Engine::global().frames_captured();
  ASSERT_TRUE(start_stream(args("monitor:65537", rx.port())));
  ASSERT_GE(packets_at_least(rx, 25), 25u) << get_native_audio_error().value_or("");
  auto stream = take_native_audio_session();
  ASSERT_TRUE(stream && stream->thread);
  core::request_stop(stream->stop);
  ASSERT_TRUE(stream->thread->join());
  const uint64_t opus_frames = (os::audio::Engine::global().frames_captured() - captured_before) / 960;
  ASSERT_TRUE(test::eventually([&] { return rx.drained(); }));
  const auto packets = rx.packets();
  uint64_t missing = 0;
  for (size_t i = 1; i < packets.size(); ++i) {
    missing += static_cast<uint16_t>(packets[i].packet.sequence - packets[i - 1].packet.sequence - 1);
  }
  const uint64_t lost = rx.socket_drops() + missing;
  EXPECT_LE(packets.size(), opus_frames) << "more packets than frames of audio";
  EXPECT_GE(packets.size() + lost, opus_frames)
      << packets.size() << " packets arrived of " << opus_frames << " frames of audio, " << lost << " lost on the way";
  EXPECT_EQ(get_native_audio_error(), std::nullopt);
}

TEST_F(LiveAudio, WindowTargetStreamsItsProcessTreeUnderSrtp) {
  vedur_peers::OpusRtpReceiver rx(false, test::master_key());
  test::LogCapture log;
  ASSERT_TRUE(start_stream(args("hwnd:" + std::to_string(kClientWindow), rx.port(), false,
                                      core::base64_encode(test::master_key()))));
  ASSERT_GE(packets_at_least(rx, 40), 40u);
  // The client and its helper process, nobody else.
  EXPECT_EQ(heard_from(rx, 10, 30, kAll), (std::vector<double>{kClientHz, kHelperHz}));
  stop_native_audio_session();

  auto packets = rx.packets();
  EXPECT_EQ(rx.srtp_failures(), 0u) << "every datagram unprotects with libsrtp2";
  EXPECT_EQ(rx.decode_failures(), 0u);
  for (size_t i = 1; i < 40; ++i) {
    const auto& p = packets[i].packet;
    EXPECT_EQ(p.ssrc, 0x5A5A0001u);
    EXPECT_EQ(p.payload_type, 111);
    EXPECT_EQ(static_cast<uint16_t>(p.sequence - packets[i - 1].packet.sequence), 1);
    // 20 ms of audio each; after a pause the timestamp skips it, and the marker says so.
    if (p.marker) {
      EXPECT_GT(p.timestamp - packets[i - 1].packet.timestamp, 960u) << i;
    } else {
      EXPECT_EQ(p.timestamp - packets[i - 1].packet.timestamp, 960u) << i;
    }
  }
  ASSERT_FALSE(rx.reports().empty()) << "the first frame brings a sender report";
  EXPECT_EQ(rx.reports()[0].ssrc, 0x5A5A0001u);
  EXPECT_EQ(log.matching("[AudioRtp] SRTP enabled (AES_CM_128_HMAC_SHA1_80)").size(), 1u);
  EXPECT_EQ(log.matching("[WASAPI] Initial companions for hwnd:65552: upgrade=[\"League of "
                         "Legends.exe\"] downgrade=[]")
                .size(),
            1u);
  settle();
  EXPECT_EQ(get_native_audio_error(), std::nullopt) << "a stream stopped on request is quiet";
}

TEST_F(LiveAudio, MonitorTargetHearsEverythingButTheWebViewOverIpv6) {
  // The address with its brackets or without.
  for (const char* ip : {"[::1]", "::1"}) {
    SCOPED_TRACE(ip);
    vedur_peers::OpusRtpReceiver rx(true, std::nullopt);
    AudioStreamArgs a = args("monitor:65537", rx.port(), true);
    a.ip = ip;
    ASSERT_TRUE(start_stream(std::move(a)));
    ASSERT_GE(packets_at_least(rx, 40), 40u) << get_native_audio_error().value_or("");
    EXPECT_EQ(heard_from(rx, 10, 30, kAll), (std::vector<double>{kClientHz, kHelperHz, kMusicHz}));
    stop_native_audio_session();
    settle();
  }
}

TEST_F(LiveAudio, EmptyBuffersFromTheClientEndNothing) {
  // GetBuffer answering "buffer empty" (no frames, no data) now and then: the stream stops
  // draining for that pass, releases nothing, and goes on without an error.
  os::sim::FaultPlan::global().add(
      {.call = "IAudioCaptureClient::GetBuffer", .kind = os::sim::FaultKind::Empty, .times = 5});
  vedur_peers::OpusRtpReceiver rx(false, std::nullopt);
  ASSERT_TRUE(start_stream(args("monitor:65537", rx.port(), false)));
  ASSERT_GE(packets_at_least(rx, 30), 30u);
  EXPECT_EQ(get_native_audio_error(), std::nullopt);
  stop_native_audio_session();
  EXPECT_EQ(rx.decode_failures(), 0u);
  settle();
  EXPECT_EQ(get_native_audio_error(), std::nullopt);
}

TEST_F(LiveAudio, FollowsTheShareToAnotherWindowWithoutRestartingRtp) {
  vedur_peers::OpusRtpReceiver rx(false, std::nullopt);
  test::LogCapture log;
  ASSERT_TRUE(start_stream(args("hwnd:" + std::to_string(kClientWindow), rx.port())));
  ASSERT_GE(packets_at_least(rx, 20), 20u);
  pending_audio_target().set("hwnd:" + std::to_string(kClientWindow));  // the same: ignored
  ASSERT_TRUE(test::eventually([] { return !pending_audio_target().get(); })) << "the stream took it";
  EXPECT_EQ(heard_from(rx, 5, 15, kAll), (std::vector<double>{kClientHz, kHelperHz}));
  pending_audio_target().set("hwnd:" + std::to_string(kMusicWindow));
  ASSERT_TRUE(test::eventually([&] { return !log.matching("[WASAPI] Swapped to hwnd:65584").empty(); }));
  const size_t swapped = rx.packet_count();
  EXPECT_EQ(heard_from(rx, swapped + 10, 30, kAll), (std::vector<double>{kMusicHz}));
  stop_native_audio_session();

  EXPECT_EQ(log.matching("[WASAPI] User switch, moving audio to").size(), 1u);
  EXPECT_EQ(log.matching("[WASAPI] Swapped to hwnd:65584: upgrade=[] downgrade=[]").size(), 1u);
  auto packets = rx.packets();
  for (size_t i = 1; i < packets.size(); ++i)
    EXPECT_EQ(static_cast<uint16_t>(packets[i].packet.sequence - packets[i - 1].packet.sequence), 1)
        << "one sequence across the switch";
}

TEST_F(LiveAudio, MovesToTheUpgradeCompanionAndFallsBackWhenItCloses) {
  vedur_peers::OpusRtpReceiver rx(false, std::nullopt);
  test::LogCapture log;
  ASSERT_TRUE(start_stream(args("hwnd:" + std::to_string(kClientWindow), rx.port())));
  ASSERT_GE(packets_at_least(rx, 10), 10u);
  // The game proper starts: within about 2 s the audio moves to it.
  const uint32_t game = sim::World::global().start_process(
      proc(kGame, 1, u"C:\\Riot Games\\League of Legends.exe", kGameHz));
  const uint64_t game_window = sim::World::global().add_window(window(kGameWindow, game, u"League of Legends"));
  const std::string game_target = "hwnd:" + std::to_string(game_window);
  ASSERT_TRUE(test::eventually([&] { return !log.matching("Swapped to " + game_target).empty(); }));
  ASSERT_EQ(log.matching("[WASAPI] Upgrade companion found, switching audio to " + game_target).size(), 1u);
  const size_t moved = rx.packet_count();
  EXPECT_EQ(heard_from(rx, moved + 10, 30, kAll), (std::vector<double>{kGameHz}));

  // The game ends: its window is gone, so the stream falls back to the client.
  ASSERT_TRUE(sim::World::global().end_process(game));
  ASSERT_TRUE(test::eventually([&] { return !log.matching("Source gone, falling back").empty(); }));
  ASSERT_EQ(log.matching("[WASAPI] Current target " + game_target + " is dead — reporting source-lost").size(), 1u);
  ASSERT_EQ(log.matching("[WASAPI] Source gone, falling back to hwnd:65552").size(), 1u);
  const size_t back = rx.packet_count();
  EXPECT_EQ(heard_from(rx, back + 10, 30, kAll), (std::vector<double>{kClientHz, kHelperHz}));
  stop_native_audio_session();
  settle();
  EXPECT_EQ(get_native_audio_error(), std::nullopt);
}

TEST_F(LiveAudio, EveryUnaskedEndLeavesItsErrorText) {
  struct Row {
    const char* name;
    std::string target;
    std::string ip;
    std::optional<std::string> key;
    std::optional<sim::Fault> fault;
    std::function<void()> act;  // done once the stream runs
    std::string expected;       // the whole text, or its start when it ends with "*"
  };
  const std::string client = "hwnd:" + std::to_string(kClientWindow);
  const Row rows[] = {
      {"an address with a port of its own", client, "127.0.0.1:5004", {}, {}, {}, "Bad dest addr: *"},
      {"not an IPv6 address", client, "::1::2", {}, {}, {}, "Bad dest addr: *"},
      {"not an address", client, "localhost", {}, {}, {}, "Bad dest addr: *"},
      {"empty SRTP key", client, "127.0.0.1", "", {}, {}, "Audio RTP sender: SRTP key: *"},
      {"nothing after hwnd:", "hwnd:", "127.0.0.1", {}, {}, {}, "cannot read a number from an empty text"},
      {"negative handle", "hwnd:-5", "127.0.0.1", {}, {}, {}, "invalid digit in the number"},
      {"handle above 64 bits", "hwnd:18446744073709551616", "127.0.0.1", {}, {}, {},
       "number too large for a 64-bit handle"},
      {"every activation fails", client, "127.0.0.1", {},
       sim::Fault{.call = "ActivateAudioInterfaceAsync", .code = 0x80004005}, {},
       "process loopback activation failed: ActivateAudioInterfaceAsync: Unspecified error (0x80004005)"},
      {"the client will not start", "monitor:1", "127.0.0.1", {},
       sim::Fault{.call = "IAudioClient::Start", .code = 0x8A561004}, {},
       "IAudioClient::Start: The audio endpoint device has been unplugged, or reconfigured. (0x8A561004)"},
      // Last: it closes the client's window for good.
      {"the shared window closes", client, "127.0.0.1", {}, {},
       [] { (void)sim::World::global().close_window(kClientWindow); },
       "source lost: the window hwnd:65552 closed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sim::FaultPlan::global().reset();
    if (row.fault) sim::FaultPlan::global().add(*row.fault);
    vedur_peers::OpusRtpReceiver rx(false, std::nullopt);
    ASSERT_TRUE(start_stream({.target_id = row.target,
                                    .ip = row.ip,
                                    .port = rx.port(),
                                    .ssrc = 1,
                                    .payload_type = 111,
                                    .srtp_key = row.key}));
    if (row.act) {
      ASSERT_GE(packets_at_least(rx, 1), 1u) << "the stream runs";
      row.act();
    }
    auto error = wait_for_error();
    ASSERT_TRUE(error);
    if (row.expected.ends_with("*")) {
      EXPECT_TRUE(error->starts_with(row.expected.substr(0, row.expected.size() - 1))) << *error;
    } else {
      EXPECT_EQ(*error, row.expected);
    }
    stop_native_audio_session();
    sim::FaultPlan::global().clear();
    settle();
  }
}

TEST_F(LiveAudio, IncludeFailureFallsBackToEverythingButTheWebView) {
  vedur_peers::OpusRtpReceiver rx(false, std::nullopt);
  test::LogCapture log;
  sim::FaultPlan::global().add({.call = "ActivateAudioInterfaceAsync", .code = 0x80070005, .nth = 1});
  ASSERT_TRUE(start_stream(args("hwnd:" + std::to_string(kClientWindow), rx.port())));
  ASSERT_GE(packets_at_least(rx, 40), 40u);
  EXPECT_EQ(heard_from(rx, 10, 30, kAll), (std::vector<double>{kClientHz, kHelperHz, kMusicHz}));
  stop_native_audio_session();
  auto warn = log.matching("[WASAPI] Process loopback activation failed (");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].message,
            "[WASAPI] Process loopback activation failed (process loopback activation failed: "
            "ActivateAudioInterfaceAsync: Access is denied. (0x80070005)), falling back to "
            "exclude-self loopback");
}

TEST_F(LiveAudio, ASecondStartReplacesTheFirstAndClearsTheOldError) {
  ASSERT_TRUE(start_stream(args("hwnd:", 9)));
  ASSERT_TRUE(wait_for_error());
  vedur_peers::OpusRtpReceiver rx(false, std::nullopt);
  ASSERT_TRUE(start_stream(args("monitor:1", 9)));
  ASSERT_TRUE(start_stream(args("monitor:1", rx.port())));
  EXPECT_EQ(get_native_audio_error(), std::nullopt);
  ASSERT_GE(packets_at_least(rx, 10), 10u);
  stop_native_audio_session();
  stop_native_audio_session();  // nothing running: nothing happens
  settle();
  EXPECT_EQ(get_native_audio_error(), std::nullopt);
}

TEST_F(LiveAudio, AReplacedStreamThatFailsLateLeavesNoErrorForItsSuccessor) {
  // The first stream hangs in its set-up, is replaced, and only then fails.
  sim::FaultPlan::global().reset();
  sim::FaultPlan::global().add({.call = "CoInitializeEx", .kind = sim::FaultKind::Hang, .nth = 1});
  AudioStreamArgs first = args("monitor:1", 9);
  first.ip = "localhost";
  ASSERT_TRUE(start_stream(first));
  ASSERT_TRUE(test::eventually([] { return sim::FaultPlan::global().calls("CoInitializeEx") != 0; }));
  ASSERT_EQ(sim::FaultPlan::global().calls("CoInitializeEx"), 1u);
  vedur_peers::OpusRtpReceiver rx(false, std::nullopt);
  ASSERT_TRUE(start_stream(args("monitor:1", rx.port())));
  ASSERT_GE(packets_at_least(rx, 5), 5u);
  test::LogCapture log;
  sim::FaultPlan::global().clear();  // the first stream goes on, and fails on its address
  ASSERT_TRUE(test::eventually([&] { return !log.matching("[WASAPI] Share audio stopped: ").empty(); }));
  ASSERT_EQ(log.matching("[WASAPI] Share audio stopped: ").size(), 1u) << "the first stream failed";
  // Its thread notes its error after that line and gives its seat back as it ends: only then is
  // what it did about the error done.
  ASSERT_TRUE(test::eventually([] { return audio_sessions().seats_taken() == 1; }));
  EXPECT_EQ(get_native_audio_error(), std::nullopt) << "the running stream has no error";
  stop_native_audio_session();
}

TEST_F(LiveAudio, AnUnexpectedFailureInsideTheThreadBecomesItsError) {
  struct Throwing final : os::audio::ProcessAudioSource {
    std::vector<os::audio::ProcessSound> processes() const override {
      throw std::runtime_error("process table unreadable");
    }
  };
  os::audio::Engine::global().set_source(std::make_shared<Throwing>());
  test::LogCapture log;
  ASSERT_TRUE(start_stream(args("monitor:1", 9)));
  auto error = wait_for_error();
  os::audio::Engine::global().set_source(nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "Audio thread panicked: process table unreadable");
  auto lines = log.matching("[WASAPI] Audio thread PANICKED: process table unreadable");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "app_lib::capture::commands");
  EXPECT_EQ(lines[0].level, core::log::Level::Error);
}

TEST_F(LiveAudio, ShutdownOfAllThreadsStopsTheLiveStream) {
  vedur_peers::OpusRtpReceiver rx(false, std::nullopt);
  ASSERT_TRUE(start_stream(args("monitor:65537", rx.port())));
  ASSERT_GE(packets_at_least(rx, 5), 5u);
  // What every exit path does: raise every stop flag and wait (bounded) for the threads.
  EXPECT_EQ(core::shutdown_threads(test::kPatience), 0u) << "the audio thread ended before the bound";
  settle();
  EXPECT_EQ(get_native_audio_error(), std::nullopt) << "a stream stopped on request is quiet";
}
