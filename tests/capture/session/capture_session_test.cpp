// A share of the simulated desktop run whole on the machine's clock: the thread body with its
// set-up, loop and teardown, sending to a plain UDP socket on loopback. Checks what the page
// and the network see (the stop event, the error text, the datagrams) and that the teardown
// gave back the timer period, the scheduler registration and every stand-in object.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "capture/session/capture_session.h"
#include "capture/session/slots.h"
#include "capture/session/stats.h"
#include "capture/wire/counters.h"
#include "os/shell/app.h"
#include "os/shell/backend.h"
#include "os/shell/headless/backend.h"
#include "os/sim/fault_plan.h"
#include "os/win/multimedia.h"
#include "os/shell/paths.h"
#include "shell/dispatch.h"
#include "support/capture_world.h"
#include "support/log_capture.h"
#include "support/quiet.h"
#include "support/quiet_clock.h"
#include "support/share_end_line.h"
#include "support/srtp_keys.h"
#include "support/wait.h"
#include "support/windowless_backend.h"

using namespace vedur;
using namespace vedur::capture::session;
using namespace std::chrono_literals;

namespace {

// A backend that only records the events sent to the page.
class EventLog final : public test::WindowlessBackend {
 public:
  Status emit(std::string_view event, const std::string& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), nlohmann::json::parse(payload));
    return {};
  }

  std::vector<std::pair<std::string, nlohmann::json>> of(std::string_view name) {
    std::lock_guard lock(mutex);
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (const auto& e : events) {
      if (e.first == name) out.push_back(e);
    }
    return out;
  }

  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

// A plain UDP socket on loopback that counts what arrives.
class UdpSink {
 public:
  UdpSink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 20'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpSink() { ::close(fd_); }
  uint16_t port() const { return port_; }

