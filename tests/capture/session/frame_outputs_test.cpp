// The frame outputs of a share: the frame channel (deadlines, counted drops, a broken layer held
// back until a repair keyframe), the rung gating by audience, demand and link pressure, the
// rungs' per-frame work on real stand-in encoders (alternate phases at 60 fps, keyframes,
// failures), the preview messages and the AV1 recording read back by ffprobe and dav1d.

#include "capture/session/frame_outputs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "capture/encode/amf/session.h"
#include "capture/encode/encoder.h"
#include "capture/encode/encoder_stats.h"
#include "capture/encode/nvenc/nvenc.h"
#include "capture/encode/share_stats.h"
#include "capture/session/slots.h"
#include "capture/session/stats.h"
#include "capture/wire/counters.h"
#include "capture/wire/rtp.h"
#include "ivf_reader.h"
#include "os/dynlib/fixture.h"
#include "os/encoders/pictures.h"
#include "os/sim/fault_plan.h"
#include "support/files.h"
#include "support/gpu.h"
#include "support/log_capture.h"
#include "support/quiet.h"
#include "support/wait.h"
#include "video_decoders.h"

namespace vedur::test {
namespace {

using namespace capture::session;
using capture::wire::capture_counters;
using namespace std::chrono_literals;
using capture::wire::EncodedPacket;
using capture::encode::SimRung;
using capture::pipeline::OutgoingFrame;
using core::Duration;
using core::Instant;
using core::log::Level;
namespace enc = capture::encode;
namespace fs = std::filesystem;
namespace gpu = os::gpu;
namespace sim = os::sim;

constexpr const char* kLog = "app_lib::capture::session::run";

EncodedPacket packet(uint8_t tag, bool keyframe = false, uint8_t temporal_id = 0) {
  return EncodedPacket{{tag, 0xAB, tag}, tag, 20, keyframe, temporal_id};
}

// The statistics fields written here, on their own atomics.
struct Stats {
  std::atomic<uint64_t> bytes_sent{0};
  std::atomic<uint64_t> idr_switch{0};
  std::atomic<bool> rungs_idle{false};
  std::atomic<bool> mid_idle{false};
  OutputStats refs{bytes_sent, idr_switch, rungs_idle, mid_idle};
};

// What send_encoded_frame works on: a frame channel, a virtual clock and the share's budgets.
struct Link {
  explicit Link(size_t capacity = capture::pipeline::kFrameChannelCapacity) {
    auto [tx, rx] = core::channel<OutgoingFrame>(capacity);
    frames = std::move(tx);
    received = std::move(rx);
    budget = enc::keyframe_budget_new(clock);
  }
  FrameLink link() { return FrameLink{frames, clock, interval, budget, rungs, state, &counts}; }
  std::vector<OutgoingFrame> take() {
    std::vector<OutgoingFrame> out;
    while (auto f = received.try_recv()) out.push_back(std::move(*f));
    return out;
  }

  core::VirtualClock clock;
  capture::pipeline::FrameSender frames;
  capture::pipeline::FrameReceiver received;
  Duration interval = 33'333'333ns;
  enc::KeyframeBudget budget;
  std::vector<SimRung> rungs;
  FrameChannelState state;
  capture::wire::ShareFrameCounts counts;
};

// --- the frame channel -------------------------------------------------------------------------

TEST(FrameChannel, QueuesThePacketWithItsCaptureInstantDeadlineAndLayer) {
  struct Case {
    Duration interval;
    Duration send_delay;
  };
  const Case cases[] = {
      {33'333'333ns, 100ms},  // 30 fps: twice the interval is below 100 ms
      {16'666'666ns, 100ms},  // 60 fps
      {50ms, 100ms},          // exactly 100 ms
      {50'000'001ns, 100'000'002ns},
      {100ms, 200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval.count());
    Link l;
    l.interval = c.interval;
    l.clock.advance(5s);
    const Instant captured = l.clock.now() - 20ms;
    auto link = l.link();
    for (uint8_t layer : {0, 2}) send_encoded_frame(link, layer, packet(7 + layer, layer == 2), captured);
    auto got = l.take();
    ASSERT_EQ(got.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const uint8_t layer = i == 0 ? 0 : 2;
      EXPECT_EQ(got[i].layer, layer);
      EXPECT_EQ(got[i].captured_at, captured);
      EXPECT_EQ(got[i].deadline, l.clock.now() + c.send_delay);
      EXPECT_EQ(got[i].packet.data, packet(7 + layer).data);
      EXPECT_EQ(got[i].packet.timestamp, 7u + layer);
      EXPECT_EQ(got[i].packet.avg_qp, 20u);
      EXPECT_EQ(got[i].packet.keyframe, layer == 2);
    }
  }
}

// A layer's frames are stamped in the order they are queued: a frame captured before (or at) the
// frame queued before it on its layer goes out one RTP tick after that frame; each layer keeps
// its own order.
TEST(FrameChannel, ALayersCaptureInstantsOnlyGrow) {
  struct Send {
    uint8_t layer;
    Duration captured;  // after the start
    Duration stamped;
  };
  constexpr Duration step = kMinFrameStampStep;
  const Send sends[] = {
      {0, 100ms, 100ms},
      {0, 50ms, 100ms + step},              // captured before the frame sent before it
      {0, 100ms + step, 100ms + 2 * step},  // at it
      {1, 40ms, 40ms},                      // another layer: its own first frame
      {0, 133ms, 133ms},                    // later: its own instant
      {1, 30ms, 40ms + step},
  };
  Link l;
  const Instant start = l.clock.now();
  auto link = l.link();
  for (const auto& s : sends) send_encoded_frame(link, s.layer, packet(1), start + s.captured);
  const auto got = l.take();
  ASSERT_EQ(got.size(), std::size(sends));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].layer, sends[i].layer);
    EXPECT_EQ(got[i].captured_at - start, sends[i].stamped);
  }
  // What the receiver sees: the 90 kHz RTP timestamps of each layer strictly increase, whatever
  // the phase of the stream's start against the capture instants (a frame stamped on a tick of
  // the RTP clock is the hardest case for the one after it).
  for (const Duration phase : {0ns, 1ns, 5'555ns, 11'110ns, 11'111ns}) {
    SCOPED_TRACE(phase.count());
    capture::wire::RtpStream stream;
    stream.start = start - phase;
    std::map<uint8_t, uint32_t> last;
    for (size_t i = 0; i < got.size(); ++i) {
      const uint32_t ts = capture::wire::rtp_timestamp_at(stream, got[i].captured_at);
      if (last.count(got[i].layer)) {
        EXPECT_GT(ts, last[got[i].layer]) << "frame " << i << " of layer " << int(got[i].layer);
      }
      last[got[i].layer] = ts;
    }
  }
}

