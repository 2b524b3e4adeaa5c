// The capture commands as the page calls them, through the dispatcher. The share's thread runs
// a stand-in body here that records what it was started with and waits for its stop flag, so
// the commands' own work (slots, stop paths, normalisation, refusals) is what is checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "capture/encode/encoder.h"
#include "capture/platform/wasapi_audio.h"
#include "capture/session/commands.h"
#include "capture/session/slots.h"
#include "core/base64.h"
#include "os/shell/paths.h"
#include "shell/commands.h"
#include "shell/dispatch.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/srtp_keys.h"
#include "support/wait.h"

using namespace vedur;
using namespace vedur::capture::session;
using namespace std::chrono_literals;
using nlohmann::json;
using os::shell::Answer;

namespace {

// The shares the stand-in body has seen, and which of them are still running.
struct Shares {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<ShareStart> started;
  std::vector<core::StopFlag> stops;
  size_t finished = 0;
  // The most shares whose body ran at once.
  size_t most_alive = 0;

  // How long a share still runs after its stop flag rose (its teardown); with a gate, until the
  // test opens it.
  core::Duration teardown = 0ms;
  std::shared_ptr<test::Gate> teardown_gate;

  void run(ShareStart start) {
    core::StopFlag stop = start.stop;
    {
      std::lock_guard lock(mutex);
      stops.push_back(stop);
      started.push_back(std::move(start));
      most_alive = std::max(most_alive, started.size() - finished);
    }
    cv.notify_all();
    while (!core::stop_requested(stop)) std::this_thread::sleep_for(1ms);
    std::shared_ptr<test::Gate> gate;
    {
      std::lock_guard lock(mutex);
      gate = teardown_gate;
    }
    if (gate) gate->enter();
    std::this_thread::sleep_for(teardown);
    {
      std::lock_guard lock(mutex);
      ++finished;
    }
    cv.notify_all();
  }

  bool wait_started(size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, test::kPatience, [&] { return started.size() >= n; });
  }
  bool wait_finished(size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, test::kPatience, [&] { return finished >= n; });
  }
  ShareStart last() {
    std::lock_guard lock(mutex);
    return started.back();
  }
  core::StopFlag stop_of(size_t i) {
    std::lock_guard lock(mutex);
    return stops.at(i);
  }
  size_t finished_now() {
    std::lock_guard lock(mutex);
    return finished;
  }
};

Shares* g_shares = nullptr;

Result<command::Reply> start_with_stand_in(command::Call& call) {
  return start_native_capture_with(call, [](ShareStart s) { g_shares->run(std::move(s)); });
}

std::shared_ptr<os::shell::AppCore> make_app() {
  auto core = std::make_shared<os::shell::AppCore>();
  core->self = core;
  core->paths = std::make_unique<os::shell::Paths>("com.vedur.test");
  return core;
}

// A call on its way: its answer, once one came.
struct PendingCall {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Answer> answer;

  bool answered() {
    std::lock_guard lock(mutex);
    return answer.has_value();
  }
  Answer wait() {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, test::kPatience, [&] { return answer.has_value(); }));
    return answer.value_or(Answer{Answer::Kind::Reject, "\"no answer\"", {}});
  }
};

// Sends a call; a call the command answers at once is answered when this returns.
std::shared_ptr<PendingCall> send_call(const std::string& name, json args,
                                       const std::shared_ptr<os::shell::AppCore>& app = make_app()) {
  auto out = std::make_shared<PendingCall>();
  os::shell::CommandRequest r;
  r.name = name;
  r.payload = std::move(args);
  r.app = os::shell::AppHandle(app);
  r.responder = os::shell::Responder(name, [out](Answer a) {
    {
      std::lock_guard lock(out->mutex);
      out->answer = std::move(a);
    }
    out->cv.notify_all();
  });
  if (name == "start_native_capture") {
    // The table's own row, with the stand-in body in place of the share's thread body.
    const shell::CommandSpec* row = shell::find_command(name);
    EXPECT_NE(row, nullptr);
    const shell::CommandSpec spec{row->name, row->params, row->exec, start_with_stand_in};
    shell::run_command(spec, std::move(r));
  } else {
    EXPECT_TRUE(shell::dispatch_command(std::move(r)));
  }
  return out;
}