  // Reads what arrived within `for_at_most` (or until `enough` datagrams).
  std::vector<std::vector<uint8_t>> read(core::Duration for_at_most, size_t enough) {
    std::vector<std::vector<uint8_t>> got;
    const auto until = std::chrono::steady_clock::now() + for_at_most;
    while (got.size() < enough && std::chrono::steady_clock::now() < until) {
      std::vector<uint8_t> buf(2048);
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) {
        buf.resize(size_t(n));
        got.push_back(std::move(buf));
      }
    }
    return got;
  }

  // Reads what has arrived until a read finds nothing; how many datagrams that was.
  size_t drain() {
    size_t n = 0;
    std::vector<uint8_t> buf(2048);
    while (::recv(fd_, buf.data(), buf.size(), 0) > 0) ++n;
    return n;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class ShareTest : public test::CaptureWorld {
 protected:
  ShareTest() {
    // The whole share runs on the machine's clock here, on the built-in desktop's GPU (with
    // its NVENC runtime).
    world().set_clock(nullptr);
    os::sim::Desktop d = world().snapshot();
    const os::sim::Desktop builtin = os::sim::default_desktop();
    d.gpu = builtin.gpu;
    if (builtin.sections.contains("gpu")) d.sections["gpu"] = builtin.sections.at("gpu");
    world().load(d);
    app_core_ = std::make_shared<os::shell::AppCore>();
    app_core_->self = app_core_;
    auto log = std::make_unique<EventLog>();
    events_ = log.get();
    app_core_->backend = std::move(log);
    stream_watchers.reset();
    // Other tests of this program claim the statistics with generations of their own making.
    capture_stats().owner.store(0);
    timer_periods_before_ = os::win::timer_period_requests(1);
    mmcss_before_ = os::win::live_mmcss_registrations();
  }
  ~ShareTest() override {
    core::set_thread_start_fault(nullptr);
    EXPECT_EQ(os::win::timer_period_requests(1), timer_periods_before_) << "the timer period was not ended";
    EXPECT_EQ(os::win::live_mmcss_registrations(), mmcss_before_) << "the scheduler registration was not reverted";
    EXPECT_EQ(os::win::mmcss_misuse(), 0u);
  }

  ShareStart start_args(std::string target = window_target(kMoving)) {
    ShareStart s;
    s.app = os::shell::AppHandle(app_core_);
    s.target_id = std::move(target);
    s.ip = "127.0.0.1";
    s.port = sink_.port();
    s.ssrc = next_ssrc_++;
    s.payload_type = 96;
    s.bitrate_bps = 1'000'000;
    s.max_width = 1920;
    s.max_height = 1080;
    s.fps = 30;
    s.codec = capture::wire::VideoCodec::H264;
    s.stop = core::make_stop_flag();
    s.generation = advance_share_generation();
    clear_share_reports();
    return s;
  }

  static std::string window_target(uint64_t hwnd) { return "hwnd:" + std::to_string(hwnd); }

  // SRTP under the key of `seed` (both directions' keys), with the RTX stream it needs.
  static void encrypt(ShareStart& s, uint8_t seed) {
    s.rtx_ssrc = s.ssrc + 0x80;
    s.rtx_pt = 97;
    s.srtp_send_key = core::base64_encode(test::master_key(seed));
    s.srtp_recv_key = core::base64_encode(test::master_key(uint8_t(seed + 1)));
  }

  // A share on its own thread, as the start command runs it; stopped and joined at the end
  // of the scope whatever the test found.
  struct Running {
    core::StopFlag stop;
    std::shared_ptr<std::atomic<bool>> ended;
    std::thread thread;
    // Waits for the share to end; one that has not ended within the patience fails the test
    // and is stopped, so a share that should have failed and runs on ends the test.
    void join() {
      if (!thread.joinable()) return;
      if (!test::eventually([&] { return ended->load(); })) {
        ADD_FAILURE() << "the share did not end within the patience; it is stopped";
        core::request_stop(stop);
      }
      thread.join();
    }
    ~Running() {
      core::request_stop(stop);
      join();
    }
  };
  Running run(ShareStart s, core::Clock& clock = core::system_clock()) {
    core::StopFlag stop = s.stop;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    return Running{stop, ended, std::thread([s = std::move(s), &clock, ended]() mutable {
                     run_native_capture_thread(std::move(s), clock);
                     ended->store(true);
                   })};
  }

  std::vector<std::string> stop_reasons() {
    std::vector<std::string> out;
    for (const auto& e : events_->of("native-capture-stopped")) out.push_back(e.second.at("reason"));
    return out;
  }

  std::shared_ptr<os::shell::AppCore> app_core_;
  EventLog* events_ = nullptr;
  UdpSink sink_;
  uint32_t timer_periods_before_ = 0;
  uint32_t mmcss_before_ = 0;
  inline static uint32_t next_ssrc_ = 0x51A0'0001;
};

bool is_rtp_of(const std::vector<uint8_t>& d, uint32_t ssrc, uint8_t pt) {
  if (d.size() < 12 || (d[0] >> 6) != 2 || (d[1] & 0x7F) != pt) return false;
  const uint32_t got = uint32_t(d[8]) << 24 | uint32_t(d[9]) << 16 | uint32_t(d[10]) << 8 | d[11];
  return got == ssrc;
}

TEST_F(ShareTest, AWindowIsSentOverLoopbackAndACommandedStopEndsItQuietly) {
  ShareStart s = start_args();
  const uint32_t ssrc = s.ssrc;
  core::StopFlag stop = s.stop;
  const uint64_t generation = s.generation;
  Running share = run(std::move(s));

  auto got = sink_.read(test::kPatience, 20);
  ASSERT_GE(got.size(), 20u) << "RTP from the share; error: " << capture_error().value_or("none");
  size_t media = 0;
  for (const auto& d : got) media += is_rtp_of(d, ssrc, 96) ? 1 : 0;
  EXPECT_GT(media, 0u);
  EXPECT_TRUE(capture_stats().live.load());
  EXPECT_GT(capture_stats().frames_encoded.load(), 0u);
  EXPECT_EQ(capture_stats().width.load(), 320u);
  EXPECT_EQ(capture_stats().height.load(), 180u);

  core::request_stop(stop);
  share.join();
  EXPECT_TRUE(stop_reasons().empty()) << "a commanded stop is never reported";
  EXPECT_EQ(capture_error(), std::nullopt);
  if (is_current_share(generation)) {
    EXPECT_FALSE(capture_stats().live.load());
  }
}

// Step failures: each ends the share with its text, stored and reported, and the teardown
// leaves nothing held (the fixture checks timer period, registration and stand-in objects).
TEST_F(ShareTest, SetUpFailuresEndTheShareWithTheirText) {
  struct Case {
    const char* what;
    std::function<void(ShareStart&)> arrange;
    std::string expected;  // prefix of the error text
  };
  const std::vector<Case> cases = {
      {"apartment refused",
       [](ShareStart&) { os::sim::FaultPlan::global().add({.call = "CoInitializeEx", .code = 0x8000FFFF}); },
       "CoInitializeEx failed: HRESULT(0x8000FFFF)"},
      {"unknown target kind", [](ShareStart& s) { s.target_id = "screen:1"; }, "Capture item: "},
      {"device refused",
       [](ShareStart&) { os::sim::FaultPlan::global().add({.call = "D3D11CreateDevice", .code = 0x887A0004}); },
       "D3D11 device: "},
      {"capture refused",
       [](ShareStart&) {
         os::sim::FaultPlan::global().add({.call = "IGraphicsCaptureSession::StartCapture", .code = 0x80070005});
       },
       "WGC session: "},
      {"no room for any size", [](ShareStart& s) { s.max_width = s.max_height = 0; }, "Capture target too small"},
      {"destination not an address", [](ShareStart& s) { s.ip = "media.example"; }, "Invalid dest addr: "},
      {"a rung on the main stream's SSRC under its send key",
       [](ShareStart& s) { encrypt(s, 90); s.ssrc_lo = s.ssrc; },
       "SRTP key reused"},
      {"a rung's RTX SSRC that an earlier stream sent under the same key",
       [](ShareStart& s) {
         encrypt(s, 92);
         s.ssrc_mid = s.ssrc + 0x100;
         s.rtx_ssrc_mid = s.ssrc + 0x101;
         const uint32_t earlier[] = {*s.rtx_ssrc_mid};
         ASSERT_TRUE(claim_srtp_send_ssrcs(*test::srtp_context(92), earlier));
       },
       "SRTP key reused"},
      {"network thread refused",
       [](ShareStart&) {
         core::set_thread_start_fault([](std::string_view name) { return name == "net-sender" ? EAGAIN : 0; });
       },
       "net-sender thread: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    os::sim::FaultPlan::global().clear();
    core::set_thread_start_fault(nullptr);
    events_->events.clear();
    test::LogCapture log(core::log::Level::Info);
    ShareStart s = start_args();
    c.arrange(s);
    Running share = run(std::move(s));
    share.join();
    os::sim::FaultPlan::global().clear();
    core::set_thread_start_fault(nullptr);
    ASSERT_TRUE(capture_error());
    EXPECT_EQ(capture_error()->rfind(c.expected, 0), 0u) << *capture_error();
    // The share never began, and says so once, with its error; it has no end to tell.
    const auto never = log.matching(test::kShareNeverBegan);
    ASSERT_EQ(never.size(), 1u);
    EXPECT_EQ(never[0].message, test::kShareNeverBegan + *capture_error());
    EXPECT_TRUE(log.matching(test::kShareEnded).empty()) << log.matching(test::kShareEnded)[0].message;
    ASSERT_EQ(stop_reasons().size(), 1u);
    EXPECT_EQ(stop_reasons()[0], *capture_error());
    EXPECT_FALSE(capture_stats().live.load()) << "the statistics go back to idle";
    EXPECT_TRUE(sink_.read(50ms, 1).empty()) << "nothing was sent";
  }
}

// A stop that comes during set-up ends the share before anything is encoded or sent, with the
// teardown of what was built, and nothing is reported.
TEST_F(ShareTest, AStopDuringSetUpEndsQuietlyWithTeardown) {
  for (bool before_network_thread : {false, true}) {
    SCOPED_TRACE(before_network_thread ? "raised as the network thread starts" : "raised before the start");
    events_->events.clear();
    ShareStart s = start_args();
    core::StopFlag stop = s.stop;
    if (before_network_thread) {
      core::set_thread_start_fault([stop](std::string_view name) {
        if (name == "net-sender") core::request_stop(stop);
        return 0;
      });
    } else {
      core::request_stop(stop);
    }
    const uint64_t frames_before = capture_stats().frames_encoded.load();
    const size_t threads_before = core::running_threads();
    test::LogCapture log(core::log::Level::Info);
    Running share = run(std::move(s));
    share.join();
    core::set_thread_start_fault(nullptr);
    // The share began (its start was answered) and ended with nothing encoded; stopped before
    // its network thread ran, it says that its set-up never finished.
    const auto ends = log.matching(test::kShareEnded);
    ASSERT_EQ(ends.size(), 1u);
    const auto end = test::read_share_end(ends[0].message);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->adds_up()) << end->text;
    EXPECT_EQ(end->encoded, 0u) << end->text;
    EXPECT_EQ(end->after, before_network_thread ? "" : "; it was stopped before its set-up finished") << end->text;
    EXPECT_TRUE(log.matching(test::kShareNeverBegan).empty());
    EXPECT_TRUE(stop_reasons().empty());
    EXPECT_EQ(capture_error(), std::nullopt);
    EXPECT_EQ(capture_stats().frames_encoded.load(), before_network_thread ? 0u : frames_before);
    EXPECT_TRUE(sink_.read(100ms, 1).empty()) << "nothing was sent";
    EXPECT_TRUE(eventually([&] { return core::running_threads() <= threads_before; }))
        << "the network thread was joined";
  }
}

// A clock that fails on the network thread only, as an unexpected failure inside it would.
class FailingOnNetworkThread final : public core::Clock {
 public:
  core::Instant now() const override {
    if (armed.load()) {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      if (std::strcmp(name, "net-sender") == 0) throw std::runtime_error("clock went away");
    }
    return core::system_clock().now();
  }
  core::WallTime wall_now() const override { return core::system_clock().wall_now(); }
  void sleep_until(core::Instant deadline) override { core::system_clock().sleep_until(deadline); }
  std::atomic<bool> armed{false};
};

// The network thread failing is an end nobody asked for: reported with its error.
TEST_F(ShareTest, AFailedNetworkThreadIsReportedAsAnUnaskedEnd) {
  FailingOnNetworkThread clock;
  ShareStart s = start_args();
  Running share = run(std::move(s), clock);
  ASSERT_FALSE(sink_.read(test::kPatience, 5).empty()) << "the share runs first";
  clock.armed = true;
  share.join();
  const auto reasons = stop_reasons();
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0], "Network thread panicked: clock went away");
  EXPECT_EQ(capture_error(), "Network thread panicked: clock went away");
}

}  // namespace

