// The share end to end: the real capture session (set-up, capture loop, per-frame encode step,
// net sender, feedback) streams the simulated desktop's counter window to the independent media
// server on loopback, which plays the call's media server: it decodes what arrives, reads each
// picture's frame stamp, and answers with NACKs, PLIs, transport-wide feedback and reports.
// One table of scenarios, each a few seconds of real time.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capture/e2e/share_source.h"
#include "capture/encode/encoder_stats.h"
#include "capture/encode/share_stats.h"
#include "capture/pipeline/net_sender.h"
#include "capture/session/capture_session.h"
#include "capture/session/commands.h"
#include "capture/session/slots.h"
#include "capture/session/stats.h"
#include "capture/wire/counters.h"
#include "core/base64.h"
#include "frame_stamp.h"
#include "ivf_reader.h"
#include "media_server.h"
#include "os/shell/app.h"
#include "os/shell/backend.h"
#include "os/shell/paths.h"
#include "os/sim/fault_plan.h"
#include "shell/dispatch.h"
#include "support/log_capture.h"
#include "support/share_end_line.h"
#include "support/srtp_keys.h"
#include "support/wait.h"
#include "support/windowless_backend.h"
#include "support/start_outcome.h"
#include "video_decoders.h"

namespace vedur::test {
namespace {

using namespace std::chrono_literals;
using namespace capture::session;
using capture::wire::capture_counters;
using vedur_peers::MediaServer;
using vedur_peers::MediaServerConfig;
using vedur_peers::MediaServerCounts;
using vedur_peers::ReceivedFrame;
using vedur_peers::StreamDecoder;

// A send key is never used twice with one SSRC in a process: every share takes new SSRCs.
uint32_t g_next_ssrc = 0x2000;

// A backend that only keeps the events the share emits.
class EventRecorder final : public WindowlessBackend {
 public:
  Status emit(std::string_view event, const std::string& payload_json) override {
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), payload_json);
    }
    cv_.notify_all();
    return Ok();
  }

  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::optional<std::string> wait_for(const std::string& event, core::Duration wait) {
    return wait_for_more(event, 0, wait);
  }
  // The payload of the last such event, once more than `seen` of them came.
  std::optional<std::string> wait_for_more(const std::string& event, size_t seen, core::Duration wait) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    cv_.wait_for(lock, wait, [&] {
      size_t n = 0;
      for (const auto& [name, payload] : events_) {
        if (name == event) {
          found = payload;
          ++n;
        }
      }
      return n > seen;
    });
    return found;
  }
  size_t count(const std::string& event) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& e : events_) n += e.first == event;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
};

std::string describe_counts(const MediaServerCounts& n) {
  return fmt::format(
      "datagrams {} media {} rtx {} dropped {}+{} srtp/srtcp failures {}/{} unknown {} plis {} frames {} keyframes {} "
      "skipped {} decode errors {} depacketise errors {} nacked {} recovered {} sender reports {} waiting {}",
      n.datagrams, n.media_packets, n.rtx_packets, n.dropped_random, n.dropped_burst, n.srtp_failures, n.srtcp_failures,
      n.unknown, n.plis, n.frames_decoded, n.keyframes_decoded, n.frames_skipped, n.decode_errors,
      n.depacketise_errors, n.main_feedback.nacked, n.main_feedback.recovered, n.sender_reports, n.waiting_packets);
}

// What the test does to the share while it runs, and what it expects afterwards.
struct Scenario {
  const char* name;
  bool h264 = true;
  bool svc = false;
  // Runs while the share streams (after its first frames arrived); the share stops afterwards.
  std::function<void(MediaServer&)> during;
  std::function<void(const MediaServerCounts&, const std::vector<ReceivedFrame>&, EventRecorder&)> check;
  bool all_stamps = true;  // every picture's stamp reads (H.264); most of them otherwise
  bool simulcast = false;  // H.264 with a low and a mid rung
  // The server gives a missing packet up after 400 ms, as a real one does; otherwise it waits
  // for the repair as long as a slow machine needs.
  bool quick_give_up = false;
};

class ShareEndToEnd : public CounterMachine {
 protected:
  void SetUp() override {
    CounterMachine::SetUp();
    app_ = std::make_shared<os::shell::AppCore>();
    app_->self = app_;
    app_->paths = std::make_unique<os::shell::Paths>("com.vedur.test");
    auto recorder = std::make_unique<EventRecorder>();
    events_ = recorder.get();
    app_->backend = std::move(recorder);
  }
  void TearDown() override {
    stop_capture_task();
    app_.reset();
    CounterMachine::TearDown();
  }

  // The sender's counters: a share's start sets them to zero, so they count this share.
  struct Counters {
    uint64_t pli = 0, nack = 0, rtx_pkts = 0, srtp_drop = 0, frames_encoded = 0;
  };
  static Counters sender() {
    auto& c = capture_counters();
    return {c.pli.load(), c.nack.load(), c.rtx_pkts.load(), c.srtp_drop.load(),
            capture_stats().frames_encoded.load()};
  }

  // The SSRCs of the next share; server_config and start_share use them.
  void new_ssrcs() {
    main_ssrc_ = g_next_ssrc += 16;
    rtx_ssrc_ = main_ssrc_ + 1;
  }

  Status start_share(const MediaServer& server, bool h264, bool svc, bool simulcast = false) {
    CaptureStartParams p;
    p.target_id = fmt::format("hwnd:{}", kCounterWindow);
    p.ip = "127.0.0.1";
    p.port = server.port();
    p.ssrc = main_ssrc_;
    p.payload_type = 96;
    p.bitrate_bps = 1'500'000;
    p.max_width = 1920;
    p.max_height = 1080;
    p.fps = 30;
    p.codec = h264 ? "h264" : "av1";
    p.svc = svc;
    p.rtx_ssrc = rtx_ssrc_;
    if (simulcast) {
      p.ssrc_lo = low_ssrc();
      p.rtx_ssrc_lo = low_ssrc() + 1;
      p.ssrc_mid = mid_ssrc();
      p.rtx_ssrc_mid = mid_ssrc() + 1;
    }
    p.rtx_pt = 97;
    p.srtp_send_key = core::base64_encode(master_key(1));
    p.srtp_recv_key = core::base64_encode(master_key(2));
    return test::start_outcome([&](capture::platform::StartAnswer answer) {
      spawn_capture_session(app_->handle(), std::move(p),
                            [](ShareStart s) { run_native_capture_thread(std::move(s)); }, std::move(answer));
    });
  }

  // Starts an H.264 share to `server` and waits for its first frames there.
  ::testing::AssertionResult h264_share_streaming(const MediaServer& server);

  uint32_t low_ssrc() const { return main_ssrc_ + 2; }
  uint32_t mid_ssrc() const { return main_ssrc_ + 4; }

  MediaServerConfig server_config(bool h264, bool simulcast = false, bool quick_give_up = false) {
    new_ssrcs();
    MediaServerConfig c;
    c.codec = h264 ? StreamDecoder::Codec::H264 : StreamDecoder::Codec::Av1;
    c.main = {main_ssrc_, rtx_ssrc_};
    if (simulcast) c.rungs = {{low_ssrc(), low_ssrc() + 1}, {mid_ssrc(), mid_ssrc() + 1}};
    c.twcc_ext_id = 3;
    c.dd_ext_id = h264 ? 0 : 4;
    c.media_key = master_key(1);
    c.feedback_key = master_key(2);
    if (!quick_give_up) c.wait_for_repairs(kPatience);
    return c;
  }