Answer call(const std::string& name, json args,
            const std::shared_ptr<os::shell::AppCore>& app = make_app()) {
  return send_call(name, std::move(args), app)->wait();
}

std::string rejection(const Answer& a) {
  EXPECT_EQ(a.kind, Answer::Kind::Reject) << a.json;
  return json::parse(a.json).get<std::string>();
}

json value(const Answer& a) {
  EXPECT_EQ(a.kind, Answer::Kind::Json) << a.json;
  return json::parse(a.json);
}

json start_args(json overrides = json::object()) {
  json args = {{"targetId", "hwnd:42"}, {"ip", "127.0.0.1"}, {"port", 5004},
               {"ssrc", 1000},          {"payloadType", 96},  {"bitrateBps", 4'000'000},
               {"maxWidth", 1920},      {"maxHeight", 1080},  {"fps", 60},
               {"codec", "h264"},       {"h264Baseline", false}, {"svc", false}};
  args.update(overrides);
  return args;
}

class CaptureCommands : public ::testing::Test {
 protected:
  Shares shares;
  void SetUp() override { g_shares = &shares; }
  void TearDown() override {
    stop_capture_task();
    // Shares stopped without a join (a replaced or refused start) still end on their own;
    // they use the fixture until then.
    size_t started = 0;
    {
      std::lock_guard lock(shares.mutex);
      started = shares.started.size();
    }
    EXPECT_TRUE(shares.wait_finished(started));
    g_shares = nullptr;
    recording_armed = false;
    turn_preview_off();
  }

  // Starts shares until every seat is taken; the ones stopped from then on end only once
  // `gate` opens.
  bool take_every_seat(const std::shared_ptr<test::Gate>& gate) {
    shares.teardown_gate = gate;
    for (size_t i = 0; i < kShareSeats; ++i) {
      if (value(call("start_native_capture", start_args())) != nullptr || !shares.wait_started(i + 1)) return false;
    }
    return true;
  }
};

}  // namespace

TEST(ShareSlots, OnlyTheNewestShareWritesItsReports) {
  const uint64_t first = advance_share_generation();
  clear_share_reports();
  EXPECT_TRUE(set_capture_error(first, "first failed"));
  EXPECT_TRUE(set_stop_reason(first, "source lost"));

  const uint64_t second = advance_share_generation();
  EXPECT_EQ(second, first + 1);
  clear_share_reports();
  EXPECT_FALSE(set_capture_error(first, "late failure of the first share"));
  EXPECT_FALSE(set_stop_reason(first, "network thread panicked"));
  EXPECT_EQ(capture_error(), std::nullopt);
  EXPECT_EQ(stop_reason(), std::nullopt);
  EXPECT_TRUE(set_capture_error(second, "second failed"));
  EXPECT_EQ(capture_error(), "second failed");

  // A start whose thread could not be made gives its generation back: the running share is
  // still the newest.
  const uint64_t failed = advance_share_generation();
  withdraw_share_generation(failed);
  EXPECT_TRUE(is_current_share(second));
  // Unless another start took a newer one meanwhile.
  const uint64_t a = advance_share_generation();
  const uint64_t b = advance_share_generation();
  withdraw_share_generation(a);
  EXPECT_EQ(current_share_generation(), b);
}