TEST(FrameChannel, FullChannelDropsCountsAndWarnsAtTheFirstAndEveryThirtieth) {
  Link l;
  auto link = l.link();
  for (uint8_t i = 0; i < 8; ++i) send_encoded_frame(link, 0, packet(i), l.clock.now());
  const uint64_t backlog = capture_counters().net_dropped_backlog.load();
  const uint64_t before = frame_channel_drop_count();
  LogCapture log;
  // Upper temporal layer frames: nothing references them, so they only count.
  for (int i = 0; i < 61; ++i) send_encoded_frame(link, 0, packet(9, false, 1), l.clock.now());
  EXPECT_EQ(capture_counters().net_dropped_backlog.load() - backlog, 61u);
  EXPECT_EQ(frame_channel_drop_count() - before, 61u);
  std::vector<std::string> want;
  for (uint64_t n = before + 1; n <= before + 61; ++n) {
    if (n == 1 || n % 30 == 0) {
      want.push_back(fmt::format("[NativeCapture] frame channel FULL — dropped frame (#{}, net thread not draining)", n));
    }
  }
  EXPECT_EQ(log.messages(kLog), want);
  EXPECT_GE(want.size(), 2u);
  EXPECT_FALSE(l.budget.deferred) << "an upper-layer drop asked for a keyframe";
  EXPECT_EQ(l.take().size(), 8u);

  // A closed channel drops the same way.
  l.received = {};
  send_encoded_frame(link, 0, packet(1, false, 2), l.clock.now());
  EXPECT_EQ(capture_counters().net_dropped_backlog.load() - backlog, 62u);
}