  std::shared_ptr<os::shell::AppCore> app_;
  EventRecorder* events_ = nullptr;
  // What the program logs during a scenario.
  const LogCapture* log_ = nullptr;
  uint32_t main_ssrc_ = 0;
  uint32_t rtx_ssrc_ = 0;
  // What a scenario saw of the share's statistics while it ran.
  struct {
    uint32_t loss_x10000 = 0;
    uint32_t target_kbps_before = 0;
    uint32_t target_kbps_min = 0;
    uint32_t target_kbps_after = 0;
    uint64_t keyframes_emitted = 0;
    uint64_t keyframes_allowed = 0;  // by the budget's pacing, over the time the share ran
    size_t probes_started = 0;
    size_t probes_sent = 0;
    bool gated = false;
    bool resumed = false;
    uint64_t idle_frames = 0;
    uint64_t idle_frames_allowed = 0;  // by the idle cadence, over the time the gate was watched
    size_t mid_parked_frames = 0;
    bool low_went_on = false;
    bool mid_woke = false;
    std::optional<bool> mid_woke_with_keyframe;
  } observed_;
  // When the scenario's share was started (the machine's clock, which the share paces on).
  std::chrono::steady_clock::time_point share_started_;
  // Every stream's frames, by SSRC, once the share stopped.
  std::map<uint32_t, std::vector<ReceivedFrame>> all_frames_;
};

bool share_frames_at_least(const MediaServer& server, size_t n, std::chrono::milliseconds wait = kPatience) {
  return server.wait_until([n](const auto&, const std::vector<ReceivedFrame>& f) { return f.size() >= n; }, wait);
}

// Waits until the server's counts (and the sender's) satisfy `done`.
bool server_sees(const MediaServer& server, const std::function<bool(const MediaServerCounts&)>& done) {
  return server.wait_until([&](const MediaServerCounts& n, const auto&) { return done(n); }, kPatience);
}

// The stamps that read never go back: every picture is a newer capture (or, while no new one
// comes, the last one encoded again), decoded against the references it was encoded with.
void expect_rising_stamps(const std::vector<ReceivedFrame>& frames, bool all_stamps) {
  std::optional<uint32_t> last;
  size_t read = 0;
  for (const auto& f : frames) {
    if (!f.stamp_ms) {
      if (all_stamps) {
        ADD_FAILURE() << "frame " << f.rtp_timestamp << ": " << f.stamp_fault;
      }
      continue;
    }
    ++read;
    if (last) {
      EXPECT_GE(*f.stamp_ms, *last) << "frame " << f.rtp_timestamp;
    }
    last = f.stamp_ms;
  }
  EXPECT_GE(read * 4, frames.size() * 3) << "most frame stamps read";
}

// Every frame the sender encoded arrived and decoded, but for those still queued for the
// network when the share stopped (a stop ends the network thread without sending them: at most
// a full frame channel and the frame being packetised) and those the share counted as dropped
// (a full channel, and the frames held back after it). A loaded machine can also leave a frame
// past its send deadline: the network thread then holds the frames built on it until a repair
// keyframe, which it does not count one by one, so only what was decoded is bounded then.
void expect_all_frames_of_the_sender(const MediaServerCounts& n, uint64_t encoded) {
  EXPECT_LE(n.frames_decoded, encoded);
  const auto& c = capture_counters();
  if (c.net_dropped_stale.load() == 0) {
    EXPECT_GE(n.frames_decoded + capture::pipeline::kFrameChannelCapacity + 1 + c.net_dropped_backlog.load(), encoded)
        << describe_counts(n);
  }
}

// The keyframes the share forced to repair a loss so far.
uint64_t repair_keyframes() { return capture::encode::share_stats().idr_repair.load(); }

// The share's main stream started with one keyframe and had no other, but for the repair
// keyframes of frames a loaded machine left past their send deadline.
void expect_one_keyframe_but_repairs(const MediaServerCounts& n, uint64_t more = 0) {
  EXPECT_GE(n.keyframes_decoded, 1 + more);
  EXPECT_LE(n.keyframes_decoded, 1 + more + repair_keyframes())
      << "no keyframe but the first (and the repairs the share counted); " << describe_counts(n);
}

// The network thread's sends each take 250 ms until frames queued meanwhile have passed their
// 100 ms send deadline, were dropped unsent, and one of them was a frame later frames build on,
// so that the share forces a repair keyframe (an AV1 upper-layer frame needs none). On a quiet
// machine the first stalled send does it; on a loaded one the encoder may deliver no frame, or
// only an upper-layer one, within the first 150 ms of one stall.
void stall_network_thread(MediaServer& s) {
  ASSERT_TRUE(server_sees(s, [](const auto& n) { return n.frames_decoded >= 10; }));
  const uint64_t keyframes = s.counts().keyframes_decoded;
  const uint64_t repairs = repair_keyframes();
  os::sim::FaultPlan::global().add({.call = "udp::send", .kind = os::sim::FaultKind::Delay, .delay = 250ms});
  const bool stale = eventually([&] {
    return capture_counters().net_dropped_stale.load() >= 1 && repair_keyframes() > repairs;
  });
  os::sim::FaultPlan::global().clear();
  ASSERT_TRUE(stale) << "no reference frame went stale behind the stalled sends; " << describe_counts(s.counts());
  // The repair keyframe reached the server.
  ASSERT_TRUE(server_sees(s, [&](const auto& n) { return n.keyframes_decoded > keyframes; }))
      << describe_counts(s.counts());
}

// Nothing decoded against a picture that never arrived: the stream waited for a repair keyframe.
void expect_stale_drops_repaired(const MediaServerCounts& n) {
  EXPECT_GE(capture_counters().net_dropped_stale.load(), 1u) << "frames went stale";
  EXPECT_GE(n.keyframes_decoded, 2u) << "a repair keyframe followed the dropped frames; " << describe_counts(n);
  EXPECT_EQ(n.frames_skipped + n.decode_errors + n.depacketise_errors + n.plis, 0u) << describe_counts(n);
}

// How many frames of the stream `ssrc` the server decoded.
size_t frames_of(const MediaServer& s, uint32_t ssrc) { return s.frames(ssrc).size(); }

// Waits until the server decoded `n` frames of the stream `ssrc`.
bool stream_frames_at_least(const MediaServer& server, uint32_t ssrc, size_t n) {
  return server.wait_until(
      [&](const auto&, const std::vector<ReceivedFrame>& f) {
        size_t k = 0;
        for (const auto& x : f) k += x.ssrc == ssrc;
        return k >= n;
      },
      kPatience);
}

// A clean share runs until this many frames came (about a second and a half).
constexpr size_t kCleanFrames = 45;