TEST(RecordingSteps, EveryArmingIsANewFile) {
  recording_armed = false;
  // Nothing armed: nothing to open; an open file is closed.
  EXPECT_FALSE(next_recording_step(false, 0).open);
  EXPECT_TRUE(next_recording_step(true, 0).close);

  const uint64_t first = arm_recording("/tmp/a.ivf");
  RecordingStep step = next_recording_step(false, 0);
  ASSERT_TRUE(step.open);
  EXPECT_FALSE(step.close);
  EXPECT_EQ(step.open->path, "/tmp/a.ivf");
  EXPECT_EQ(step.open->epoch, first);
  step = next_recording_step(true, first);
  EXPECT_FALSE(step.close);
  EXPECT_FALSE(step.open) << "the open file keeps recording";

  // Stopped and armed again between two frames: the flag reads raised as before, but the old
  // file is closed and the new one opened.
  recording_armed = false;
  const uint64_t second = arm_recording("/tmp/b.ivf");
  step = next_recording_step(true, first);
  EXPECT_TRUE(step.close);
  ASSERT_TRUE(step.open);
  EXPECT_EQ(step.open->path, "/tmp/b.ivf");
  EXPECT_EQ(step.open->epoch, second);

  recording_armed = false;
  step = next_recording_step(true, second);
  EXPECT_TRUE(step.close);
  EXPECT_FALSE(step.open);
  EXPECT_EQ(recording_target()->path, "/tmp/b.ivf") << "a stop keeps the path";
}

TEST(RecordingSteps, ARecordingNeverTruncatesAFileThatHoldsData) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("vedur-rec-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "vedur-5.ivf").string();
  EXPECT_EQ(recording_file_for(path), path) << "no file yet";
  std::ofstream(path).close();
  EXPECT_EQ(recording_file_for(path), path) << "an empty file may be written";
  std::ofstream(path) << "DKIF";
  test::LogCapture log;
  EXPECT_EQ(recording_file_for(path), (dir / "vedur-5-1.ivf").string());
  EXPECT_EQ(log.matching("already holds data").size(), 1u);
  std::ofstream(dir / "vedur-5-1.ivf") << "DKIF";
  EXPECT_EQ(recording_file_for(path), (dir / "vedur-5-2.ivf").string());
  std::filesystem::remove_all(dir);
}

TEST_F(CaptureCommands, StartNormalisesAndClearsTheSharesSlots) {
  struct Case {
    json args;
    vedur::capture::wire::VideoCodec codec;
    uint32_t fps;
    bool baseline;
    bool rungs;
  };
  using vedur::capture::wire::VideoCodec;
  const json rungs = {{"ssrcLo", 2000}, {"ssrcMid", 3000}, {"rtxSsrcLo", 2001},
                      {"rtxSsrcMid", 3001}, {"h264Baseline", true}};
  auto with = [&](json extra) {
    json a = rungs;
    a.update(extra);
    return a;
  };
  const Case cases[] = {
      {with({{"codec", "av1"}, {"fps", 30}}), VideoCodec::Av1, 30, false, false},
      {with({{"codec", "AV1"}, {"fps", 24}}), VideoCodec::H264, 60, true, true},
      {with({{"codec", ""}, {"fps", 0}}), VideoCodec::H264, 60, true, true},
      {with({{"codec", "h264"}, {"fps", 120}}), VideoCodec::H264, 60, true, true},
      {with({{"codec", "av1 "}, {"fps", 60}}), VideoCodec::H264, 60, true, true},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // What a start clears: the error, the stop reason, the passed-over list and the pending
    // switch; not the live audio stream's pending target.
    set_capture_error(current_share_generation(), "old error");
    set_stop_reason(current_share_generation(), "old reason");
    vedur::capture::encode::record_passed_over_backend(vedur::capture::encode::BackendKind::Nvenc,
                                                       "old");
    set_pending_target_switch("hwnd:1");
    vedur::capture::platform::pending_audio_target().set("hwnd:1");
    share_h264_baseline = !c.baseline;
    const uint64_t before = current_share_generation();

    EXPECT_EQ(value(call("start_native_capture", start_args(c.args))), nullptr);
    ASSERT_TRUE(shares.wait_started(++n));
    const ShareStart s = shares.last();
    EXPECT_EQ(s.generation, before + 1);
    EXPECT_EQ(s.codec, c.codec);
    EXPECT_EQ(s.fps, c.fps);
    EXPECT_EQ(s.h264_baseline, c.baseline);
    EXPECT_EQ(share_h264_baseline.load(), c.baseline);
    EXPECT_EQ(s.ssrc_lo, c.rungs ? std::optional<uint32_t>(2000) : std::nullopt);
    EXPECT_EQ(s.ssrc_mid, c.rungs ? std::optional<uint32_t>(3000) : std::nullopt);
    EXPECT_EQ(s.rtx_ssrc_lo, 2001u);
    EXPECT_EQ(s.rtx_ssrc_mid, 3001u);
    EXPECT_EQ(s.target_id, "hwnd:42");
    EXPECT_EQ(s.port, 5004);
    EXPECT_EQ(s.bitrate_bps, 4'000'000u);
    EXPECT_TRUE(s.app.valid());
    EXPECT_EQ(capture_error(), std::nullopt);
    EXPECT_EQ(stop_reason(), std::nullopt);
    EXPECT_TRUE(vedur::capture::encode::backends_passed_over().empty());
    EXPECT_EQ(take_pending_target_switch(), std::nullopt);
    EXPECT_EQ(vedur::capture::platform::pending_audio_target().get(), "hwnd:1");
  }
}