namespace {

// The commands as the page calls them: start a share of the window, read its statistics,
// stop it and wait for its end.
TEST_F(ShareTest, TheStartCommandRunsARealShareThatTheStopCommandsEnd) {
  app_core_->paths = std::make_unique<os::shell::Paths>("com.vedur.test");
  auto dispatch = [&](const std::string& name, nlohmann::json args) {
    struct Outcome {
      std::mutex mutex;
      std::condition_variable cv;
      std::optional<os::shell::Answer> answer;
    };
    auto out = std::make_shared<Outcome>();
    os::shell::CommandRequest r;
    r.name = name;
    r.payload = std::move(args);
    r.app = os::shell::AppHandle(app_core_);
    r.responder = os::shell::Responder(name, [out](os::shell::Answer a) {
      std::lock_guard lock(out->mutex);
      out->answer = std::move(a);
      out->cv.notify_all();
    });
    EXPECT_TRUE(shell::dispatch_command(std::move(r)));
    std::unique_lock lock(out->mutex);
    EXPECT_TRUE(out->cv.wait_for(lock, test::kPatience, [&] { return out->answer.has_value(); }));
    return out->answer.value_or(os::shell::Answer{os::shell::Answer::Kind::Reject, "\"no answer\"", {}});
  };
  const nlohmann::json args = {{"targetId", window_target(kMoving)}, {"ip", "127.0.0.1"}, {"port", sink_.port()},
                               {"ssrc", 0x5EED0001}, {"payloadType", 96}, {"bitrateBps", 1'000'000},
                               {"maxWidth", 1920}, {"maxHeight", 1080}, {"fps", 30}, {"codec", "h264"},
                               {"h264Baseline", false}, {"svc", false}};
  const auto started = dispatch("start_native_capture", args);
  ASSERT_EQ(started.kind, os::shell::Answer::Kind::Json) << started.json;
  auto got = sink_.read(test::kPatience, 10);
  EXPECT_GE(got.size(), 10u) << "error: " << capture_error().value_or("none");
  size_t media = 0;
  for (const auto& d : got) media += is_rtp_of(d, 0x5EED0001, 96) ? 1 : 0;
  EXPECT_GT(media, 0u);

  const auto stats = dispatch("get_native_capture_stats", nlohmann::json::object());
  ASSERT_EQ(stats.kind, os::shell::Answer::Kind::Json) << stats.json;
  const auto j = nlohmann::json::parse(stats.json);
  ASSERT_TRUE(j.is_object()) << stats.json;
  EXPECT_EQ(j.at("width"), 320);
  EXPECT_EQ(j.at("codec"), "H264");
  EXPECT_GT(j.at("frames_encoded").get<uint64_t>(), 0u);

  const auto stopped = dispatch("stop_native_capture_sync", nlohmann::json::object());
  EXPECT_EQ(stopped.kind, os::shell::Answer::Kind::Json) << stopped.json;
  EXPECT_FALSE(capture_stats().live.load()) << "the share ended before the sync stop answered";
  EXPECT_TRUE(stop_reasons().empty());
  // What was sent before the stop is read away once every thread is done; after that, nothing
  // comes.
  ASSERT_TRUE(test::settle());
  sink_.drain();
  EXPECT_TRUE(sink_.read(300ms, 1).empty()) << "nothing is sent after the stop";
}

}  // namespace