TEST_F(ShareEndToEnd, ScenariosAgainstTheMediaServer) {
  const Scenario scenarios[] = {
      {"clean H.264", true, false,
       [](MediaServer& s) { ASSERT_TRUE(share_frames_at_least(s, kCleanFrames)) << describe_counts(s.counts()); },
       [](const MediaServerCounts& n, const std::vector<ReceivedFrame>& f, EventRecorder&) {
         EXPECT_GE(f.size(), kCleanFrames);
         expect_one_keyframe_but_repairs(n);
         expect_all_frames_of_the_sender(n, sender().frames_encoded);
         EXPECT_EQ(n.frames_skipped + n.decode_errors + n.depacketise_errors + n.plis, 0u) << describe_counts(n);
         EXPECT_EQ(n.main_feedback.nacked, 0u);
       }},
      {"clean AV1 with temporal layers and the dependency descriptor", false, true,
       [](MediaServer& s) { ASSERT_TRUE(share_frames_at_least(s, kCleanFrames)) << describe_counts(s.counts()); },
       [](const MediaServerCounts& n, const std::vector<ReceivedFrame>& f, EventRecorder&) {
         EXPECT_GE(f.size(), kCleanFrames);
         EXPECT_EQ(n.frames_skipped + n.decode_errors + n.depacketise_errors + n.descriptor_errors + n.plis, 0u)
             << describe_counts(n);
         expect_all_frames_of_the_sender(n, sender().frames_encoded);
         std::set<int> layers;
         for (const auto& x : f) layers.insert(x.temporal_id);
         EXPECT_EQ(layers, (std::set<int>{0, 1, 2}));
       },
       false},
      {"10 % loss repaired by NACK and RTX", true, false,
       [this](MediaServer& s) {
         const size_t before = s.frames().size();
         s.set_loss_percent(10);
         // About two seconds of frames through the lossy link, and the receiver's reports of
         // the loss reaching the controller.
         ASSERT_TRUE(share_frames_at_least(s, before + 60)) << describe_counts(s.counts());
         EXPECT_TRUE(eventually([] { return capture_stats().loss_x10000.load() > 0; }))
             << "the receiver's reports reached the controller as loss";
         observed_.loss_x10000 = capture_stats().loss_x10000.load();
         s.set_loss_percent(0);
         // Every packet lost before the link healed was retransmitted.
         const uint64_t dropped = s.counts().dropped_random;
         EXPECT_TRUE(server_sees(s, [&](const auto& n) { return n.main_feedback.recovered >= dropped; }))
             << describe_counts(s.counts());
       },
       [this](const MediaServerCounts& n, const std::vector<ReceivedFrame>& f, EventRecorder&) {
         EXPECT_GE(f.size(), 60u);
         EXPECT_GT(n.dropped_random, 0u);
         EXPECT_GT(observed_.loss_x10000, 0u) << "the receiver's reports reached the controller as loss";
         EXPECT_EQ(n.frames_skipped + n.decode_errors + n.plis, 0u) << describe_counts(n);
         EXPECT_EQ(n.main_feedback.recovered, n.dropped_random) << describe_counts(n);
         EXPECT_EQ(sender().rtx_pkts, n.rtx_packets) << "the sender counted the retransmissions that came";
       }},
      {"a burst lost for good repaired by a keyframe", true, false,
       [](MediaServer& s) {
         const uint64_t keyframes = s.counts().keyframes_decoded;
         s.lose_burst(3);
         // The burst holds every later frame until the server gives it up: a keyframe decoded
         // after the burst is one sent after the give-up's PLI.
         ASSERT_TRUE(server_sees(s, [&](const auto& n) {
           return n.frames_skipped >= 1 && n.keyframes_decoded > keyframes && sender().pli >= 1;
         })) << describe_counts(s.counts());
       },
       [](const MediaServerCounts& n, const std::vector<ReceivedFrame>&, EventRecorder&) {
         EXPECT_GE(n.frames_skipped, 1u);
         EXPECT_GE(n.plis, 1u);
         EXPECT_GE(n.keyframes_decoded, 2u) << describe_counts(n);
         EXPECT_EQ(n.decode_errors, 0u);
         EXPECT_GE(sender().pli, 1u) << "the sender took the PLI as a keyframe request";
       },
       true, false, true},
      {"a PLI repaired by a keyframe", false, true,
       [this](MediaServer& s) {
         const uint64_t keyframes = s.counts().keyframes_decoded;
         s.request_keyframe(main_ssrc_);
         ASSERT_TRUE(server_sees(s, [&](const auto& n) { return sender().pli >= 1 && n.keyframes_decoded > keyframes; }))
             << describe_counts(s.counts());
       },
       [](const MediaServerCounts& n, const std::vector<ReceivedFrame>&, EventRecorder&) {
         EXPECT_EQ(n.plis, 1u);
         expect_one_keyframe_but_repairs(n, 1);
         EXPECT_EQ(sender().pli, 1u);
         EXPECT_EQ(n.frames_skipped + n.decode_errors, 0u);
       },
       false},
      {"a PLI storm paced by the keyframe budget", true, false,
       [this](MediaServer& s) {
         // One PLI every 50 ms, each heard before the next is sent (the sender takes PLIs that
         // reach it together as one request).
         for (uint64_t i = 1; i <= 20; ++i) {
           s.request_keyframe(main_ssrc_);
           ASSERT_TRUE(eventually([i] { return sender().pli >= i; })) << "the sender heard PLI " << i;
           std::this_thread::sleep_for(50ms);
         }
         observed_.keyframes_emitted = capture_stats().keyframes_emitted.load();
         // The budget forces a keyframe at most every 700 ms (its narrowest pacing): besides the
         // first keyframe, one at once and one per pacing over the time the share ran so far.
         const auto ran = std::chrono::steady_clock::now() - share_started_;
         observed_.keyframes_allowed = 2 + uint64_t(ran / 700ms);
       },
       [this](const MediaServerCounts& n, const std::vector<ReceivedFrame>&, EventRecorder&) {
         EXPECT_EQ(n.plis, 20u);
         EXPECT_EQ(sender().pli, 20u);
         EXPECT_GE(observed_.keyframes_emitted, 2u) << "the storm got a keyframe";
         EXPECT_LE(observed_.keyframes_emitted, std::min<uint64_t>(observed_.keyframes_allowed, 20))
             << "but not one per PLI";
         EXPECT_EQ(n.frames_skipped + n.decode_errors, 0u) << describe_counts(n);
       }},
      {"frames gone stale behind a stalled network thread: H.264 repaired by a keyframe", true, false,
       [](MediaServer& s) { stall_network_thread(s); },
       [](const MediaServerCounts& n, const std::vector<ReceivedFrame>&, EventRecorder&) {
         expect_stale_drops_repaired(n);
       }},
      {"frames gone stale behind a stalled network thread: AV1 with temporal layers", false, true,
       [](MediaServer& s) { stall_network_thread(s); },
       [](const MediaServerCounts& n, const std::vector<ReceivedFrame>&, EventRecorder&) {
         expect_stale_drops_repaired(n);
       },
       false},
      {"a delay ramp lowers the target, a probe cluster tests the link after the drop, the target climbs back", true,
       false,
       [this](MediaServer& s) {
         const LogCapture& log = *log_;
         ASSERT_TRUE(share_frames_at_least(s, 30)) << describe_counts(s.counts());
         observed_.target_kbps_before = capture_stats().target_kbps.load();
         observed_.target_kbps_min = observed_.target_kbps_before;
         const auto lowest = [this] {
           observed_.target_kbps_min = std::min(observed_.target_kbps_min, capture_stats().target_kbps.load());
           return observed_.target_kbps_min;
         };
         // The delay grows until the delay cap has lowered the target and the drop has started a
         // probe cluster toward the old level (however long a loaded machine takes for both).
         s.set_delay(0ms, 300ms, 900ms);
         EXPECT_TRUE(eventually([&] {
           observed_.probes_started = log.matching("(PostDrop) at").size();
           return lowest() < observed_.target_kbps_before && observed_.probes_started >= 1;
         })) << "growing delay lowered the target and a probe cluster followed the drop";
         s.set_delay(0ms);
         EXPECT_TRUE(eventually([&] {
           observed_.target_kbps_after = capture_stats().target_kbps.load();
           observed_.probes_sent = log.matching("[NetSender] Probe cluster #").size();
           return observed_.probes_sent >= 1 && observed_.target_kbps_after > lowest();
         }));
       },
       [this](const MediaServerCounts& n, const std::vector<ReceivedFrame>&, EventRecorder&) {
         EXPECT_GT(observed_.target_kbps_before, 0u);
         EXPECT_LT(observed_.target_kbps_min, observed_.target_kbps_before) << "growing delay lowered the target";
         EXPECT_GE(observed_.probes_started, 1u) << "the drop is followed by a probe cluster toward the old level";
         EXPECT_GE(observed_.probes_sent, 1u) << "which the net sender ran";
         EXPECT_GT(observed_.target_kbps_after, observed_.target_kbps_min) << "the target climbs back once the delay is gone";
         EXPECT_EQ(n.decode_errors, 0u) << describe_counts(n);
       }},
      {"audience gating: no watchers idle the share, a watcher resumes it with a keyframe", true, false,
       [this](MediaServer& s) {
         stream_watchers.count.store(0);
         observed_.gated = eventually([] { return capture_stats().audience_gated.load(); });
         // Counted where the frames are made, over a second and a half of the machine's clock
         // (a busy machine stretches the window, and the bound with it).
         const uint64_t encoded = sender().frames_encoded;
         const uint64_t repairs = repair_keyframes();
         const auto from = std::chrono::steady_clock::now();
         std::this_thread::sleep_for(1500ms);
         observed_.idle_frames = sender().frames_encoded - encoded;
         const auto watched = std::chrono::steady_clock::now() - from;
         // One frame a second and one more at each end of the window; the pictures the encoder
         // still held as the gate closed (a loaded machine finishes them late); and a repair
         // keyframe for each frame a loaded machine left past its send deadline. The full rate
         // would bring 30 frames a second.
         observed_.idle_frames_allowed = 2 + uint64_t(watched / 1s) + capture::encode::kNvencSlots +
                                         (repair_keyframes() - repairs);
         const uint64_t keyframes = s.counts().keyframes_decoded;
         stream_watchers.count.store(2);
         observed_.resumed = server_sees(s, [&](const auto& n) {
           return !capture_stats().audience_gated.load() && n.keyframes_decoded > keyframes;
         });
       },
       [this](const MediaServerCounts& n, const std::vector<ReceivedFrame>&, EventRecorder&) {
         EXPECT_TRUE(observed_.gated);
         EXPECT_LE(observed_.idle_frames, observed_.idle_frames_allowed) << "the idle cadence, not 30 frames a second";
         EXPECT_TRUE(observed_.resumed) << "the returning audience starts from a keyframe; " << describe_counts(n);
         EXPECT_GE(n.keyframes_decoded, 2u);
         EXPECT_EQ(n.decode_errors + n.frames_skipped, 0u);
       }},
      {"a viewer join, whose PLI gets a keyframe", true, false,
       [this](MediaServer& s) {
         // The new viewer's PLI comes inside the join window the share opened for it.
         viewer_joined.store(true);
         ASSERT_TRUE(eventually([] { return !viewer_joined.load(); })) << "the share took the join";
         const uint64_t keyframes = s.counts().keyframes_decoded;
         s.request_keyframe(main_ssrc_);
         EXPECT_TRUE(server_sees(s, [&](const auto& n) { return n.keyframes_decoded > keyframes; }))
             << describe_counts(s.counts());
       },
       [](const MediaServerCounts& n, const std::vector<ReceivedFrame>&, EventRecorder&) {
         EXPECT_GE(n.keyframes_decoded, 2u) << "the new viewer gets a keyframe; " << describe_counts(n);
         EXPECT_EQ(n.decode_errors + n.frames_skipped, 0u);
       }},
      {"H.264 simulcast with the mid rung parked and woken", true, false,
       [this](MediaServer& s) {
         ASSERT_TRUE(stream_frames_at_least(s, mid_ssrc(), 10) && stream_frames_at_least(s, low_ssrc(), 10))
             << describe_counts(s.counts());
         stream_watchers.mid_demand.store(0);
         ASSERT_TRUE(eventually([] { return capture_stats().mid_idle.load(); })) << "the mid rung parked";
         const auto parked = std::chrono::steady_clock::now();
         // What the rung sent before it parked has arrived; from here on it sends nothing, while
         // the low rung goes on.
         ASSERT_TRUE(s.drain(kPatience));
         const size_t mid_before = frames_of(s, mid_ssrc());
         const size_t low_before = frames_of(s, low_ssrc());
         observed_.low_went_on = stream_frames_at_least(s, low_ssrc(), low_before + 30);
         // A rung parked for a second or more wakes with a keyframe (after a shorter pause it
         // goes on from the pictures the receiver still has).
         std::this_thread::sleep_until(parked + 1200ms);
         ASSERT_TRUE(s.drain(kPatience));
         const size_t mid_parked = frames_of(s, mid_ssrc());
         observed_.mid_parked_frames = mid_parked - mid_before;
         stream_watchers.mid_demand.store(1);
         observed_.mid_woke = stream_frames_at_least(s, mid_ssrc(), mid_parked + 5);
         const auto mid = s.frames(mid_ssrc());
         if (mid.size() > mid_parked) observed_.mid_woke_with_keyframe = mid[mid_parked].keyframe;
       },
       [this](const MediaServerCounts& n, const std::vector<ReceivedFrame>& f, EventRecorder&) {
         EXPECT_GE(f.size(), 30u) << "the main stream";
         // The frame the rung had in hand as it parked may still have gone out.
         EXPECT_LE(observed_.mid_parked_frames, 1u) << "the parked mid rung sends nothing";
         EXPECT_TRUE(observed_.low_went_on) << "the low rung goes on";
         EXPECT_TRUE(observed_.mid_woke) << "the mid rung sends again once woken";
         EXPECT_EQ(observed_.mid_woke_with_keyframe, true) << "the woken mid rung starts with a keyframe";
         EXPECT_EQ(n.decode_errors + n.depacketise_errors, 0u) << describe_counts(n);
         for (uint32_t rung : {low_ssrc(), mid_ssrc()}) {
           EXPECT_GE(all_frames_.at(rung).size(), 10u) << rung;
           expect_rising_stamps(all_frames_.at(rung), true);
         }
       },
       true, true},
      {"a tampered SRTCP packet is dropped and counted", true, false,
       [this](MediaServer& s) {
         s.request_tampered_keyframe(main_ssrc_);
         // Once the sender dropped it, the PLI has had whatever effect it will have.
         ASSERT_TRUE(server_sees(s, [](const auto& n) { return n.tampered == 1 && sender().srtp_drop >= 1; }))
             << describe_counts(s.counts());
       },
       [this](const MediaServerCounts& n, const std::vector<ReceivedFrame>&, EventRecorder&) {
         EXPECT_EQ(n.tampered, 1u);
         EXPECT_EQ(sender().srtp_drop, 1u);
         EXPECT_EQ(sender().pli, 0u) << "the tampered PLI asked for nothing";
         expect_one_keyframe_but_repairs(n);
       }},
  };
  for (const Scenario& c : scenarios) {
    SCOPED_TRACE(c.name);
    observed_ = {};
    LogCapture log(core::log::Level::Info);
    log_ = &log;
    MediaServer server(server_config(c.h264, c.simulcast, c.quick_give_up));
    share_started_ = std::chrono::steady_clock::now();
    ASSERT_TRUE(start_share(server, c.h264, c.svc, c.simulcast));
    ASSERT_TRUE(share_frames_at_least(server, 5)) << describe_counts(server.counts()) << " error: " << capture_error().value_or("");
    c.during(server);
    stream_watchers.reset();
    // A stop asked for by a command ends the share quietly; what it sent has then reached the
    // server.
    stop_capture_task();
    ASSERT_TRUE(server.drain(kPatience));
    const auto frames = server.frames(main_ssrc_);
    const auto counts = server.counts();
    all_frames_.clear();
    for (uint32_t ssrc : {main_ssrc_, low_ssrc(), mid_ssrc()}) all_frames_[ssrc] = server.frames(ssrc);
    expect_rising_stamps(frames, c.all_stamps);
    EXPECT_EQ(counts.srtp_failures + counts.srtcp_failures + counts.unknown, 0u) << describe_counts(counts);
    EXPECT_GE(counts.sender_reports, 1u);
    EXPECT_FALSE(events_->wait_for("native-capture-stopped", 0ms));
    // The share's end tells what became of every frame of every stream it encoded.
    std::vector<LogCapture::Line> ends;
    EXPECT_TRUE(eventually([&] { return !(ends = log.matching(test::kShareEnded)).empty(); }));
    ASSERT_EQ(ends.size(), 1u);
    const auto end = test::read_share_end(ends[0].message);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->adds_up()) << end->text;
    EXPECT_GE(end->sent, frames.size()) << end->text;
    c.check(counts, frames, *events_);
    log_ = nullptr;
  }
}

