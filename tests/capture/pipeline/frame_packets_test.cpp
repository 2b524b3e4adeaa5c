// One frame through the net sender's send step: the stream of its layer, the RTP timestamp, the
// sender report after it, the statistics window, the drop of late frames, and what the stream
// holds back after a dropped frame that later frames reference.

#include <gtest/gtest.h>

#include "capture/pipeline/net_sender.h"
#include "capture/wire/counters.h"
#include "core/log.h"
#include "dd_reader.h"
#include "rtp_reader.h"
#include "support/bytes.h"
#include "support/log_capture.h"
#include "support/recording_socket.h"
#include "support/rtcp_events.h"

using namespace vedur::capture;
using namespace vedur::capture::pipeline;
using namespace std::chrono_literals;
using vedur::core::VirtualClock;
using vedur::test::hex;
using vedur::test::RecordingSocket;

namespace {

std::vector<vedur_peers::RtpPacket> parse_all(const std::vector<RecordingSocket::Sent>& sent) {
  std::vector<vedur_peers::RtpPacket> out;
  for (const auto& d : sent) {
    std::string error;
    auto p = vedur_peers::parse_rtp_packet(d.bytes, &error);
    EXPECT_TRUE(p) << error;
    if (p) out.push_back(*p);
  }
  return out;
}

// A 3,000-byte IDR access unit in Annex B form: three FU-A packets.
std::vector<uint8_t> idr_unit() {
  std::vector<uint8_t> au = hex("00000001 65");
  for (int i = 0; i < 2999; ++i) au.push_back(static_cast<uint8_t>(i * 5 + 1));
  return au;
}

// A key temporal unit: a frame OBU of 20 bytes.
std::vector<uint8_t> av1_unit(bool key) {
  std::vector<uint8_t> tu = hex("1200 3214");
  tu.push_back(key ? 0x10 : 0x30);
  for (int i = 1; i < 20; ++i) tu.push_back(static_cast<uint8_t>(i));
  return tu;
}

struct Sender {
  VirtualClock clock;
  std::shared_ptr<RecordingSocket> socket = std::make_shared<RecordingSocket>(clock);
  NetSender state;
  vedur::test::LogCapture log{vedur::core::log::Level::Info};

  explicit Sender(wire::VideoCodec codec) {
    VideoStream main{wire::make_rtp_stream(socket, 0xA0, 96, clock), wire::new_video_packetiser(codec)};
    auto low = build_layer_stream(main, 0xB0, 96, std::nullopt);
    auto mid = build_layer_stream(main, 0xC0, 96, std::nullopt);
    state = make_net_sender(std::move(main), std::move(low), std::move(mid),
                            wire::make_delay_estimator(2'000'000), 0xA0);
    state.frame_counts = std::make_shared<wire::ShareFrameCounts>();
    // The first sender report of every stream may go out at once; take it out of the way.
    for (auto& slot : state.streams) wire::send_sender_report(slot.stream);
    socket->take();
  }

  // A frame captured `age` ago whose deadline is `slack` from now.
  OutgoingFrame frame(std::vector<uint8_t> data, uint8_t layer, uint8_t temporal_id = 0,
                      vedur::core::Duration age = 10ms, vedur::core::Duration slack = 100ms) {
    OutgoingFrame f;
    f.packet.data = std::move(data);
    f.packet.timestamp = 777'000 + layer;
    f.packet.temporal_id = temporal_id;
    f.captured_at = clock.now() - age;
    f.deadline = clock.now() + slack;
    f.layer = layer;
    return f;
  }
};

}  // namespace