namespace {

// The teardown waits for the network thread three seconds on the share's clock, and no longer: a
// stuck network thread does not keep the share's thread (and a synchronous stop) from ending.
// The share and the desktop run on the virtual clock here, moved only while every thread waits,
// so the bound is read where the teardown gives up, whatever the machine's load.
TEST_F(ShareTest, TeardownWaitsABoundedTimeForAStuckNetworkThread) {
  world().set_clock(&clock());
  test::QuietClockDriver driver(clock());
  test::LogCapture log(core::log::Level::Info, &clock());
  auto& plan = os::sim::FaultPlan::global();
  ShareStart s = start_args();
  const size_t threads_before = core::running_threads();
  Running share = run(std::move(s), clock());
  ASSERT_FALSE(sink_.read(test::kPatience, 5).empty()) << "the share runs first";
  const uint64_t sends = plan.calls("udp::send");
  plan.add({.call = "udp::send", .kind = os::sim::FaultKind::Hang});
  ASSERT_TRUE(eventually([&] { return plan.calls("udp::send") > sends; })) << "the network thread is stuck";
  const core::Instant stop_at = clock().now();
  core::request_stop(share.stop);
  auto joined = std::async(std::launch::async, [&] { share.join(); });
  EXPECT_EQ(joined.wait_for(test::kPatience), std::future_status::ready)
      << "the teardown waits for the stuck network thread";
  const auto gave_up = log.matching("[NativeCapture] network thread still running after 3s; left to end on its own");
  ASSERT_EQ(gave_up.size(), 1u);
  EXPECT_GE(gave_up[0].at - stop_at, 3s) << "gave up before its 3 s";
  EXPECT_LT(gave_up[0].at - stop_at, 3s + 500ms) << "waited past its 3 s";
  EXPECT_TRUE(stop_reasons().empty());
  EXPECT_TRUE(log.matching(test::kShareEnded).empty()) << "the share's end waits for the frames still queued";
  plan.clear();
  joined.wait();
  EXPECT_TRUE(eventually([&] { return core::running_threads() <= threads_before; }))
      << "the left network thread ends by itself once it can";
  // Then every frame the share encoded has been sent or dropped, and the share says so, once.
  const auto ends = log.matching(test::kShareEnded);
  ASSERT_EQ(ends.size(), 1u);
  const auto end = test::read_share_end(ends[0].message);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->adds_up()) << end->text;
  EXPECT_GE(end->encoded, 1u) << end->text;
  EXPECT_EQ(end->at_exit, 0u) << end->text;
}