// What ffprobe makes of a file: its codec name, size and packet count, or its complaint.
std::string ffprobe_summary(const std::filesystem::path& file) {
  const std::string cmd = "ffprobe -v error -count_packets -show_entries stream=codec_name,width,height,nb_read_packets "
                          "-of compact '" + file.string() + "' 2>&1";
  std::string out;
  FILE* f = ::popen(("exec </dev/null; " + cmd).c_str(), "r");
  if (!f) return "popen failed";
  char buf[1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

TEST_F(ShareEndToEnd, AnAv1RecordingReadsBackWithFfprobeAndDav1d) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vedur-e2e-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  const std::filesystem::path file = dir / "share.ivf";
  MediaServer server(server_config(false));
  ASSERT_TRUE(start_share(server, false, true));
  ASSERT_TRUE(share_frames_at_least(server, 5)) << describe_counts(server.counts());
  const uint64_t encoded = capture_stats().frames_encoded.load();
  arm_recording(file.string());
  // The frames encoded while the recording is armed go into it.
  ASSERT_TRUE(eventually([&] { return capture_stats().frames_encoded.load() >= encoded + 30; }));
  recording_armed.store(false);
  stop_capture_task();

  std::string error;
  const auto ivf = vedur_peers::read_ivf(file.string(), &error);
  ASSERT_TRUE(ivf) << error;
  EXPECT_EQ(ivf->fourcc, "AV01");
  EXPECT_EQ(ivf->width, int(CounterSource::kWidth));
  EXPECT_EQ(ivf->height, int(CounterSource::kHeight));
  ASSERT_GE(ivf->frames.size(), 20u);
  // dav1d decodes the recording from its first frame on, and the pictures show the share's
  // captures in order.
  const auto decoded = vedur_peers::decode_av1(ivf->frames);
  EXPECT_EQ(decoded.error, "");
  ASSERT_EQ(decoded.pictures.size(), ivf->frames.size());
  std::optional<uint32_t> last;
  size_t read = 0;
  for (const auto& p : decoded.pictures) {
    const auto stamp = vedur_peers::read_frame_stamp(p.y.data(), size_t(p.width), p.width, p.height);
    if (!stamp.stamp_ms) continue;
    ++read;
    if (last) {
      EXPECT_GE(*stamp.stamp_ms, *last);
    }
    last = stamp.stamp_ms;
  }
  EXPECT_GE(read * 4, decoded.pictures.size() * 3);
  EXPECT_EQ(ffprobe_summary(file), fmt::format("stream|codec_name=av1|width={}|height={}|nb_read_packets={}\n",
                                               CounterSource::kWidth, CounterSource::kHeight, ivf->frames.size()));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST_F(ShareEndToEnd, ASourceWindowThatClosesHandsTheShareToItsCompanion) {
  // The counter window belongs to a game whose client (a companion to fall back to) shows a
  // larger counter window.
  load_scenario(R"({
    "monitors": [{"handle": 65537, "device": "\\\\.\\DISPLAY1", "rect": [0, 0, 1280, 720],
                  "refreshHz": 60, "primary": true}],
    "processes": [{"pid": 4100, "parent": 4, "image": "C:\\Games\\League of Legends.exe"},
                  {"pid": 4200, "parent": 4, "image": "C:\\Games\\LeagueClientUx.exe"}],
    "windows": [{"handle": 786448, "pid": 4100, "class": "Game", "title": "Game",
                 "rect": [40, 40, 360, 220], "picture": {"kind": "counter"}},
                {"handle": 786464, "pid": 4200, "class": "Client", "title": "Client",
                 "rect": [400, 40, 880, 340], "picture": {"kind": "counter"}}],
    "gpu": {"vendorId": 4318, "nvenc": {}}
  })");
  MediaServer server(server_config(true));
  ASSERT_TRUE(start_share(server, true, false));
  ASSERT_TRUE(share_frames_at_least(server, 5)) << describe_counts(server.counts()) << " error: " << capture_error().value_or("");
  ASSERT_TRUE(os::sim::World::global().close_window(kCounterWindow));
  const auto switched = events_->wait_for("native-capture-target-switched", kPatience);
  ASSERT_TRUE(switched) << "the share moved to the companion; error: " << capture_error().value_or("");
  EXPECT_NE(switched->find("hwnd:786464"), std::string::npos) << *switched;
  // The companion's pictures arrive at its size, from a keyframe on.
  ASSERT_TRUE(server.wait_until(
      [](const auto&, const std::vector<ReceivedFrame>& f) {
        size_t big = 0;
        for (const auto& x : f) big += x.width == 480 && x.height == 300;
        return big >= 10;
      },
      kPatience))
      << describe_counts(server.counts());
  stop_capture_task();
  const auto frames = server.frames(main_ssrc_);
  size_t first_big = 0;
  while (first_big < frames.size() && frames[first_big].width != 480) ++first_big;
  ASSERT_LT(first_big, frames.size());
  EXPECT_TRUE(frames[first_big].keyframe);
  expect_rising_stamps(frames, true);
  const auto counts = server.counts();
  EXPECT_EQ(counts.decode_errors + counts.depacketise_errors, 0u) << describe_counts(counts);
  EXPECT_FALSE(events_->wait_for("native-capture-stopped", 0ms)) << "the share went on";
}

// An NVIDIA machine whose driver also carries the AMD runtime and whose Media Foundation lists
// NVIDIA's H.264 transform. NVENC is the share's first encoder. When it fails mid-share, the
// share passes NVENC over at run time and steps down: AMF opens only on an AMD adapter, so it is
// passed over at creation, and the share lands on Media Foundation and streams on, starting
// with a keyframe. Two ways to fail: encode calls that fail, and encode calls that take the
// picture and never finish it (the ring of input slots fills and stays full).
TEST_F(ShareEndToEnd, AFailingEncoderIsDemotedAndTheReceiverGetsAKeyframeAfterIt) {
  load_scenario(R"({
    "monitors": [{"handle": 65537, "device": "\\\\.\\DISPLAY1", "rect": [0, 0, 1280, 720],
                  "refreshHz": 60, "primary": true}],
    "processes": [{"pid": 4100, "parent": 4, "image": "C:\\Tools\\counter.exe"}],
    "windows": [{"handle": 786448, "pid": 4100, "class": "CounterWindow", "title": "Counter",
                 "rect": [40, 40, 360, 220], "picture": {"kind": "counter"}}],
    "gpu": {"vendorId": 4318, "nvenc": {}, "amf": {},
            "mfEncoders": [{"name": "NVIDIA H.264 Encoder MFT", "codec": "h264", "vendorId": 4318}]}
  })");
  const struct {
    const char* name;
    os::sim::Fault fault;
  } faults[] = {
      {"encode calls fail", {.call = "NvEncEncodePicture", .kind = os::sim::FaultKind::Fail, .code = 0x14}},
      {"encode calls take the picture and never finish it",
       {.call = "NvEncEncodePicture:completion", .kind = os::sim::FaultKind::Fail}},
  };
  for (const auto& c : faults) {
    SCOPED_TRACE(c.name);
    MediaServer server(server_config(true));
    ASSERT_TRUE(start_share(server, true, false));
    ASSERT_TRUE(share_frames_at_least(server, 5)) << describe_counts(server.counts()) << " error: " << capture_error().value_or("");
    os::sim::FaultPlan::global().add(c.fault);
    const size_t before = server.frames(main_ssrc_).size();
    const size_t seen = events_->count("native-capture-backend-changed");
    const auto changed = events_->wait_for_more("native-capture-backend-changed", seen, kPatience);
    ASSERT_TRUE(changed) << "the share moved off the failing encoder; error: " << capture_error().value_or("")
                         << "; " << describe_counts(server.counts());
    const auto event = nlohmann::json::parse(*changed);
    EXPECT_EQ(event.value("from", ""), "NVENC") << *changed;
    EXPECT_EQ(event.value("to", ""), "MF") << *changed;
    const auto passed = event.value("passedOver", std::vector<std::string>{});
    ASSERT_EQ(passed.size(), 2u) << *changed;
    EXPECT_EQ(passed[0].rfind("NVENC: at runtime: ", 0), 0u) << passed[0];
    EXPECT_EQ(passed[1].rfind("AMF: ", 0), 0u) << passed[1];
    // The new encoder's pictures arrive, from a keyframe on, and decode.
    ASSERT_TRUE(server.wait_until(
        [&](const auto&, const std::vector<ReceivedFrame>& f) { return f.size() >= before + 10; }, kPatience))
        << describe_counts(server.counts());
    stop_capture_task();
    os::sim::FaultPlan::global().clear();
    const auto frames = server.frames(main_ssrc_);
    ASSERT_GT(frames.size(), before);
    // Pictures the old encoder finished just before the fault may still have been on the way when
    // `before` was read; the new encoder's first picture is the one after the gap the failing
    // encoder left in the frame stamps (its pictures from the fault to the switch never came).
    size_t first_new = before;
    for (size_t k = std::max<size_t>(before, 1); k < frames.size(); ++k) {
      if (frames[k].stamp_ms && frames[k - 1].stamp_ms && *frames[k].stamp_ms > *frames[k - 1].stamp_ms + 500) {
        first_new = k;
        break;
      }
    }
    EXPECT_TRUE(frames[first_new].keyframe) << "the first picture after the fault is the new encoder's keyframe";
    expect_rising_stamps(frames, true);
    const auto counts = server.counts();
    EXPECT_EQ(counts.decode_errors + counts.depacketise_errors, 0u) << describe_counts(counts);
    EXPECT_FALSE(events_->wait_for("native-capture-stopped", 0ms)) << "the share went on";
  }
}