TEST_F(CaptureCommands, ANewStartStopsTheRunningShareWithoutWaitingForIt) {
  // The old share's teardown lasts until the test lets it end: a start that waited for it
  // would never answer.
  const auto gate = std::make_shared<test::Gate>();
  test::OpenOnExit release(*gate);
  shares.teardown_gate = gate;
  ASSERT_EQ(value(call("start_native_capture", start_args())), nullptr);
  ASSERT_TRUE(shares.wait_started(1));
  ASSERT_EQ(value(call("start_native_capture", start_args({{"ssrc", 1001}}))), nullptr);
  ASSERT_TRUE(shares.wait_started(2));
  EXPECT_TRUE(core::stop_requested(shares.stop_of(0)));
  EXPECT_FALSE(core::stop_requested(shares.stop_of(1)));
  EXPECT_EQ(shares.finished_now(), 0u) << "the old share's teardown runs on without the caller";
  gate->open();
  EXPECT_TRUE(shares.wait_finished(1));
  EXPECT_EQ(shares.last().ssrc, 1001u);
}

TEST_F(CaptureCommands, ArgumentsNoShareCouldRunWithAreRefusedAndTouchNothing) {
  ASSERT_EQ(value(call("start_native_capture", start_args())), nullptr);
  ASSERT_TRUE(shares.wait_started(1));
  const uint64_t running = current_share_generation();
  set_capture_error(running, "kept");
  const std::string key = core::base64_encode(test::master_key(9));
  struct Case {
    json args;
    std::string refusal;
  };
  const Case cases[] = {
      {{{"srtpSendKey", key}, {"rtxSsrc", 5}, {"rtxPt", 97}}, "SRTP needs both keys"},
      {{{"srtpRecvKey", key}, {"rtxSsrc", 5}, {"rtxPt", 97}}, "SRTP needs both keys"},
      {{{"payloadType", 128}}, "payloadType 128 is above 127"},
      {{{"rtxSsrc", 5}, {"rtxPt", 255}}, "rtxPt 255 is above 127"},
      {{{"port", 0}}, "port 0 is not a destination port"},
      {{{"ip", "0.0.0.0"}}, "destination 0.0.0.0 is unspecified"},
      {{{"ip", "255.255.255.255"}}, "destination 255.255.255.255 is a broadcast address"},
      {{{"ip", "[ff0e::1]"}}, "destination [ff0e::1] is a multicast address"},
      {{{"ip", "230.1.1.1"}}, "destination 230.1.1.1 is a multicast address"},
  };
  test::LogCapture log;
  for (const auto& c : cases) {
    EXPECT_EQ(rejection(call("start_native_capture", start_args(c.args))), c.refusal);
  }
  EXPECT_EQ(current_share_generation(), running);
  EXPECT_FALSE(core::stop_requested(shares.stop_of(0))) << "the running share runs on";
  EXPECT_EQ(capture_error(), "kept");
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.message.find(key), std::string::npos) << "a key was logged: " << line.message;
  }
}