// Encoding for the preview alone (no one watches, the preview is on): the wire gets the idle
// cadence, and the frames kept off it are counted in the share's end, and not among the network's
// drops in the capture statistics (those are the frames the end counts as late, behind a full
// queue or held back, which a busy machine may make).
TEST_F(ShareTest, FramesKeptOffTheWireWhileNoOneWatchesAreCountedInTheEnd) {
  test::LogCapture log(core::log::Level::Info);
  stream_watchers.count.store(0);
  preview_on.store(true);
  ShareStart s = start_args();
  Running share = run(std::move(s));
  const bool encoded = eventually([] { return capture_stats().frames_encoded.load() >= 15; });
  core::request_stop(share.stop);
  share.join();
  preview_on.store(false);
  stream_watchers.reset();
  ASSERT_TRUE(encoded) << "error: " << capture_error().value_or("none");
  const auto ends = log.matching(test::kShareEnded);
  ASSERT_EQ(ends.size(), 1u);
  const auto end = test::read_share_end(ends[0].message);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->adds_up()) << end->text;
  EXPECT_GE(end->unwatched, 10u) << end->text;
  EXPECT_LT(end->sent, end->encoded) << end->text;
  // The share's counters stay as it left them until the next share starts.
  const auto& net = capture::wire::capture_counters();
  EXPECT_EQ(net.net_dropped_stale.load() + net.net_dropped_backlog.load(), end->late + end->full + end->held)
      << end->text;
}

}  // namespace