TEST_F(ShareEndToEnd, ASourceWindowThatClosesEndsTheShareWithItsReason) {
  MediaServer server(server_config(true));
  ASSERT_TRUE(start_share(server, true, false));
  ASSERT_TRUE(share_frames_at_least(server, 5)) << describe_counts(server.counts());
  ASSERT_TRUE(os::sim::World::global().close_window(kCounterWindow));
  const auto stopped = events_->wait_for("native-capture-stopped", kPatience);
  ASSERT_TRUE(stopped) << "an end nobody asked for is announced";
  EXPECT_NE(stopped->find("reason"), std::string::npos) << *stopped;
  // Nothing more is sent once it ended: what it sent before has reached the server, and a
  // while later nothing else has.
  ASSERT_TRUE(server.drain(kPatience));
  const uint64_t media = server.counts().media_packets;
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(server.drain(kPatience));
  EXPECT_EQ(server.counts().media_packets, media);
}


// The frames from the first one of `width` x `height` on; empty when none came.
std::vector<ReceivedFrame> frames_from_size(const std::vector<ReceivedFrame>& frames, int width, int height) {
  size_t first = 0;
  while (first < frames.size() && (frames[first].width != width || frames[first].height != height)) ++first;
  return {frames.begin() + std::ptrdiff_t(first), frames.end()};
}