TEST(SendFramePackets, GoesOutOnTheStreamOfItsLayer) {
  for (uint8_t layer : {0, 1, 2}) {
    Sender s(wire::VideoCodec::H264);
    s.clock.advance(1500ms);
    send_frame_packets(s.state, s.frame(idr_unit(), layer, 1, 0ms));
    auto pkts = parse_all(s.socket->take());
    ASSERT_EQ(pkts.size(), 3u) << "three FU-A packets; no sender report within 2 s of the last";
    const uint32_t ssrc = std::array<uint32_t, 3>{0xA0, 0xB0, 0xC0}[layer];
    for (const auto& p : pkts) {
      EXPECT_EQ(p.ssrc, ssrc);
      EXPECT_EQ(p.timestamp, 135'000u) << "captured 1.5 s after the streams' time origin";
    }
    for (size_t i = 0; i < s.state.streams.size(); ++i) {
      EXPECT_EQ(s.state.streams[i].carried_frame, i == layer);
    }
    // Every packet of the frame is kept for retransmission with the frame's timestamp and layer.
    const auto& stream = s.state.streams[layer].stream;
    for (const auto& p : pkts) {
      const auto& slot = stream.rtx_history[p.sequence & 0xfff];
      EXPECT_EQ(slot.frame_ts, 777'000u + layer);
      EXPECT_EQ(slot.priority, 1);
    }
    EXPECT_EQ(s.state.window_frames, 1u);
    EXPECT_EQ(s.state.window_bytes, idr_unit().size()) << "encoded length, not bytes on the wire";
    EXPECT_EQ(s.state.last_frame_at, s.clock.now());
  }
}

TEST(SendFramePackets, FrameOfALayerWithoutStreamIsIgnored) {
  Sender s(wire::VideoCodec::H264);
  const auto window_start_frames = s.state.window_frames;
  const auto last = s.state.last_frame_at;
  s.clock.advance(20ms);
  send_frame_packets(s.state, s.frame(idr_unit(), 3));
  EXPECT_TRUE(s.socket->take().empty());
  EXPECT_EQ(s.state.window_frames, window_start_frames);
  EXPECT_EQ(s.state.window_bytes, 0u);
  EXPECT_EQ(s.state.last_frame_at, last);
}

TEST(SendFramePackets, CaptureBeforeTheTimeOriginStampsZero) {
  Sender s(wire::VideoCodec::H264);
  send_frame_packets(s.state, s.frame(hex("00000001 4101"), 0, 0, 5s));
  auto pkts = parse_all(s.socket->take());
  ASSERT_EQ(pkts.size(), 1u);
  EXPECT_EQ(pkts[0].timestamp, 0u);
  EXPECT_TRUE(pkts[0].marker);
}

TEST(SendFramePackets, SenderReportFollowsOnlyAFrameThatSentSomething) {
  Sender s(wire::VideoCodec::Av1);
  s.clock.advance(2s);
  // A unit with nothing to send after its delimiter: no packet, no report, but it counts.
  send_frame_packets(s.state, s.frame(hex("1200"), 0));
  EXPECT_TRUE(s.socket->take().empty());
  EXPECT_EQ(s.state.window_frames, 1u);
  EXPECT_EQ(s.state.window_bytes, 2u);

  send_frame_packets(s.state, s.frame(av1_unit(true), 0));
  auto sent = s.socket->take();
  ASSERT_EQ(sent.size(), 2u) << "one media packet, then the sender report";
  EXPECT_EQ(sent[1].bytes.size(), 28u);
  EXPECT_EQ(sent[1].bytes[1], 200) << "RTCP sender report";

  s.clock.advance(1s);
  send_frame_packets(s.state, s.frame(av1_unit(false), 0));
  EXPECT_EQ(s.socket->take().size(), 1u) << "no second report within 2 s";
  EXPECT_EQ(s.state.window_frames, 3u);
}

TEST(SendFramePackets, DescriptorFollowsTheFramesTemporalLayer) {
  Sender s(wire::VideoCodec::Av1);
  auto& main = s.state.streams[0];
  main.stream.dd_ext_id = 4;
  std::get<wire::Av1Packetiser>(main.packetiser).dd = wire::new_dd_state(wire::kL1T3DependencyStructure);
  vedur_peers::DdReader reader;
  struct Step {
    bool key;
    uint8_t temporal_id;
    int template_id;
  };
  const Step steps[] = {{true, 0, 0}, {false, 2, 3}, {false, 1, 2}, {false, 2, 4}, {false, 0, 1}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    s.clock.advance(33ms);
    send_frame_packets(s.state, s.frame(av1_unit(steps[i].key), 0, steps[i].temporal_id));
    auto pkts = parse_all(s.socket->take());
    ASSERT_FALSE(pkts.empty());
    ASSERT_NE(pkts[0].extension(4), nullptr);
    std::string error;
    auto dd = reader.read(pkts[0].extension(4)->data, &error);
    ASSERT_TRUE(dd) << error;
    EXPECT_EQ(dd->frame_number, static_cast<int>(i));
    EXPECT_EQ(dd->template_id, steps[i].template_id) << "frame " << i;
    EXPECT_EQ(dd->temporal_id, steps[i].temporal_id) << "frame " << i;
  }
}

TEST(SendFramePackets, LateFramesAreDroppedCountedAndLoggedEveryThirtieth) {
  Sender s(wire::VideoCodec::H264);
  const auto stale_before = wire::capture_counters().net_dropped_stale.load();
  const uint64_t count_before = late_frame_count();
  const wire::ShareFrameCounts& share = *s.state.frame_counts;

  // A frame exactly at its deadline still goes out.
  send_frame_packets(s.state, s.frame(hex("00000001 4101"), 0, 0, 10ms, 0ms));
  EXPECT_EQ(s.socket->take().size(), 1u);
  EXPECT_EQ(s.state.window_frames, 1u);
  EXPECT_EQ(share.sent.load(), 1u);

  // Then frames 12.5 ms late until the process-wide count reaches the next multiple of 30.
  const uint64_t target = (count_before / 30 + 1) * 30;
  std::vector<std::string> expected;
  for (uint64_t n = count_before + 1; n <= target; ++n) {
    send_frame_packets(s.state, s.frame(idr_unit(), 0, 0, 20ms, -12500us));
    if (n == 1 || n % 30 == 0) {
      expected.push_back(fmt::format("[NativeCapture] frame past send deadline by 12.5ms — dropped (#{})", n));
    }
  }
  EXPECT_TRUE(s.socket->take().empty());
  EXPECT_EQ(s.log.messages_at(vedur::core::log::Level::Warn), expected);
  EXPECT_EQ(late_frame_count(), target);
  EXPECT_EQ(wire::capture_counters().net_dropped_stale.load() - stale_before, target - count_before);
  EXPECT_EQ(share.late.load(), target - count_before) << "the share counts its own late frames";
  EXPECT_EQ(share.held_back.load(), 0u) << "late keyframes are held back by no one";
  EXPECT_EQ(share.sent.load(), 1u);
  EXPECT_EQ(s.state.window_frames, 1u) << "dropped frames leave the window alone";
}

namespace {

// A non-IDR H.264 slice, or a non-key AV1 frame; or the keyframe of the codec.
std::vector<uint8_t> unit_of(wire::VideoCodec codec, bool key) {
  if (codec == wire::VideoCodec::Av1) return av1_unit(key);
  return key ? idr_unit() : hex("00000001 4101 0203");
}

struct FollowUp {
  uint8_t temporal_id;
  bool key;
  bool sent;
};

struct StaleCase {
  const char* name;
  wire::VideoCodec codec;
  uint8_t layer;
  uint8_t temporal_id;                 // of the frame that goes stale
  std::optional<uint32_t> request;     // the SSRC a keyframe is asked for
  std::vector<FollowUp> then;          // the layer's next frames, in time
};

std::vector<uint32_t> keyframe_requests(std::vector<RtcpEvent> events) {
  std::vector<uint32_t> out;
  for (const auto& e : events) {
    if (const auto* k = std::get_if<KeyframeRequest>(&e)) out.push_back(k->ssrc);
  }
  return out;
}

}  // namespace

TEST(SendFramePackets, StaleReferenceFrameAsksForAKeyframeAndHoldsItsStreamUntilOne) {
  using C = wire::VideoCodec;
  const std::vector<FollowUp> held_until_key = {
      {0, false, false}, {2, false, false}, {0, true, true}, {0, false, true}};
  const StaleCase cases[] = {
      {"H.264 main", C::H264, 0, 0, 0xA0, held_until_key},
      {"H.264 low rung", C::H264, 1, 0, 0xB0, held_until_key},
      {"H.264 mid rung, any temporal id", C::H264, 2, 1, 0xC0, held_until_key},
      {"AV1 base layer, main", C::Av1, 0, 0, 0xA0, held_until_key},
      {"AV1 base layer, low rung", C::Av1, 1, 0, 0xB0, held_until_key},
      {"AV1 base layer, mid rung", C::Av1, 2, 0, 0xC0, held_until_key},
      // Nothing references a top-layer frame.
      {"AV1 T2", C::Av1, 0, 2, std::nullopt, {{2, false, true}, {0, false, true}, {1, false, true}}},
      // The T2 frames after a T1 frame reference it; the next T1 or T0 frame does not.
      {"AV1 T1", C::Av1, 0, 1, std::nullopt,
       {{2, false, false}, {0, false, true}, {2, false, true}, {1, false, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sender s(c.codec);
    auto [tx, rx] = vedur::core::channel<RtcpEvent>(kEventChannelCapacity);
    const auto pli_before = wire::capture_counters().pli.load();
    s.clock.advance(100ms);

    send_frame_packets(s.state, s.frame(unit_of(c.codec, false), c.layer, c.temporal_id, 20ms, -5ms));
    EXPECT_TRUE(s.socket->take().empty());
    forward_repair_requests(s.state, tx);
    const auto requests = keyframe_requests(vedur::test::drain_events(rx));
    if (c.request) {
      EXPECT_EQ(requests, std::vector<uint32_t>{*c.request});
    } else {
      EXPECT_TRUE(requests.empty());
    }
    EXPECT_EQ(wire::capture_counters().pli.load(), pli_before) << "pli counts the media server's requests only";

    const uint32_t ssrc = std::array<uint32_t, 3>{0xA0, 0xB0, 0xC0}[c.layer];
    const uint8_t other = static_cast<uint8_t>((c.layer + 1) % 3);
    for (size_t i = 0; i < c.then.size(); ++i) {
      const auto& step = c.then[i];
      s.clock.advance(33ms);
      auto f = s.frame(unit_of(c.codec, step.key), c.layer, step.temporal_id);
      f.packet.keyframe = step.key;
      const auto frames_before = s.state.window_frames;
      const auto dropped_before = wire::capture_counters().net_dropped_stale.load();
      const auto held_before = s.state.frame_counts->held_back.load();
      send_frame_packets(s.state, std::move(f));
      // The other layers' streams go on meanwhile.
      send_frame_packets(s.state, s.frame(unit_of(c.codec, false), other, 0));
      size_t on_layer = 0;
      size_t on_other = 0;
      for (const auto& p : parse_all(s.socket->take())) {
        if (p.ssrc == ssrc) ++on_layer;
        if (p.ssrc == std::array<uint32_t, 3>{0xA0, 0xB0, 0xC0}[other]) ++on_other;
      }
      EXPECT_EQ(on_layer > 0, step.sent) << "frame " << i;
      EXPECT_GT(on_other, 0u) << "frame " << i;
      EXPECT_EQ(s.state.window_frames - frames_before, step.sent ? 2u : 1u) << "held frames leave the window alone";
      EXPECT_EQ(wire::capture_counters().net_dropped_stale.load() - dropped_before, step.sent ? 0u : 1u)
          << "a held frame is counted as dropped";
      EXPECT_EQ(s.state.frame_counts->held_back.load() - held_before, step.sent ? 0u : 1u)
          << "and as held back, not as late";
    }
    forward_repair_requests(s.state, tx);
    EXPECT_TRUE(keyframe_requests(vedur::test::drain_events(rx)).empty()) << "one request per loss";
  }
}

TEST(SendFramePackets, StaleFramesWhileAwaitingTheKeyframeAskAgainOnlyWhenTheKeyframeIsLost) {
  Sender s(wire::VideoCodec::H264);
  auto [tx, rx] = vedur::core::channel<RtcpEvent>(kEventChannelCapacity);
  auto stale = [&](bool key) {
    auto f = s.frame(unit_of(wire::VideoCodec::H264, key), 0, 0, 20ms, -5ms);
    f.packet.keyframe = key;
    send_frame_packets(s.state, std::move(f));
  };
  stale(false);
  stale(false);
  forward_repair_requests(s.state, tx);
  EXPECT_EQ(keyframe_requests(vedur::test::drain_events(rx)), std::vector<uint32_t>{0xA0}) << "one per tick";
  stale(false);
  forward_repair_requests(s.state, tx);
  EXPECT_TRUE(keyframe_requests(vedur::test::drain_events(rx)).empty()) << "the keyframe asked for is still to come";
  stale(true);
  forward_repair_requests(s.state, tx);
  EXPECT_EQ(keyframe_requests(vedur::test::drain_events(rx)), std::vector<uint32_t>{0xA0}) << "the keyframe itself was lost";
  EXPECT_TRUE(s.socket->take().empty());

  // The requests also go out with the next tick.
  stale(true);
  net_sender_tick(s.state, tx);
  EXPECT_EQ(keyframe_requests(vedur::test::drain_events(rx)), std::vector<uint32_t>{0xA0});
}