// A dropped frame of the base temporal layer breaks its layer: a repair keyframe is asked of the
// layer's budget (a repair even inside a viewer's join window), the layer's frames are held back
// until its keyframe is queued, and the other layers go on.
TEST(FrameChannel, BaseLayerDropAsksARepairKeyframeAndHoldsTheLayerUntilIt) {
  struct Case {
    const char* name;
    uint8_t layer;
    uint8_t temporal_id;
    bool join_window;
    bool repair_asked;
  };
  const Case cases[] = {
      {"main, base layer", 0, 0, false, true},
      {"main, base layer in a join window", 0, 0, true, true},
      {"main, upper temporal layer", 0, 1, false, false},
      {"low rung", 1, 0, false, true},
      {"mid rung", 2, 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link l;
    l.rungs.resize(2);
    l.rungs[0].layer = 1;
    l.rungs[1].layer = 2;
    for (auto& r : l.rungs) r.keyframe_budget = enc::keyframe_budget_new(l.clock);
    if (c.join_window) enc::open_join_window(l.budget, l.clock.now());
    auto link = l.link();
    for (uint8_t i = 0; i < 8; ++i) send_encoded_frame(link, 0, packet(i, false, 1), l.clock.now());
    const uint64_t backlog = capture_counters().net_dropped_backlog.load();
    const uint64_t held = l.counts.held_back.load();
    send_encoded_frame(link, c.layer, packet(50, false, c.temporal_id), l.clock.now());
    EXPECT_EQ(capture_counters().net_dropped_backlog.load() - backlog, 1u);
    EXPECT_EQ(l.counts.held_back.load(), held) << "the queue was full for it";
    EXPECT_EQ(l.counts.behind_full_queue.load(), 1u);

    const enc::KeyframeBudget& asked = c.layer == 0 ? l.budget : l.rungs[c.layer - 1].keyframe_budget;
    EXPECT_EQ(asked.deferred, c.repair_asked);
    if (c.layer == 0) {
      EXPECT_FALSE(l.budget.join_request);
      EXPECT_EQ(l.budget.recorded_kind,
                c.repair_asked ? enc::KeyframeRequestKind::Repair : enc::KeyframeRequestKind::None);
      // Served as a repair at the next step.
      if (c.repair_asked) {
        EXPECT_EQ(enc::serve_keyframe_budget(l.budget, l.clock.now()), enc::ServedKeyframe::Repair);
      }
    }
    for (uint8_t other = 0; other < 3; ++other) {
      if (other == c.layer) continue;
      const enc::KeyframeBudget& b = other == 0 ? l.budget : l.rungs[other - 1].keyframe_budget;
      EXPECT_FALSE(b.deferred) << "layer " << int(other) << " was asked";
    }
    ASSERT_EQ(l.take().size(), 8u);

    // Room again: a delta frame of the broken layer is held back; other layers flow; the
    // keyframe goes and the layer flows again.
    const uint8_t other = c.layer == 0 ? 1 : 0;
    send_encoded_frame(link, c.layer, packet(51), l.clock.now());
    send_encoded_frame(link, other, packet(52), l.clock.now());
    send_encoded_frame(link, c.layer, packet(53, true), l.clock.now());
    send_encoded_frame(link, c.layer, packet(54), l.clock.now());
    std::vector<uint64_t> sent;
    for (const auto& f : l.take()) sent.push_back(f.packet.timestamp);
    if (c.repair_asked) {
      EXPECT_EQ(sent, (std::vector<uint64_t>{52, 53, 54}));
      EXPECT_EQ(capture_counters().net_dropped_backlog.load() - backlog, 2u);
      EXPECT_EQ(l.counts.held_back.load() - held, 1u) << "one of them was held back";
    } else {
      EXPECT_EQ(sent, (std::vector<uint64_t>{51, 52, 53, 54}));
    }
  }
}

// A dropped frame of an upper temporal layer is referenced only by the frames of the layers
// above it until a frame of its own layer or below: those are held back (and counted), the
// others go on, and no keyframe is asked for.
TEST(FrameChannel, AnUpperLayerDropHoldsTheLayersAboveItUntilAFrameOfItsLayerOrBelow) {
  struct Case {
    const char* name;
    uint8_t dropped;                                    // temporal layer of the dropped frame
    std::vector<std::pair<uint8_t, uint8_t>> then;      // tag, temporal layer
    std::vector<uint64_t> sent;
  };
  const Case cases[] = {
      {"T1 dropped: T2 waits for the next T0", 1, {{51, 2}, {52, 2}, {53, 0}, {54, 2}, {55, 1}}, {53, 54, 55}},
      {"T1 dropped: the next T1 ends the hold", 1, {{51, 2}, {52, 1}, {53, 2}}, {52, 53}},
      {"T2 dropped: nothing builds on it", 2, {{51, 2}, {52, 1}, {53, 2}}, {51, 52, 53}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link l;
    auto link = l.link();
    for (uint8_t i = 0; i < 8; ++i) send_encoded_frame(link, 0, packet(i), l.clock.now());
    const uint64_t backlog = capture_counters().net_dropped_backlog.load();
    send_encoded_frame(link, 0, packet(50, false, c.dropped), l.clock.now());
    ASSERT_EQ(l.take().size(), 8u);
    for (auto [tag, layer] : c.then) send_encoded_frame(link, 0, packet(tag, false, layer), l.clock.now());
    std::vector<uint64_t> sent;
    for (const auto& f : l.take()) sent.push_back(f.packet.timestamp);
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(capture_counters().net_dropped_backlog.load() - backlog, 1 + c.then.size() - c.sent.size());
    EXPECT_FALSE(l.budget.deferred) << "no keyframe asked for";
  }
}

// The share's end counts each frame it did not send under its one cause: one frame that found
// the queue full and the frames held back after it are not all "behind a full queue"; a frame
// past its send deadline is late. Frames encoded are those sent and not sent.
TEST(FrameChannel, TheShareEndCountsFramesHeldBackApartFromThoseBehindAFullQueue) {
  Link l;
  auto link = l.link();
  for (uint8_t i = 0; i < 8; ++i) send_encoded_frame(link, 0, packet(i), l.clock.now());
  send_encoded_frame(link, 0, packet(50), l.clock.now());  // the queue is full: the layer breaks
  ASSERT_EQ(l.take().size(), 8u);
  for (uint8_t tag = 51; tag < 54; ++tag) send_encoded_frame(link, 0, packet(tag), l.clock.now());
  send_encoded_frame(link, 0, packet(54, true), l.clock.now());
  EXPECT_EQ(l.take().size(), 1u) << "only the keyframe went";
  // What the encoder and the sender did with them: 14 encoded, 9 sent, and one more frame it
  // dropped past its deadline.
  l.counts.encoded.store(14);
  l.counts.sent.store(9);
  capture::wire::count_frame_not_sent(&l.counts, capture::wire::FrameNotSent::Late);
  EXPECT_EQ(share_end_summary(l.counts),
            "14 frames encoded, 9 sent, 5 not sent (1 late, 1 behind a full queue, 3 held back after a lost "
            "reference)");
}

TEST(FrameChannel, RungOutputsCapturedBeforeTheRungsStoppedAreLeftOut) {
  Link l(64);
  const Instant t0 = l.clock.now();
  struct Case {
    const char* name;
    RungGating gating;
    std::vector<uint64_t> sent;  // of outputs: low at t0, low at t0+2s, mid at t0, mid at t0+2s, mid at t0+4s
  };
  auto at = [&](int s) { return std::optional<Instant>(t0 + std::chrono::seconds(s)); };
  const Case cases[] = {
      {"nothing stopped", {}, {1, 2, 3, 4, 5}},
      // Idled at 1 s and since resumed: the earlier outputs are still dropped.
      {"idled at 1 s", {.rungs_idle = false, .rungs_idled_at = at(1)}, {2, 4, 5}},
      {"low parked at 3 s", {.low_parked_at = at(3)}, {3, 4, 5}},
      {"mid parked at 3 s", {.mid_parked_at = at(3)}, {1, 2, 5}},
      {"idled at 1 s, mid parked at 4 s", {.rungs_idled_at = at(1), .mid_parked_at = at(4)}, {2, 5}},
      {"captured at the parking instant is kept", {.low_parked_at = at(2)}, {2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RungOutput> outputs;
    const std::pair<uint8_t, int> items[] = {{1, 0}, {1, 2}, {2, 0}, {2, 2}, {2, 4}};
    uint8_t tag = 1;
    for (auto [layer, s] : items) {
      outputs.push_back({packet(tag++, true), layer, t0 + std::chrono::seconds(s)});
    }
    auto link = l.link();
    send_rung_outputs(link, c.gating, std::move(outputs));
    std::vector<uint64_t> sent;
    for (const auto& f : l.take()) {
      sent.push_back(f.packet.timestamp);
      EXPECT_EQ(f.layer, f.packet.timestamp <= 2 ? 1 : 2);
    }
    EXPECT_EQ(sent, c.sent);
  }
}

// --- rung gating ----------------------------------------------------------------------------------

constexpr uint32_t U = kUnknownWatchers;

// The audience: watcher count, low demand, mid demand.
WatcherCounts W(uint32_t count, uint32_t low, uint32_t mid) {
  return WatcherCounts{.count = count, .mid_demand = mid, .low_demand = low};
}

struct GateStep {
  Duration at;
  WatcherCounts watchers;
  bool pressure;
  // After the step:
  bool idle, low_parked, mid_parked, mid_idle;
  bool low_key, mid_key;  // the rung's encoder was asked for a keyframe in this step
  std::vector<std::string> log;
};

struct GateScenario {
  const char* name;
  std::vector<uint8_t> layers;
  std::vector<GateStep> steps;
};

TEST(RungGating, IdlesParksAndWakesByAudienceDemandAndPressure) {
  const GateScenario scenarios[] = {
      {"no watchers idle every rung; resuming after a second asks keyframes",
       {1, 2},
       {{0s, W(0, U, U), false, true, false, false, false, false, false,
         {"[NativeCapture] No remote watchers — idling 2 simulcast rung(s)"}},
        {500ms, W(0, U, U), false, true, false, false, false, false, false, {}},
        {1500ms, W(3, U, U), false, false, false, false, false, true, true,
         {"[NativeCapture] Watcher joined — resuming 2 simulcast rung(s)"}},
        {1700ms, W(0, U, U), false, true, false, false, false, false, false,
         {"[NativeCapture] No remote watchers — idling 2 simulcast rung(s)"}},
        // Unknown counts as watchers present; idle for less than a second: no keyframe.
        {2600ms, W(U, U, U), false, false, false, false, false, false, false,
         {"[NativeCapture] Watcher joined — resuming 2 simulcast rung(s)"}}}},
      {"the low rung parks without demand and wakes on demand",
       {1, 2},
       {// Never any demand: parks at once.
        {0s, W(2, 0, U), false, false, true, false, false, false, false,
         {"[NativeCapture] Parking the low rung (no demand; audience 2)"}},
        // Parked for less than a second: wakes without a keyframe.
        {500ms, W(2, 1, U), false, false, false, false, false, false, false,
         {"[NativeCapture] Waking the low rung (demand 1; audience 2)"}},
        // Demand seen 2.9 s ago: stays.
        {3400ms, W(2, 0, U), false, false, false, false, false, false, false, {}},
        {3500ms, W(4, 0, U), false, false, true, false, false, false, false,
         {"[NativeCapture] Parking the low rung (no demand; audience 4)"}},
        {5500ms, W(4, U, U), false, false, false, false, false, true, false,
         {"[NativeCapture] Waking the low rung (demand unknown, fails open; audience 4)"}}}},
      {"the mid rung parks for lack of demand, for link pressure or both",
       {1, 2},
       {{0s, W(1, U, 0), true, false, false, true, true, false, false,
         {"[NativeCapture] Parking the mid rung (no demand + sustained link pressure; audience 1)"}},
        // Demand again, but the pressure holds: stays parked.
        {2s, W(1, U, 4), true, false, false, true, false, false, false, {}},
        {3s, W(1, U, 4), false, false, false, false, false, false, true,
         {"[NativeCapture] Waking the mid rung (demand 4; audience 1)"}},
        {3500ms, W(1, U, 4), true, false, false, true, false, false, false,
         {"[NativeCapture] Parking the mid rung (sustained link pressure; audience 1)"}},
        {4s, W(1, U, U), false, false, false, false, false, false, false,
         {"[NativeCapture] Waking the mid rung (demand unknown, fails open; audience 1)"}},
        // Demand last seen at 3.5 s and now none: not yet idle; 3 s after it, parked.
        {6s, W(1, U, 0), false, false, false, false, false, false, false, {}},
        {7s, W(1, U, 0), false, false, false, true, true, false, false,
         {"[NativeCapture] Parking the mid rung (no demand; audience 1)"}}}},
      {"a mid rung alone leaves the low demand unread",
       {2},
       {{0s, W(1, 0, 1), false, false, false, false, false, false, false, {}}}},
      {"without rungs nothing happens",
       {},
       {{0s, W(0, 0, 0), true, false, false, false, false, false, false, {}}}},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    core::VirtualClock clock;
    const Instant t0 = clock.now();
    Stats stats;
    RungGating gating;
    std::vector<SimRung> rungs(s.layers.size());
    for (size_t i = 0; i < rungs.size(); ++i) rungs[i].layer = s.layers[i];
    auto asked = [&](uint8_t layer) {
      for (auto& r : rungs) {
        auto& session = std::get<enc::NvencSession>(r.encoder.backend);
        if (r.layer == layer) return std::exchange(session.keyframe_pending, false);
      }
      return false;
    };
    asked(1);
    asked(2);
    for (const auto& step : s.steps) {
      SCOPED_TRACE(step.at.count());
      clock.advance(t0 + step.at - clock.now());
      LogCapture log;
      gate_sim_rungs(gating, rungs, step.watchers, step.pressure, clock, stats.refs);
      EXPECT_EQ(gating.rungs_idle, step.idle);
      EXPECT_EQ(stats.rungs_idle.load(), step.idle);
      EXPECT_EQ(gating.low_parked, step.low_parked);
      EXPECT_EQ(gating.mid_parked, step.mid_parked);
      EXPECT_EQ(gating.mid_demand_idle, step.mid_idle);
      EXPECT_EQ(stats.mid_idle.load(), step.mid_idle);
      EXPECT_EQ(asked(1), step.low_key);
      EXPECT_EQ(asked(2), step.mid_key);
      EXPECT_EQ(log.messages(kLog), step.log);
      for (const auto& l : log.lines()) EXPECT_EQ(l.level, Level::Info);
    }
  }
}

// --- the rungs' per-frame work on real encoders ----------------------------------------------------------

// A clean machine with one device; rungs built for an encode size that differs from the
// captured size, fed the main encoder's converted input as the step feeds them.
class RungWork : public LoaderTest {
 protected:
  static constexpr uint32_t kSrcW = 640, kSrcH = 360;    // captured
  static constexpr uint32_t kEncW = 480, kEncH = 270;    // the main encoder's size

  void SetUp() override {
    LoaderTest::SetUp();
    enc::unload_nvenc_runtime();
    enc::forget_amf_runtime();
    auto d = capture::platform::create_d3d_device();
    ASSERT_TRUE(d) << d.error().text();
    device_ = std::move(*d);
    auto conv = capture::platform::GpuConverter::create(device_, kSrcW, kSrcH, kEncW, kEncH, 60, false);
    ASSERT_TRUE(conv) << conv.error().text();
    main_converter_ = std::move(*conv);
    link_.clock.advance(1h);
  }
  void TearDown() override {
    link_.rungs.clear();
    main_converter_ = {};
    device_ = {};
    sim::FaultPlan::global().reset();
    enc::unload_nvenc_runtime();
    enc::forget_amf_runtime();
    LoaderTest::TearDown();
  }

  void build(uint32_t fps) {
    link_.rungs = enc::build_sim_rungs(11, 12, enc::BackendKind::Nvenc, device_, kEncW, kEncH, fps, true, false,
                                       link_.clock);
    ASSERT_EQ(link_.rungs.size(), 2u);
    link_.interval = std::chrono::nanoseconds(1'000'000'000 / fps);
  }

  // The main encoder's input for frame `t`: the captured picture converted to the encode size.
  gpu::Ref<gpu::Texture2D> converted(int t) {
    auto captured = capture::platform::create_copy_texture(device_.device, kSrcW, kSrcH);
    EXPECT_TRUE(captured);
    enc_test::upload_moving_bgra(**captured, kSrcW, kSrcH, t);
    auto out = main_converter_.convert(*captured);
    EXPECT_TRUE(out) << out.error().text();
    return out ? *out : nullptr;
  }

  // One step's rung work on frame `t`: which layers worked on it. The rungs' encoders keep up:
  // what they were given is finished by the time the step takes what is out, without waiting
  // (on the share's clock, the rungs' own, its deadline is now).
  std::vector<uint8_t> step(int t, bool keyframe_forced = false) {
    const Instant captured_at = capture_instant(t);
    link_.clock.advance(link_.interval);
    prepare_sim_rungs(link_.rungs, gating_, keyframe_forced, converted(t), link_.clock, stats_.refs);
    std::vector<uint8_t> working;
    for (const auto& r : link_.rungs) {
      if (r.encode_this_frame) working.push_back(r.layer);
    }
    auto link = link_.link();
    encode_sim_rungs(link, gating_, captured_at, true, link_.clock.now(), stats_.refs);
    EXPECT_TRUE(test::settle());
    drain_sim_rungs(link, gating_, true, link_.clock.now(), stats_.refs);
    return working;
  }

  Instant capture_instant(int t) { return base_ + t * link_.interval; }

  // Everything the rungs sent, after waiting for what is still in their encoders.
  std::vector<OutgoingFrame> all_sent() {
    auto link = link_.link();
    const auto give_up = std::chrono::steady_clock::now() + test::kPatience;
    while (std::chrono::steady_clock::now() < give_up) {
      bool pending = false;
      for (auto& r : link_.rungs) {
        if (r.in_flight_captures.empty()) continue;
        pending = true;
        EXPECT_TRUE(test::settle());
        std::vector<RungOutput> outputs;
        for (auto& p : enc::drain_encoder(r.encoder, link_.clock.now(), true)) {
          stats_.bytes_sent.fetch_add(p.data.size());
          const Instant captured_at = r.in_flight_captures.take(p.timestamp, Instant{});
          outputs.push_back({std::move(p), r.layer, captured_at});
        }
        send_rung_outputs(link, gating_, std::move(outputs));
      }
      if (!pending) break;
    }
    return link_.take();
  }

  capture::platform::D3dDevice device_;
  capture::platform::GpuConverter main_converter_;
  Link link_{64};
  RungGating gating_;
  Stats stats_;
  Instant base_ = link_.clock.now() + 1h;
};

TEST_F(RungWork, AtSixtyFpsTheRungsTakeTurnsAndAForcedKeyframeReachesTheActiveRungOnly) {
  build(60);
  // Frames 0..7; the low rung is parked for frames 4 and 5 (its phase still turns); the main
  // encoder is forced to a keyframe on frames 3 (the mid rung's turn) and 6 (the low rung's).
  std::vector<std::vector<uint8_t>> working;
  for (int t = 0; t < 8; ++t) {
    gating_.low_parked = t == 4 || t == 5;
    working.push_back(step(t, t == 3 || t == 6));
  }
  const std::vector<std::vector<uint8_t>> want = {{1}, {2}, {1}, {2}, {}, {2}, {1}, {2}};
  EXPECT_EQ(working, want);

  const auto sent = all_sent();
  std::map<uint8_t, std::vector<OutgoingFrame>> by_layer;
  for (const auto& f : sent) by_layer[f.layer].push_back(f);
  ASSERT_EQ(by_layer[1].size(), 3u);
  ASSERT_EQ(by_layer[2].size(), 4u);
  // Each output carries the capture instant of the frame it was encoded from.
  const std::map<uint8_t, std::vector<int>> frames = {{1, {0, 2, 6}}, {2, {1, 3, 5, 7}}};
  const std::map<uint8_t, std::vector<bool>> keys = {{1, {true, false, true}}, {2, {true, true, false, false}}};
  for (uint8_t layer : {1, 2}) {
    SCOPED_TRACE(int(layer));
    enc_test::Units units;
    std::vector<bool> got_keys;
    for (size_t i = 0; i < by_layer[layer].size(); ++i) {
      EXPECT_EQ(by_layer[layer][i].captured_at, capture_instant(frames.at(layer)[i]));
      got_keys.push_back(by_layer[layer][i].packet.keyframe);
      units.push_back(by_layer[layer][i].packet.data);
    }
    EXPECT_EQ(got_keys, keys.at(layer));
    // Every output decodes at the rung's size.
    const auto decoded = vedur_peers::decode_h264(units);
    EXPECT_EQ(decoded.error, "");
    ASSERT_EQ(decoded.pictures.size(), units.size());
    EXPECT_EQ(uint32_t(decoded.pictures[0].width), link_.rungs[layer - 1].width);
    EXPECT_EQ(uint32_t(decoded.pictures[0].height), link_.rungs[layer - 1].height);
  }
  uint64_t bytes = 0;
  for (const auto& f : sent) bytes += f.packet.data.size();
  EXPECT_EQ(stats_.bytes_sent.load(), bytes);
  EXPECT_EQ(stats_.idr_switch.load(), 0u);
}

TEST_F(RungWork, AtThirtyFpsBothRungsWorkEveryFrameUnlessIdleOrParked) {
  build(30);
  EXPECT_EQ(step(0), (std::vector<uint8_t>{1, 2}));
  gating_.mid_parked = true;
  EXPECT_EQ(step(1), (std::vector<uint8_t>{1}));
  gating_.rungs_idle = true;
  EXPECT_EQ(step(2), (std::vector<uint8_t>{}));
  gating_.rungs_idle = false;
  gating_.mid_parked = false;
  EXPECT_EQ(step(3), (std::vector<uint8_t>{1, 2}));
  std::map<uint8_t, size_t> count;
  for (const auto& f : all_sent()) ++count[f.layer];
  EXPECT_EQ(count[1], 3u);
  EXPECT_EQ(count[2], 2u);
}

// A rung parked while its picture was still in its encoder leaves that picture out; woken
// again at once (well within a second), it goes on from a keyframe, so its stream decodes
// without the picture it left out.
TEST_F(RungWork, ARungWhoseOutputWasLeftOutGoesOnFromAKeyframe) {
  build(30);
  step(0);
  step(1);
  const auto before = all_sent();
  // Frame 2: both rungs take it, and the low rung is parked before its picture is handed on.
  auto link = link_.link();
  link_.clock.advance(link_.interval);
  prepare_sim_rungs(link_.rungs, gating_, false, converted(2), link_.clock, stats_.refs);
  gating_.low_parked = true;
  gating_.low_parked_at = capture_instant(2) + 1ms;
  encode_sim_rungs(link, gating_, capture_instant(2), true, link_.clock.now(), stats_.refs);
  const auto parked = all_sent();
  gating_.low_parked = false;
  step(3);
  step(4);
  const auto after = all_sent();

  std::map<uint8_t, std::vector<OutgoingFrame>> by_layer;
  for (const auto* list : {&before, &parked, &after}) {
    for (const auto& f : *list) by_layer[f.layer].push_back(f);
  }
  std::vector<Instant> low_frames;
  std::vector<bool> low_keys;
  enc_test::Units units;
  for (const auto& f : by_layer[1]) {
    low_frames.push_back(f.captured_at);
    low_keys.push_back(f.packet.keyframe);
    units.push_back(f.packet.data);
  }
  EXPECT_EQ(low_frames, (std::vector<Instant>{capture_instant(0), capture_instant(1), capture_instant(3),
                                              capture_instant(4)}));
  EXPECT_EQ(low_keys, (std::vector<bool>{true, false, true, false}));
  const auto decoded = vedur_peers::decode_h264(units);
  EXPECT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.pictures.size(), units.size());
  EXPECT_EQ(by_layer[2].size(), 5u) << "the mid rung went on";
}

// A repair request for a rung's stream waits in the rung's budget and is served by the rung's
// next prepared frame once the pacing allows: a keyframe on that rung only, counted.
TEST_F(RungWork, ARungsOwnKeyframeRequestIsServedWithItsPacing) {
  build(30);
  step(0);
  enc::request_rung_keyframe(link_.rungs[1].keyframe_budget, link_.clock.now());
  step(1);  // nothing forced on the rung yet: served at once
  EXPECT_FALSE(link_.rungs[1].keyframe_budget.deferred);
  EXPECT_EQ(stats_.idr_switch.load(), 1u);
  enc::request_rung_keyframe(link_.rungs[1].keyframe_budget, link_.clock.now());
  step(2);  // less than the pacing after the last one: waits
  EXPECT_TRUE(link_.rungs[1].keyframe_budget.deferred);
  EXPECT_EQ(stats_.idr_switch.load(), 1u);
  link_.clock.advance(700ms);
  step(3);
  EXPECT_FALSE(link_.rungs[1].keyframe_budget.deferred);
  EXPECT_EQ(stats_.idr_switch.load(), 2u);
  std::map<uint8_t, std::vector<bool>> keys;
  for (const auto& f : all_sent()) keys[f.layer].push_back(f.packet.keyframe);
  EXPECT_EQ(keys[1], (std::vector<bool>{true, false, false, false}));
  EXPECT_EQ(keys[2], (std::vector<bool>{true, true, false, true}));
}

TEST_F(RungWork, AFailedConversionOrEncodeRemovesTheRung) {
  build(30);
  enc::encoder_stats().sim_rung.store(enc::kStatsBackendNvenc);
  step(0);
  LogCapture log;
  // The low rung's conversion (the first blit after the main conversion) fails.
  auto input = converted(1);
  sim::FaultPlan::global().reset();
  sim::FaultPlan::global().add({.call = "ID3D11VideoContext::VideoProcessorBlt", .code = 0x887A0005, .nth = 1});
  prepare_sim_rungs(link_.rungs, gating_, false, input, link_.clock, stats_.refs);
  sim::FaultPlan::global().reset();
  ASSERT_EQ(link_.rungs.size(), 1u);
  EXPECT_EQ(link_.rungs[0].label, "mid");
  EXPECT_TRUE(link_.rungs[0].encode_this_frame);
  EXPECT_EQ(enc::encoder_stats().sim_rung.load(), enc::kStatsBackendNvenc);
  const auto warnings = log.messages_at(Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("[NativeCapture] Simulcast low rung convert failed — dropping rung: ", 0), 0u)
      << warnings[0];

  // The mid rung's encode fails: the last rung is gone and the statistics say so.
  sim::FaultPlan::global().add({.call = "NvEncEncodePicture", .code = 2});
  auto link = link_.link();
  encode_sim_rungs(link, gating_, capture_instant(1), true, link_.clock.now(), stats_.refs);
  sim::FaultPlan::global().reset();
  EXPECT_TRUE(link_.rungs.empty());
  EXPECT_EQ(enc::encoder_stats().sim_rung.load(), enc::kStatsBackendNone);
  const auto after = log.messages_at(Level::Warn);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].rfind("[NativeCapture] Simulcast mid rung encode failed — dropping rung: ", 0), 0u) << after[1];
}

// --- the preview ----------------------------------------------------------------------------------

// The web view's transport: keeps what it is sent; refuses from the n-th message on.
class PageSink : public os::shell::ChannelSink {
 public:
  Status send(uint32_t channel_id, os::shell::ChannelMessage message) override {
    if (fail_from && messages.size() + 1 >= fail_from) return Err("the web view went away");
    EXPECT_EQ(channel_id, 7u);
    messages.push_back(std::get<os::shell::Bytes>(std::move(message)));
    return {};
  }
  size_t fail_from = 0;
  std::vector<os::shell::Bytes> messages;
};

// The process-wide preview state, off and empty before and after each test.
class Preview : public ::testing::Test {
 protected:
  void SetUp() override { turn_preview_off(); }
  void TearDown() override { turn_preview_off(); }
  void open(const std::shared_ptr<PageSink>& page) {
    preview_channel().set(os::shell::IpcChannel(7, page));
    preview_on = true;
  }
  std::shared_ptr<PageSink> sink = std::make_shared<PageSink>();
};

TEST_F(Preview, NumbersItsMessagesByThePreviewCounterAndTheFrameRate) {
  open(sink);
  uint64_t counter = 0;
  // Two packets of one frame, then one of the next; the packets' own stamps play no part.
  std::vector<EncodedPacket> first = {packet(9, true), packet(200)};
  first[1].data = {};
  send_preview_frames(first, false, 60, true, counter);
  send_preview_frames({packet(3)}, true, 60, false, counter);
  EXPECT_EQ(counter, 3u);
  ASSERT_EQ(sink->messages.size(), 3u);
  const os::shell::Bytes want0 = {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0xAB, 9};
  const os::shell::Bytes want1 = {1, 0, 1, 0, 0x1A, 0x41, 0, 0, 0, 0, 0, 0};  // 16666
  const os::shell::Bytes want2 = {0, 0, 0, 0, 0x34, 0x82, 0, 0, 0, 0, 0, 0, 3, 0xAB, 3};  // 33332
  EXPECT_EQ(sink->messages[0], want0);
  EXPECT_EQ(sink->messages[1], want1);
  EXPECT_EQ(sink->messages[2], want2);

  // The timestamp is the counter times a whole number of microseconds per frame; a frame rate
  // of 0 counts as 1; the 64-bit stamp is little-endian.
  struct Case {
    uint32_t fps;
    uint64_t counter;
    uint64_t stamp;
  };
  const Case cases[] = {{30, 3, 99999}, {0, 2, 2'000'000}, {7, 1ull << 32, 142857ull << 32}};
  for (const auto& c : cases) {
    sink->messages.clear();
    uint64_t n = c.counter;
    send_preview_frames({packet(1)}, true, c.fps, false, n);
    ASSERT_EQ(sink->messages.size(), 1u);
    uint64_t got = 0;
    for (int i = 7; i >= 0; --i) got = got << 8 | sink->messages[0][4 + i];
    EXPECT_EQ(got, c.stamp) << c.fps;
  }
}

TEST_F(Preview, SendsNothingWhenOffOrWithoutChannelAndTurnsOffOnAFailedSend) {
  uint64_t counter = 0;
  const std::vector<EncodedPacket> three = {packet(1), packet(2), packet(3)};
  // Off, with a channel.
  preview_channel().set(os::shell::IpcChannel(7, sink));
  send_preview_frames(three, true, 30, false, counter);
  // On, without a channel.
  preview_on = true;
  preview_channel().set(std::nullopt);
  send_preview_frames(three, true, 30, false, counter);
  EXPECT_TRUE(sink->messages.empty());
  EXPECT_EQ(counter, 0u);
  EXPECT_TRUE(preview_on);

  // The second send fails: the third packet is not sent and the preview stays off.
  open(sink);
  sink->fail_from = 2;
  send_preview_frames(three, true, 30, false, counter);
  EXPECT_EQ(sink->messages.size(), 1u);
  EXPECT_FALSE(preview_on);
  sink->fail_from = 0;
  send_preview_frames(three, true, 30, false, counter);
  EXPECT_EQ(sink->messages.size(), 1u);

  // A web view that is gone fails the send the same way.
  open(sink);
  sink.reset();
  send_preview_frames(three, true, 30, false, counter);
  EXPECT_FALSE(preview_on);
}

// --- the recording --------------------------------------------------------------------------------

struct Probe {
  int status = -1;
  std::string output;
};

Probe ffprobe(const fs::path& file) {
  const std::string cmd = "ffprobe -v error -show_entries stream=codec_name,width,height:packet=pts -of compact '" +
                          file.string() + "' 2>&1";
  Probe p;
  FILE* f = ::popen(("exec </dev/null; " + cmd).c_str(), "r");
  if (!f) return p;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) p.output.append(buf.data(), n);
  p.status = ::pclose(f);
  return p;
}

class Recording : public LoaderTest {
 protected:
  static constexpr uint32_t kW = 160, kH = 96;

  void SetUp() override {
    LoaderTest::SetUp();
    enc::unload_nvenc_runtime();
    std::string tmpl = (fs::temp_directory_path() / "vedur-rec-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    clock_.advance(1h);
    budget_ = enc::keyframe_budget_new(clock_);
    recording_armed = false;
  }
  void TearDown() override {
    recording_armed = false;
    close_recording(output_);
    encoder_.reset();
    device_ = {};
    enc::unload_nvenc_runtime();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    LoaderTest::TearDown();
  }

  void open_encoder() {
    auto d = capture::platform::create_d3d_device();
    ASSERT_TRUE(d) << d.error().text();
    device_ = std::move(*d);
    auto e = enc::create_video_encoder(false, kW, kH, 30, 500'000, device_, false, enc::BackendKind::Nvenc, false,
                                       false, 0, 0, false);
    ASSERT_TRUE(e) << e.error();
    encoder_ = std::move(*e);
  }

  // One step of an AV1 share as far as the recording goes: the recording duty, the budget's
  // join keyframe, the encode, and every packet of the frame recorded.
  void frame(int t) {
    clock_.advance(400ms);
    update_recording(output_, budget_, false, kW, kH, 30);
    if (enc::serve_keyframe_budget(budget_, clock_.now()) != enc::ServedKeyframe::None) {
      enc::force_mf_keyframe(*encoder_);
    }
    gpu::TextureDesc d = gpu_test::desc(kW, kH, gpu::Format::NV12, gpu::bind::kRenderTarget);
    auto tex = device_.device->create_texture_2d(d);
    ASSERT_TRUE(tex);
    enc_test::upload_picture(**tex, enc_test::moving_picture(kW, kH, t));
    auto packets = enc::encode_mf_frame(*encoder_, *tex, kW, kH, false);
    ASSERT_TRUE(packets) << packets.error();
    const Instant give_up = core::system_clock().now() + test::kPatience;
    while (packets->empty() && core::system_clock().now() < give_up) {
      *packets = enc::drain_encoder(*encoder_, core::system_clock().now() + 500ms, false);
    }
    ASSERT_EQ(packets->size(), 1u);
    keys_.push_back(packets->front().keyframe);
    record_packet(output_, packets->front());
  }

  static enc_test::Units frames_of(const fs::path& path) {
    std::string error;
    auto ivf = vedur_peers::read_ivf(path.string(), &error);
    EXPECT_TRUE(ivf) << error;
    return ivf ? ivf->frames : enc_test::Units{};
  }

  fs::path dir_;
  core::VirtualClock clock_;
  enc::KeyframeBudget budget_;
  RecordingOutput output_;
  capture::platform::D3dDevice device_;
  std::optional<enc::EncoderBackend> encoder_;
  std::vector<bool> keys_;
};

TEST_F(Recording, StopAndStartBetweenTwoFramesRecordsIntoTheNewFile) {
  open_encoder();
  const fs::path a = dir_ / "a.ivf", b = dir_ / "b.ivf";
  LogCapture log;
  arm_recording(a.string());
  for (int t = 0; t < 4; ++t) frame(t);
  // Between two frames the page stops the recording and starts a new one.
  recording_armed = false;
  arm_recording(b.string());
  for (int t = 4; t < 8; ++t) frame(t);
  recording_armed = false;
  frame(8);
  EXPECT_FALSE(output_.recorder);
  // The new file starts at a keyframe asked for when it was opened.
  EXPECT_EQ(keys_, (std::vector<bool>{true, false, false, false, true, false, false, false, false}));

  EXPECT_EQ(log.messages(kLog), (std::vector<std::string>{"[NativeCapture] Recording AV1 bitstream → " + a.string(),
                                                          "[NativeCapture] Recording AV1 bitstream → " + b.string()}));
  for (const auto& [path, count] : {std::pair{a, 4}, std::pair{b, 4}}) {
    SCOPED_TRACE(path.string());
    const Probe probe = ffprobe(path);
    EXPECT_EQ(probe.status, 0) << probe.output;
    std::string want;
    for (int i = 0; i < count; ++i) want += "packet|pts=" + std::to_string(i) + "\n";
    want += "stream|codec_name=av1|width=160|height=96\n";
    EXPECT_EQ(probe.output, want);
    const auto units = frames_of(path);
    const auto decoded = vedur_peers::decode_av1(units);
    EXPECT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.pictures.size(), size_t(count));
  }
}

TEST_F(Recording, RefusalsAndAnExistingFile) {
  // An H.264 share disarms with a warning and opens nothing.
  {
    LogCapture log;
    arm_recording((dir_ / "h264.ivf").string());
    update_recording(output_, budget_, true, kW, kH, 30);
    EXPECT_FALSE(recording_armed);
    EXPECT_FALSE(output_.recorder);
    EXPECT_FALSE(fs::exists(dir_ / "h264.ivf"));
    EXPECT_EQ(log.messages_at(Level::Warn), std::vector<std::string>{"[NativeCapture] Recording ignored — AV1 only"});
  }
  // A file that cannot be created: the system's error, disarmed.
  {
    LogCapture log;
    arm_recording((dir_ / "missing" / "x.ivf").string());
    update_recording(output_, budget_, false, kW, kH, 30);
    EXPECT_FALSE(recording_armed);
    EXPECT_FALSE(output_.recorder);
    EXPECT_EQ(log.messages_at(Level::Error),
              std::vector<std::string>{
                  "[NativeCapture] IVF recorder create failed: No such file or directory (os error 2)"});
  }
  // A file that holds data is never truncated: the recording goes to a new name. An empty one
  // is used as it is.
  {
    const fs::path taken = dir_ / "taken.ivf";
    std::ofstream(taken) << "keep me";
    std::ofstream(dir_ / "taken-1.ivf") << "and me";
    std::ofstream(dir_ / "empty.ivf");
    LogCapture log;
    arm_recording(taken.string());
    update_recording(output_, budget_, false, kW, kH, 30);
    ASSERT_TRUE(output_.recorder);
    EXPECT_TRUE(budget_.join_request);
    EXPECT_EQ(slurp(taken), "keep me");
    EXPECT_EQ(slurp(dir_ / "taken-1.ivf"), "and me");
    EXPECT_EQ(slurp(dir_ / "taken-2.ivf").substr(0, 4), "DKIF");
    EXPECT_EQ(log.messages(kLog).back(), "[NativeCapture] Recording AV1 bitstream → " + (dir_ / "taken-2.ivf").string());
    arm_recording((dir_ / "empty.ivf").string());
    update_recording(output_, budget_, false, kW, kH, 30);
    EXPECT_EQ(slurp(dir_ / "empty.ivf").size(), enc::kIvfFileHeaderSize);
    // The same arming keeps its file; clearing the flag closes it.
    update_recording(output_, budget_, false, kW, kH, 30);
    EXPECT_TRUE(output_.recorder);
    recording_armed = false;
    update_recording(output_, budget_, false, kW, kH, 30);
    EXPECT_FALSE(output_.recorder);
  }
}

}  // namespace
}  // namespace vedur::test