bool frames_of_size(const MediaServer& server, int width, int height, size_t n, std::chrono::milliseconds wait = kPatience) {
  return server.wait_until(
      [=](const auto&, const std::vector<ReceivedFrame>& f) {
        size_t seen = 0;
        for (const auto& x : f) seen += x.width == width && x.height == height;
        return seen >= n;
      },
      wait);
}

TEST_F(ShareEndToEnd, AWindowResizedMidShareIsEncodedAtItsNewSizeFromAKeyframe) {
  MediaServer server(server_config(true));
  ASSERT_TRUE(start_share(server, true, false));
  ASSERT_TRUE(share_frames_at_least(server, 5)) << describe_counts(server.counts()) << " error: " << capture_error().value_or("");
  const size_t before = server.frames(main_ssrc_).size();
  ASSERT_TRUE(os::sim::World::global().resize(kCounterWindow, 400, 240));
  // The share waits for the size to settle, then rebuilds its encoder at the new size.
  ASSERT_TRUE(frames_of_size(server, 400, 240, 10)) << describe_counts(server.counts())
                                                    << " error: " << capture_error().value_or("");
  stop_capture_task();
  const auto frames = server.frames(main_ssrc_);
  const auto resized = frames_from_size(frames, 400, 240);
  ASSERT_FALSE(resized.empty());
  EXPECT_TRUE(resized.front().keyframe) << "the receiver decodes the new size from a keyframe";
  for (const auto& f : resized) {
    EXPECT_EQ(f.width, 400) << "no picture of the old size after the new one";
    EXPECT_EQ(f.height, 240);
  }
  ASSERT_LT(resized.size(), frames.size()) << "the old size came first";
  // While the size settles, the pool's old-size pictures (the larger window cut to them) go on
  // being encoded; their stamps do not read, but they decode.
  expect_rising_stamps({frames.begin(), frames.begin() + std::ptrdiff_t(before)}, true);
  expect_rising_stamps(resized, true);
  const auto counts = server.counts();
  EXPECT_EQ(counts.decode_errors + counts.depacketise_errors + counts.frames_skipped, 0u) << describe_counts(counts);
  EXPECT_FALSE(events_->wait_for("native-capture-stopped", 0ms)) << "the share went on";
}

// Two unrelated windows showing the counter picture (no companions between them).
constexpr uint64_t kOtherWindow = 0xC0020;
const char* const kTwoWindowDesktop = R"({
  "monitors": [{"handle": 65537, "device": "\\\\.\\DISPLAY1", "rect": [0, 0, 1280, 720],
                "refreshHz": 60, "primary": true}],
  "processes": [{"pid": 4100, "parent": 4, "image": "C:\\Tools\\counter.exe"},
                {"pid": 4200, "parent": 4, "image": "C:\\Tools\\other.exe"}],
  "windows": [{"handle": 786448, "pid": 4100, "class": "CounterWindow", "title": "Counter",
               "rect": [40, 40, 360, 220], "picture": {"kind": "counter"}},
              {"handle": 786464, "pid": 4200, "class": "OtherWindow", "title": "Other",
               "rect": [400, 40, 880, 340], "picture": {"kind": "counter"}}],
  "gpu": {"vendorId": 4318, "nvenc": {}}
})";