TEST_F(CaptureCommands, AThreadThatCannotStartLeavesTheGenerationAlone) {
  ASSERT_EQ(value(call("start_native_capture", start_args())), nullptr);
  ASSERT_TRUE(shares.wait_started(1));
  const uint64_t running = current_share_generation();
  core::set_thread_start_fault([](std::string_view n) { return n == "wgc-capture" ? EAGAIN : 0; });
  const std::string refused = rejection(call("start_native_capture", start_args()));
  core::set_thread_start_fault(nullptr);
  EXPECT_EQ(refused, "Failed to spawn capture thread: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(current_share_generation(), running);
  EXPECT_TRUE(core::stop_requested(shares.stop_of(0))) << "the previous share was asked to stop";
  EXPECT_EQ(rejection(call("switch_capture_target", json{{"targetId", "x"}})),
            "no native capture running");
}

TEST_F(CaptureCommands, StartsPastTheSeatsWaitWithoutAThreadUntilAStoppedShareHasEnded) {
  // The stopped shares' teardowns last until the test lets them end.
  const auto gate = std::make_shared<test::Gate>();
  test::OpenOnExit release(*gate);
  ASSERT_TRUE(take_every_seat(gate));
  // Every seat is taken: this start stops the running share at once, and its own thread waits
  // for a seat, unanswered; meanwhile it is the running share.
  const auto held = send_call("start_native_capture", start_args({{"ssrc", 2000}}));
  EXPECT_TRUE(core::stop_requested(shares.stop_of(kShareSeats - 1)));
  EXPECT_FALSE(held->answered());
  EXPECT_EQ(share_sessions().starts_held(), 1u);
  EXPECT_EQ(value(call("switch_capture_target", json{{"targetId", "hwnd:7"}})), nullptr);

  // A newer start stops it: answered at once, its thread never started. A stop does the same
  // to the newer one.
  const auto newer = send_call("start_native_capture", start_args({{"ssrc", 2001}}));
  EXPECT_EQ(value(held->wait()), nullptr);
  EXPECT_FALSE(newer->answered());
  EXPECT_EQ(value(call("stop_native_capture", json::object())), nullptr);
  EXPECT_EQ(value(newer->wait()), nullptr);
  EXPECT_EQ(share_sessions().starts_held(), 0u);

  // The next one starts once a stopped share has ended, and is answered then.
  const auto last = send_call("start_native_capture", start_args({{"ssrc", 2002}}));
  EXPECT_FALSE(last->answered());
  EXPECT_EQ(shares.finished_now(), 0u);
  gate->open();
  EXPECT_EQ(value(last->wait()), nullptr);
  ASSERT_TRUE(shares.wait_started(kShareSeats + 1));
  EXPECT_EQ(shares.last().ssrc, 2002u) << "the starts given up never ran";
  EXPECT_TRUE(shares.wait_finished(kShareSeats));
  EXPECT_FALSE(core::stop_requested(shares.stop_of(kShareSeats))) << "the last share runs";
  std::lock_guard lock(shares.mutex);
  EXPECT_EQ(shares.started.size(), kShareSeats + 1);
  EXPECT_LE(shares.most_alive, kShareSeats);
}

TEST_F(CaptureCommands, AWaitingStartWhoseThreadCannotStartIsAnsweredWhyAndLeavesNoShare) {
  const auto gate = std::make_shared<test::Gate>();
  test::OpenOnExit release(*gate);
  ASSERT_TRUE(take_every_seat(gate));
  const uint64_t running = current_share_generation();
  const auto held = send_call("start_native_capture", start_args());
  EXPECT_FALSE(held->answered());
  EXPECT_EQ(current_share_generation(), running + 1) << "the waiting start is the newest share";
  core::set_thread_start_fault([](std::string_view n) { return n == "wgc-capture" ? EAGAIN : 0; });
  gate->open();
  const Answer refused = held->wait();
  core::set_thread_start_fault(nullptr);
  EXPECT_EQ(rejection(refused), "Failed to spawn capture thread: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(current_share_generation(), running) << "its generation is given back";
  EXPECT_EQ(rejection(call("switch_capture_target", json{{"targetId", "x"}})), "no native capture running");
  EXPECT_TRUE(shares.wait_finished(kShareSeats));
  // Every seat is free again: a start runs at once.
  EXPECT_EQ(value(call("start_native_capture", start_args())), nullptr);
  EXPECT_TRUE(shares.wait_started(kShareSeats + 1));
}

TEST_F(CaptureCommands, SwitchQueuesForTheShareAndTheAudioStream) {
  vedur::capture::platform::pending_audio_target().set(std::nullopt);
  EXPECT_EQ(rejection(call("switch_capture_target", json{{"targetId", "hwnd:7"}})),
            "no native capture running");
  EXPECT_EQ(vedur::capture::platform::pending_audio_target().get(), std::nullopt);

  ASSERT_EQ(value(call("start_native_capture", start_args())), nullptr);
  ASSERT_TRUE(shares.wait_started(1));
  EXPECT_EQ(value(call("switch_capture_target", json{{"targetId", "hwnd:7"}})), nullptr);
  EXPECT_EQ(value(call("switch_capture_target", json{{"targetId", "not an id"}})), nullptr);
  EXPECT_EQ(take_pending_target_switch(), "not an id") << "the second switch replaces the first";
  EXPECT_EQ(take_pending_target_switch(), std::nullopt);
  EXPECT_EQ(vedur::capture::platform::pending_audio_target().get(), "not an id");
}

TEST_F(CaptureCommands, StopsTurnThePreviewOffAndTheSyncStopWaits) {
  // Without a share: the preview still goes off.
  EXPECT_EQ(value(call("enable_native_capture_preview", json{{"channel", "__CHANNEL__:5"}})),
            nullptr);
  EXPECT_EQ(value(call("stop_native_capture", json::object())), nullptr);
  EXPECT_FALSE(preview_on.load());
  EXPECT_FALSE(preview_keyframe_request.load());
  EXPECT_FALSE(preview_channel().get());

  // The first share's teardown lasts until the test lets it end: a plain stop that waited for
  // it would never answer. The second one's takes a while, which the sync stop waits out.
  const auto gate = std::make_shared<test::Gate>();
  test::OpenOnExit release(*gate);
  shares.teardown_gate = gate;
  ASSERT_EQ(value(call("start_native_capture", start_args())), nullptr);
  ASSERT_TRUE(shares.wait_started(1));
  EXPECT_EQ(value(call("stop_native_capture", json::object())), nullptr);
  EXPECT_TRUE(core::stop_requested(shares.stop_of(0)));
  EXPECT_EQ(shares.finished_now(), 0u) << "the plain stop does not wait";
  gate->open();
  EXPECT_TRUE(shares.wait_finished(1));
  {
    std::lock_guard lock(shares.mutex);
    shares.teardown_gate.reset();
  }
  shares.teardown = 200ms;

  ASSERT_EQ(value(call("start_native_capture", start_args())), nullptr);
  ASSERT_TRUE(shares.wait_started(2));
  EXPECT_EQ(value(call("enable_native_capture_preview", json{{"channel", "__CHANNEL__:6"}})),
            nullptr);
  EXPECT_EQ(value(call("stop_native_capture_sync", json::object())), nullptr);
  EXPECT_EQ(shares.finished_now(), 2u) << "the sync stop answers once the thread has ended";
  EXPECT_FALSE(preview_on.load());
  EXPECT_FALSE(preview_channel().get());
  EXPECT_EQ(rejection(call("switch_capture_target", json{{"targetId", "x"}})),
            "no native capture running");
}

TEST_F(CaptureCommands, PreviewCommandsAndFlags) {
  preview_keyframe_request = false;
  EXPECT_EQ(value(call("enable_native_capture_preview", json{{"channel", "__CHANNEL__:5"}})),
            nullptr);
  EXPECT_TRUE(preview_on.load());
  EXPECT_TRUE(preview_keyframe_request.exchange(false));
  EXPECT_EQ(preview_channel().get()->id(), 5u);
  EXPECT_EQ(value(call("enable_native_capture_preview", json{{"channel", "__CHANNEL__:+9"}})),
            nullptr);
  EXPECT_EQ(preview_channel().get()->id(), 9u) << "the second channel replaces the first";
  EXPECT_TRUE(preview_keyframe_request.load()) << "and asks for another keyframe";
  EXPECT_EQ(rejection(call("enable_native_capture_preview", json{{"channel", "5"}})),
            "invalid args `channel` for command `enable_native_capture_preview`: invalid channel "
            "value `5`, expected a string in the `__CHANNEL__:ID` format");

  EXPECT_EQ(value(call("disable_native_capture_preview", json::object())), nullptr);
  EXPECT_FALSE(preview_on.load());
  EXPECT_FALSE(preview_channel().get());
  EXPECT_TRUE(preview_keyframe_request.load()) << "a pending keyframe request stays";
}

TEST_F(CaptureCommands, ErrorAndPassedOverAnswerUntilTheNextStart) {
  const uint64_t g = advance_share_generation();
  clear_share_reports();
  EXPECT_EQ(value(call("get_native_capture_error", json::object())), nullptr);
  set_capture_error(g, "Capture session closed");
  EXPECT_EQ(value(call("get_native_capture_error", json::object())), "Capture session closed");
  vedur::capture::encode::clear_backends_passed_over();
  vedur::capture::encode::record_passed_over_backend(vedur::capture::encode::BackendKind::Amf,
                                                     "no AMD adapter");
  EXPECT_EQ(value(call("get_backends_passed_over", json::object())),
            json::array({"AMF: no AMD adapter"}));

  ASSERT_EQ(value(call("start_native_capture", start_args())), nullptr);
  EXPECT_EQ(value(call("get_native_capture_error", json::object())), nullptr);
  EXPECT_EQ(value(call("get_backends_passed_over", json::object())), json::array());
}

TEST_F(CaptureCommands, WatchersAndViewerJoin) {
  EXPECT_EQ(value(call("set_stream_watchers", json{{"count", 0}})), nullptr);
  EXPECT_EQ(stream_watchers.count.load(), 0u);
  EXPECT_EQ(stream_watchers.mid_demand.load(), kUnknownWatchers);
  EXPECT_EQ(stream_watchers.low_demand.load(), kUnknownWatchers);
  EXPECT_EQ(value(call("set_stream_watchers", json{{"count", 3}, {"midDemand", 1}, {"lowDemand", 0}})),
            nullptr);
  EXPECT_EQ(stream_watchers.mid_demand.load(), 1u);
  EXPECT_EQ(stream_watchers.low_demand.load(), 0u);
  stream_watchers.reset();

  viewer_joined = false;
  EXPECT_EQ(value(call("notify_viewer_joined", json::object())), nullptr);
  EXPECT_TRUE(viewer_joined.exchange(false));
}

TEST_F(CaptureCommands, BitstreamRecordingArmsANewFileUnderDownloads) {
  const auto downloads = std::filesystem::temp_directory_path() /
                         ("vedur-dl-" + std::to_string(::getpid()));
  std::filesystem::remove_all(downloads);
  std::filesystem::create_directories(downloads);
  ::setenv("XDG_DOWNLOAD_DIR", downloads.c_str(), 1);

  test::LogCapture log;
  const json first = value(call("start_bitstream_recording", json::object()));
  ASSERT_TRUE(first.is_string());
  const std::filesystem::path path = first.get<std::string>();
  EXPECT_EQ(path.parent_path(), downloads / "zerad-ozurudaz");
  EXPECT_TRUE(std::filesystem::is_directory(path.parent_path()));
  EXPECT_EQ(path.filename().string().rfind("vedur-", 0), 0u);
  EXPECT_EQ(path.extension(), ".ivf");
  EXPECT_FALSE(std::filesystem::exists(path)) << "nothing is opened when arming";
  EXPECT_TRUE(recording_armed.load());
  EXPECT_EQ(recording_target()->path, path.string());
  EXPECT_EQ(log.matching("[NativeCapture] Bitstream recording armed \u2192 " + path.string()).size(),
            1u);

  // The same name again while the first file holds data: a new name, never the old file.
  std::ofstream(path) << "DKIF";
  const auto epoch = recording_target()->epoch;
  const json second = value(call("start_bitstream_recording", json::object()));
  EXPECT_NE(second.get<std::string>(), path.string());
  EXPECT_EQ(recording_target()->path, second.get<std::string>());
  EXPECT_GT(recording_target()->epoch, epoch);

  EXPECT_EQ(value(call("stop_bitstream_recording", json::object())), nullptr);
  EXPECT_FALSE(recording_armed.load());
  EXPECT_EQ(recording_target()->path, second.get<std::string>()) << "the path stays";

  // The folder cannot be made: the slots stay as they were.
  std::filesystem::remove_all(downloads);
  std::ofstream(downloads.string()) << "a file, not a folder";
  const std::string refused = rejection(call("start_bitstream_recording", json::object()));
  EXPECT_EQ(refused.rfind("create dir failed: ", 0), 0u) << refused;
  EXPECT_FALSE(recording_armed.load());
  EXPECT_EQ(recording_target()->path, second.get<std::string>());

  // No Downloads folder at all.
  const char* home = std::getenv("HOME");
  const std::string saved_home = home ? home : "";
  ::unsetenv("XDG_DOWNLOAD_DIR");
  ::unsetenv("HOME");
  EXPECT_EQ(rejection(call("start_bitstream_recording", json::object())),
            "no Downloads dir: no home folder: HOME is not set");
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
  std::filesystem::remove(downloads);
}

TEST(StartParams, KeysLeaveTheCallAndItsRequest) {
  const shell::CommandSpec* row = shell::find_command("start_native_capture");
  ASSERT_NE(row, nullptr);
  const std::string send = core::base64_encode(test::master_key(21));
  const std::string recv = core::base64_encode(test::master_key(22));
  os::shell::CommandRequest request;
  request.name = "start_native_capture";
  request.payload = start_args({{"srtpSendKey", send}, {"srtpRecvKey", recv}, {"rtxSsrc", 7},
                                {"rtxPt", 97}, {"ssrcLo", 8}});
  request.app = os::shell::AppHandle(make_app());
  command::Call c(row->name, row->params, std::move(request));
  ASSERT_TRUE(c.bind());

  const CaptureStartParams p = start_params_from_call(c);
  EXPECT_EQ(p.srtp_send_key, send);
  EXPECT_EQ(p.srtp_recv_key, recv);
  EXPECT_EQ(p.rtx_ssrc, 7u);
  EXPECT_EQ(p.rtx_pt, 97);
  EXPECT_EQ(p.ssrc_lo, 8u);
  EXPECT_EQ(p.ssrc_mid, std::nullopt);
  EXPECT_EQ(p.codec, "h264");
  // The call keeps no copy of either key.
  EXPECT_EQ(c.opt_text("srtpSendKey"), std::nullopt);
  EXPECT_EQ(c.opt_text("srtpRecvKey"), std::nullopt);
  const auto& payload = std::get<json>(c.request().payload);
  EXPECT_TRUE(payload["srtpSendKey"].is_null());
  EXPECT_TRUE(payload["srtpRecvKey"].is_null());
  EXPECT_EQ(payload.dump().find(send), std::string::npos);
}