// switch_capture_target as the page calls it, through the dispatcher; the answer's JSON.
std::string call_switch(const std::shared_ptr<os::shell::AppCore>& app, const std::string& target_id) {
  std::promise<std::string> answer;
  auto got = answer.get_future();
  os::shell::CommandRequest r;
  r.name = "switch_capture_target";
  r.payload = nlohmann::json{{"targetId", target_id}};
  r.app = os::shell::AppHandle(app);
  auto shared = std::make_shared<std::promise<std::string>>(std::move(answer));
  r.responder = os::shell::Responder("switch_capture_target", [shared](os::shell::Answer a) {
    shared->set_value(std::string(a.kind == os::shell::Answer::Kind::Reject ? "reject " : "resolve ") + a.json);
  });
  EXPECT_TRUE(shell::dispatch_command(std::move(r)));
  if (got.wait_for(kPatience) != std::future_status::ready) return "no answer";
  return got.get();
}

TEST_F(ShareEndToEnd, ASwitchThroughTheCommandMovesTheShareToTheNewTarget) {
  load_scenario(kTwoWindowDesktop);
  MediaServer server(server_config(true));
  ASSERT_TRUE(start_share(server, true, false));
  ASSERT_TRUE(share_frames_at_least(server, 5)) << describe_counts(server.counts()) << " error: " << capture_error().value_or("");
  const std::string other = fmt::format("hwnd:{}", kOtherWindow);
  EXPECT_EQ(call_switch(app_, other), "resolve null");
  const auto switched = events_->wait_for("native-capture-target-switched", kPatience);
  ASSERT_TRUE(switched) << "error: " << capture_error().value_or("");
  EXPECT_EQ(nlohmann::json::parse(*switched), (nlohmann::json{{"newTargetId", other}}));
  // The new target's pictures arrive at its size, from a keyframe on.
  ASSERT_TRUE(frames_of_size(server, 480, 300, 10)) << describe_counts(server.counts());
  stop_capture_task();
  const auto frames = server.frames(main_ssrc_);
  const auto moved = frames_from_size(frames, 480, 300);
  ASSERT_FALSE(moved.empty());
  EXPECT_TRUE(moved.front().keyframe);
  for (const auto& f : moved) EXPECT_EQ(f.width, 480) << "nothing of the old target after the switch";
  const auto counts = server.counts();
  EXPECT_EQ(counts.decode_errors + counts.depacketise_errors + counts.frames_skipped, 0u) << describe_counts(counts);
  EXPECT_FALSE(events_->wait_for("native-capture-stopped", 0ms));
}

TEST_F(ShareEndToEnd, AFailedSwitchLeavesTheShareOnItsSource) {
  load_scenario(kTwoWindowDesktop);
  MediaServer server(server_config(true));
  ASSERT_TRUE(start_share(server, true, false));
  ASSERT_TRUE(share_frames_at_least(server, 5)) << describe_counts(server.counts()) << " error: " << capture_error().value_or("");
  // A window that does not exist, and one that is there but shows nothing (minimised).
  ASSERT_TRUE(os::sim::World::global().minimize(kOtherWindow));
  for (const std::string& target : {std::string("hwnd:12345678"), fmt::format("hwnd:{}", kOtherWindow)}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(call_switch(app_, target), "resolve null") << "a switch is queued; the share tries it";
    const size_t before = server.frames(main_ssrc_).size();
    // Long enough for the switch to be tried and given up (its first-frame wait is 1.5 s).
    ASSERT_TRUE(share_frames_at_least(server, before + 60)) << "the share goes on; " << describe_counts(server.counts());
  }
  EXPECT_FALSE(events_->wait_for("native-capture-target-switched", 0ms));
  EXPECT_FALSE(events_->wait_for("native-capture-stopped", 0ms));
  EXPECT_EQ(capture_error(), std::nullopt);
  stop_capture_task();
  const auto frames = server.frames(main_ssrc_);
  for (const auto& f : frames) {
    EXPECT_EQ(f.width, int(CounterSource::kWidth));
    EXPECT_EQ(f.height, int(CounterSource::kHeight));
  }
  // The old source's stream went on undisturbed.
  expect_one_keyframe_but_repairs(server.counts());
  expect_rising_stamps(frames, true);
}

::testing::AssertionResult ShareEndToEnd::h264_share_streaming(const MediaServer& server) {
  if (!start_share(server, true, false)) return ::testing::AssertionFailure() << "the share did not start";
  if (!share_frames_at_least(server, 5)) {
    return ::testing::AssertionFailure() << describe_counts(server.counts())
                                         << " error: " << capture_error().value_or("");
  }
  return ::testing::AssertionSuccess();
}

// A desktop (whose GPU section comes last) with another GPU section.
std::string desktop_with_gpu(const std::string& desktop, const std::string& gpu) {
  const auto at = desktop.find("\"gpu\": ");
  return desktop.substr(0, at) + "\"gpu\": " + gpu + "\n}";
}
std::string counter_desktop_with_gpu(const std::string& gpu) { return desktop_with_gpu(kCounterDesktop, gpu); }

// A resize or a demotion replaces the share's encoder. At a driver's limit of one session the
// resize closes the old session first, so the share stays on NVENC; an open that fails once is
// tried again a second later; an open that keeps failing ends the share with its reason after a
// bounded number of tries, instead of leaving it on the old picture for good. An old encoder
// still busy with its pictures for longer than its close waits (its GPU takes 300 ms over each
// picture of a full ring, or three seconds over one) lets go of nothing before it is done, which
// the sanitizer build checks. Each new encoder's pictures reach the receiver from a keyframe.
TEST_F(ShareEndToEnd, AResizeOrADemotionReplacingTheEncoderNeverLeavesTheShareFrozen) {
  enum class Outcome { NewSize, Ends, OnMf };
  const char* const nvenc_and_mf =
      R"({"vendorId": 4318, "nvenc": {},
          "mfEncoders": [{"name": "NVIDIA H.264 Encoder MFT", "codec": "h264", "vendorId": 4318}]})";
  const struct {
    const char* name;
    const char* gpu;
    std::optional<os::sim::Fault> fault;
    bool resize;  // else the encoder's failure demotes it
    Outcome outcome;
  } cases[] = {
      {"a resize with one NVENC session at a time",
       R"({"vendorId": 4318, "nvenc": {"maxSessions": 1},
           "mfEncoders": [{"name": "NVIDIA H.264 Encoder MFT", "codec": "h264", "vendorId": 4318}]})",
       std::nullopt, true, Outcome::NewSize},
      {"a resize whose new encoder's open fails once", R"({"vendorId": 4318, "nvenc": {}})",
       os::sim::Fault{.call = "NvEncOpenEncodeSessionEx", .code = 10, .times = 1}, true, Outcome::NewSize},
      {"a resize whose every open fails", R"({"vendorId": 4318, "nvenc": {}})",
       os::sim::Fault{.call = "NvEncOpenEncodeSessionEx", .code = 10}, true, Outcome::Ends},
      {"a resize while the old encoder is still busy", R"({"vendorId": 4318, "nvenc": {}})",
       os::sim::Fault{.call = "NvEncEncodePicture:completion", .kind = os::sim::FaultKind::Delay, .delay = 300ms},
       true, Outcome::NewSize},
      // Two seconds without an answer move the share off NVENC.
      {"a demotion while the old encoder is still busy", nvenc_and_mf,
       os::sim::Fault{.call = "NvEncEncodePicture:completion", .kind = os::sim::FaultKind::Delay, .times = 2,
                      .delay = 3s},
       false, Outcome::OnMf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load_scenario(counter_desktop_with_gpu(c.gpu));
    MediaServer server(server_config(true));
    ASSERT_TRUE(h264_share_streaming(server));
    const size_t changed = events_->count("native-capture-backend-changed");
    const size_t stopped_before = events_->count("native-capture-stopped");
    if (c.fault) os::sim::FaultPlan::global().add(*c.fault);
    if (c.resize) {
      ASSERT_TRUE(os::sim::World::global().resize(kCounterWindow, 400, 240));
    }
    switch (c.outcome) {
      case Outcome::NewSize:
        ASSERT_TRUE(frames_of_size(server, 400, 240, 10, kPatience)) << describe_counts(server.counts())
                                                               << " error: " << capture_error().value_or("");
        EXPECT_EQ(events_->count("native-capture-backend-changed"), changed) << "the share stayed on NVENC";
        EXPECT_EQ(capture::encode::encoder_stats().backend.load(), capture::encode::kStatsBackendNvenc);
        break;
      case Outcome::Ends: {
        const auto stopped = events_->wait_for_more("native-capture-stopped", stopped_before, kPatience);
        ASSERT_TRUE(stopped) << "the share ended; " << describe_counts(server.counts());
        const std::string reason = nlohmann::json::parse(*stopped).value("reason", "");
        EXPECT_EQ(reason.rfind("Video encoder: ", 0), 0u) << reason;
        EXPECT_EQ(capture_error(), reason);
        EXPECT_TRUE(frames_from_size(server.frames(main_ssrc_), 400, 240).empty());
        break;
      }
      case Outcome::OnMf: {
        const auto moved = events_->wait_for_more("native-capture-backend-changed", changed, kPatience);
        ASSERT_TRUE(moved) << "error: " << capture_error().value_or("") << "; " << describe_counts(server.counts());
        EXPECT_EQ(nlohmann::json::parse(*moved).value("to", ""), "MF") << *moved;
        const size_t before = server.frames(main_ssrc_).size();
        ASSERT_TRUE(share_frames_at_least(server, before + 10, kPatience)) << describe_counts(server.counts());
        break;
      }
    }
    stop_capture_task();
    os::sim::FaultPlan::global().clear();
    const auto frames = server.frames(main_ssrc_);
    const auto resized = frames_from_size(frames, 400, 240);
    if (!resized.empty()) {
      EXPECT_TRUE(resized.front().keyframe) << "the receiver decodes the new size from a keyframe";
      expect_rising_stamps(resized, true);
    }
    const auto counts = server.counts();
    EXPECT_EQ(counts.decode_errors + counts.depacketise_errors, 0u) << describe_counts(counts);
    if (c.resize) {
      EXPECT_EQ(counts.frames_skipped, 0u) << describe_counts(counts);
    }
    EXPECT_EQ(events_->count("native-capture-stopped"), stopped_before + (c.outcome == Outcome::Ends ? 1 : 0));
  }
}

// The index of the first frame of `width` x `height` from `from` on; the end when none came.
size_t first_of_size(const std::vector<ReceivedFrame>& frames, size_t from, int width, int height) {
  while (from < frames.size() && (frames[from].width != width || frames[from].height != height)) ++from;
  return from;
}

// A share as a user leads it: the audience leaves and comes back, then the share switches to
// another window, that window is resized, and its encoder fails and is demoted. Each new encoder
// starts from a keyframe that reaches the receiver, and every frame the receiver gets decodes.
TEST_F(ShareEndToEnd, TheAudienceReturnsThenASwitchAResizeAndADemotionLeaveEveryFrameReadable) {
  load_scenario(desktop_with_gpu(kTwoWindowDesktop, R"({"vendorId": 4318, "nvenc": {},
      "mfEncoders": [{"name": "NVIDIA H.264 Encoder MFT", "codec": "h264", "vendorId": 4318}]})"));
  MediaServer server(server_config(true));
  ASSERT_TRUE(h264_share_streaming(server));
  const auto keyframes = [&] { return server.counts().keyframes_decoded; };

  // The audience leaves and comes back: a keyframe for it.
  stream_watchers.count.store(0);
  ASSERT_TRUE(eventually([] { return capture_stats().audience_gated.load(); }));
  const uint64_t keyframes_before = keyframes();
  stream_watchers.count.store(2);
  ASSERT_TRUE(eventually([&] { return !capture_stats().audience_gated.load() && keyframes() > keyframes_before; }))
      << describe_counts(server.counts());

  // A switch to the other window.
  const std::string other = fmt::format("hwnd:{}", kOtherWindow);
  EXPECT_EQ(call_switch(app_, other), "resolve null");
  ASSERT_TRUE(events_->wait_for("native-capture-target-switched", kPatience)) << "error: " << capture_error().value_or("");
  ASSERT_TRUE(frames_of_size(server, 480, 300, 10, kPatience)) << describe_counts(server.counts());

  // That window is resized.
  const size_t before_resize = server.frames(main_ssrc_).size();
  ASSERT_TRUE(os::sim::World::global().resize(kOtherWindow, 560, 360));
  ASSERT_TRUE(frames_of_size(server, 560, 360, 10, kPatience)) << describe_counts(server.counts())
                                                         << " error: " << capture_error().value_or("");

  // Its encoder fails: the share moves to Media Foundation.
  const size_t changed = events_->count("native-capture-backend-changed");
  os::sim::FaultPlan::global().add({.call = "NvEncEncodePicture", .code = 0x14});
  const auto moved = events_->wait_for_more("native-capture-backend-changed", changed, kPatience);
  ASSERT_TRUE(moved) << "error: " << capture_error().value_or("");
  EXPECT_EQ(nlohmann::json::parse(*moved).value("to", ""), "MF") << *moved;
  const size_t before_mf = server.frames(main_ssrc_).size();
  ASSERT_TRUE(share_frames_at_least(server, before_mf + 10, kPatience)) << describe_counts(server.counts());
  stop_capture_task();
  os::sim::FaultPlan::global().clear();

  const auto frames = server.frames(main_ssrc_);
  const size_t switched = first_of_size(frames, 0, 480, 300);
  const size_t resized = first_of_size(frames, switched, 560, 360);
  ASSERT_LT(resized, frames.size());
  EXPECT_TRUE(frames[switched].keyframe) << "the switch's encoder starts with a keyframe";
  EXPECT_TRUE(frames[resized].keyframe) << "the resize's encoder starts with a keyframe";
  for (size_t i = resized; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].width, 560) << i;
    EXPECT_EQ(frames[i].height, 360) << i;
  }
  // While the size settled, the old size's pictures (the larger window cut to them) went on; their
  // stamps do not read, but they decode.
  expect_rising_stamps({frames.begin(), frames.begin() + std::ptrdiff_t(before_resize)}, true);
  expect_rising_stamps({frames.begin() + std::ptrdiff_t(resized), frames.end()}, true);
  const auto counts = server.counts();
  EXPECT_EQ(counts.decode_errors + counts.depacketise_errors + counts.frames_skipped + counts.plis, 0u)
      << describe_counts(counts);
  EXPECT_FALSE(events_->wait_for("native-capture-stopped", 0ms)) << "the share went on";
}

}  // namespace
}  // namespace vedur::test
