// The independent media server (tests/peers/media_server.h) on its own, fed by the product's
// net sender with frames the encoder value made of the simulated desktop's counter window:
// clean H.264, clean AV1 with three temporal layers and the dependency descriptor, random loss
// repaired over RTX, a burst lost for good repaired by a keyframe, PLIs reaching the sender as
// keyframe requests, and a tampered SRTCP packet the sender drops. The frame stamps the server
// reads from the decoded pictures say which captured frames arrived, and that none was decoded
// against a wrong reference.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "capture/e2e/share_source.h"
#include "capture/pipeline/net_sender.h"
#include "capture/wire/counters.h"
#include "capture/wire/dependency_descriptor.h"
#include "frame_stamp.h"
#include "media_server.h"
#include "os/net/udp.h"
#include "os/sim/picture.h"
#include "support/srtp_keys.h"
#include "support/wait.h"
#include "video_decoders.h"

namespace vedur::test {
namespace {

using namespace capture;
using namespace capture::pipeline;
using namespace std::chrono_literals;
using vedur_peers::MediaServer;
using vedur_peers::MediaServerConfig;
using vedur_peers::MediaServerCounts;
using vedur_peers::ReceivedFrame;
using vedur_peers::StreamDecoder;

constexpr uint32_t kMain = 0x1001;
constexpr uint32_t kRtx = 0x1002;
constexpr uint8_t kTwcc = 3;
constexpr uint8_t kDd = 4;
constexpr uint32_t kFrameMs = 33;
constexpr uint32_t kFirstMs = 5000;

// The server waits for every retransmission as long as a slow machine needs, unless a test
// wants losses given up at once.
MediaServerConfig server_config(bool h264, bool keyed, bool quick_give_up = false) {
  MediaServerConfig c;
  c.codec = h264 ? StreamDecoder::Codec::H264 : StreamDecoder::Codec::Av1;
  c.main = {kMain, kRtx};
  c.twcc_ext_id = kTwcc;
  c.dd_ext_id = h264 ? 0 : kDd;
  if (keyed) {
    c.media_key = master_key(1);
    c.feedback_key = master_key(2);
  }
  if (!quick_give_up) c.wait_for_repairs(kPatience);
  return c;
}

// The product's net sender streaming to the server, as a share sets it up.
struct Sender {
  std::optional<NetSenderHandle> handle;
  core::StopFlag stop = core::make_stop_flag();
  std::vector<RtcpEvent> events;

  Sender(const MediaServer& server, bool h264, bool keyed) {
    auto rtp = wire::connect_rtp_stream(*os::net::SocketAddr::parse(server.address()), kMain, h264 ? 96 : 98);
    EXPECT_TRUE(rtp) << (rtp ? "" : rtp.error());
    if (!rtp) return;
    VideoStream main{std::move(*rtp), wire::new_video_packetiser(h264 ? wire::VideoCodec::H264 : wire::VideoCodec::Av1)};
    MainStreamSetup setup{kTwcc, wire::RtxConfig{kRtx, 100, 97}, nullptr, nullptr, 0, {}};
    if (keyed) {
      setup.srtp_send = srtp_context(1);
      setup.srtcp_receive = srtp_context(2);
    }
    if (!h264) {
      setup.dd_ext_id = kDd;
      setup.dd_structure.assign(wire::kL1T3DependencyStructure.begin(), wire::kL1T3DependencyStructure.end());
    }
    auto ok = configure_main_stream(main, setup);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error());
    set_stream_pacing_rate(main.rtp, 20'000'000);
    auto h = start_net_sender(std::move(main), std::nullopt, std::nullopt, wire::make_delay_estimator(1'500'000),
                              kMain, stop);
    EXPECT_TRUE(h) << (h ? "" : h.error());
    if (h) handle.emplace(std::move(*h));
  }
  ~Sender() {
    if (handle) (void)handle->finish(kPatience);
  }

  void send(wire::EncodedPacket packet) {
    OutgoingFrame f;
    f.packet = std::move(packet);
    f.captured_at = core::system_clock().now();
    // No frame here is late by design: a loaded machine's delays never make one stale.
    f.deadline = f.captured_at + kPatience;
    ASSERT_TRUE(handle->frames.send(std::move(f)));
  }

  // Takes the events that came so far.
  void collect() {
    while (auto e = handle->events.try_recv()) events.push_back(std::move(*e));
  }
  template <class E>
  std::vector<E> all() {
    collect();
    std::vector<E> out;
    for (const auto& e : events) {
      if (auto* p = std::get_if<E>(&e)) out.push_back(*p);
    }
    return out;
  }
};

std::vector<int> indices(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

class MediaServerTest : public CounterMachine {
 protected:
  // Encodes and sends frame `i` of the counter window.
  void send_frame(CounterSource& source, Sender& sender, int i, bool keyframe = false) {
    auto p = source.encode(kFirstMs + uint32_t(i) * kFrameMs, keyframe);
    sent_.push_back(p);
    sender.send(std::move(p));
  }

  // Streams frames [from, to) at about 30 frames a second, with a keyframe after each keyframe
  // request the sender reported, as the share's keyframe handling does.
  void stream(CounterSource& source, Sender& sender, int from, int to) {
    for (int i = from; i < to; ++i) {
      const size_t asked = sender.all<KeyframeRequest>().size();
      const bool key = asked > keyframe_requests_seen_;
      keyframe_requests_seen_ = asked;
      send_frame(source, sender, i, key);
      std::this_thread::sleep_for(std::chrono::milliseconds(kFrameMs));
    }
  }

  // The received frames are the sent frames `expected`, in that order: the very pictures a
  // decoder makes of the sender's own encoded frames (so none was decoded against a missing
  // reference), showing their frame stamps where those read (every one, with `all_stamps`).
  void expect_frames(const std::vector<ReceivedFrame>& got, const std::vector<int>& expected, bool h264,
                     bool all_stamps) {
    std::vector<std::vector<uint8_t>> units;
    for (const auto& p : sent_) units.push_back(p.data);
    const auto reference = h264 ? vedur_peers::decode_h264(units) : vedur_peers::decode_av1(units);
    ASSERT_EQ(reference.error, "");
    ASSERT_EQ(reference.pictures.size(), sent_.size());
    ASSERT_EQ(got.size(), expected.size());
    size_t read = 0;
    for (size_t k = 0; k < got.size(); ++k) {
      const int i = expected[k];
      EXPECT_EQ(got[k].hash, vedur_peers::picture_hash(reference.pictures[size_t(i)]))
          << "frame " << i << " is not the picture the sender encoded";
      if (got[k].stamp_ms) {
        ++read;
        EXPECT_EQ(*got[k].stamp_ms, kFirstMs + uint32_t(i) * kFrameMs) << "frame " << i;
      } else if (all_stamps) {
        ADD_FAILURE() << "frame " << i << ": " << got[k].stamp_fault;
      }
    }
    EXPECT_GE(read * 4, got.size() * 3) << "most frame stamps read";
  }

  std::vector<wire::EncodedPacket> sent_;
  size_t keyframe_requests_seen_ = 0;
};

// The server's counts, for failure messages.
std::string describe(const MediaServerCounts& n) {
  return fmt::format(
      "datagrams {} media {} rtx {} dropped {}+{} srtp/srtcp failures {}/{} unknown {} plis {} frames {} keyframes {} "
      "skipped {} decode errors {} depacketise errors {} nacked {} recovered {} given up {}",
      n.datagrams, n.media_packets, n.rtx_packets, n.dropped_random, n.dropped_burst, n.srtp_failures, n.srtcp_failures,
      n.unknown, n.plis, n.frames_decoded, n.keyframes_decoded, n.frames_skipped, n.decode_errors,
      n.depacketise_errors, n.main_feedback.nacked, n.main_feedback.recovered, n.main_feedback.given_up);
}

::testing::AssertionResult frames_at_least(MediaServer& server, size_t n, std::chrono::milliseconds wait = kPatience) {
  if (server.wait_until([n](const MediaServerCounts&, const std::vector<ReceivedFrame>& f) { return f.size() >= n; },
                        wait)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "fewer than " << n << " frames: " << describe(server.counts());
}

TEST_F(MediaServerTest, CleanStreamsDecodeEveryFrameInOrder) {
  struct Case {
    const char* name;
    bool h264;
    bool keyed;
  };
  for (const Case& c : {Case{"H.264 over SRTP", true, true}, Case{"AV1 L1T3 over SRTP", false, true},
                        Case{"H.264 in the clear", true, false}}) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    MediaServer server(server_config(c.h264, c.keyed));
    CounterSource source(device_, c.h264, !c.h264);
    ASSERT_TRUE(source.ready());
    Sender sender(server, c.h264, c.keyed);
    ASSERT_TRUE(sender.handle);
    constexpr int kFrames = 24;
    for (int i = 0; i < kFrames; ++i) {
      send_frame(source, sender, i);
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(frames_at_least(server, kFrames));
    // Let the feedback of the last frames be sent and read.
    ASSERT_TRUE(server.wait_until(
        [](const MediaServerCounts& n, const auto&) { return n.receiver_reports >= 2 && n.sender_reports >= 1; },
        kPatience));
    const auto frames = server.frames(kMain);
    expect_frames(frames, indices(0, kFrames), c.h264, c.h264);
    EXPECT_TRUE(frames.front().keyframe);
    EXPECT_EQ(frames.front().width, int(CounterSource::kWidth));
    EXPECT_EQ(frames.front().height, int(CounterSource::kHeight));
    const MediaServerCounts n = server.counts();
    EXPECT_EQ(n.keyframes_decoded, 1u);
    EXPECT_EQ(n.frames_skipped + n.decode_errors + n.depacketise_errors + n.srtp_failures + n.srtcp_failures +
                  n.unknown + n.plis,
              0u)
        << describe(n);
    EXPECT_EQ(n.main_feedback.nacked, 0u);
    EXPECT_GT(n.main_feedback.feedback_packets, 0u);
    EXPECT_EQ(n.last_fraction_lost, 0);
    // On the wire: each frame's packets, the last with the marker, and timestamps that grow.
    const vedur_peers::WireSummary wire = server.wire(kMain);
    EXPECT_EQ(wire.frames, size_t(kFrames));
    EXPECT_EQ(wire.markers, size_t(kFrames));
    EXPECT_EQ(wire.packets, n.media_packets);
    EXPECT_EQ(wire.missing, 0u);
    EXPECT_EQ(wire.order_faults, std::vector<std::string>{});
    EXPECT_EQ(server.dropped_datagrams(), 0u) << "its reader kept the socket from overflowing";
    if (!c.h264) {
      // The descriptor's temporal layers are the encoder's: 0, 2, 1, 2 after the keyframe.
      std::vector<int> read, encoded;
      for (const auto& f : frames) read.push_back(f.temporal_id);
      for (const auto& p : sent_) encoded.push_back(p.temporal_id);
      EXPECT_EQ(read, encoded);
      EXPECT_EQ(std::vector<int>(read.begin(), read.begin() + 5), (std::vector<int>{0, 2, 1, 2, 0}));
      EXPECT_EQ(n.descriptor_errors, 0u);
      EXPECT_GE(n.descriptors, size_t(kFrames));
    }
    // The sender heard the server: transport-wide feedback became estimates; nothing was lost.
    EXPECT_TRUE(server.wait_until([&](const auto&, const auto&) { return !sender.all<Estimate>().empty(); }, kPatience));
    EXPECT_TRUE(sender.all<KeyframeRequest>().empty());
    EXPECT_TRUE(sender.all<Invalidate>().empty());
  }
}

TEST_F(MediaServerTest, RandomLossIsRepairedOverRtxWithNoCorruptedFrame) {
  for (bool h264 : {true, false}) {
    SCOPED_TRACE(h264 ? "H.264" : "AV1");
    sent_.clear();
    capture::wire::capture_counters().reset();
    MediaServer server(server_config(h264, true));
    CounterSource source(device_, h264, !h264);
    ASSERT_TRUE(source.ready());
    Sender sender(server, h264, true);
    ASSERT_TRUE(sender.handle);
    // A clean keyframe first, then a tenth of the media lost.
    stream(source, sender, 0, 1);
    ASSERT_TRUE(frames_at_least(server, 1));
    server.set_loss_percent(10);
    constexpr int kFrames = 45;
    stream(source, sender, 1, kFrames - 2);
    // A loss in the last frame shows only when another follows: two more come clean.
    server.set_loss_percent(0);
    stream(source, sender, kFrames - 2, kFrames);
    ASSERT_TRUE(frames_at_least(server, kFrames));
    expect_frames(server.frames(kMain), indices(0, kFrames), h264, h264);
    const MediaServerCounts n = server.counts();
    EXPECT_GT(n.dropped_random, 0u);
    EXPECT_EQ(n.main_feedback.recovered, n.dropped_random) << "every lost packet came back over RTX";
    // The repairs fill every gap the losses left: the wire holds each frame, none missing.
    const vedur_peers::WireSummary wire = server.wire(kMain);
    EXPECT_EQ(wire.frames, size_t(kFrames));
    EXPECT_EQ(wire.markers, size_t(kFrames));
    EXPECT_EQ(wire.missing, 0u);
    EXPECT_EQ(wire.order_faults, std::vector<std::string>{});
    EXPECT_EQ(n.frames_skipped + n.decode_errors + n.plis, 0u) << describe(n);
    // The sender served the NACKs (a retransmission asked for twice may still be on its way)
    // and heard of the loss.
    EXPECT_TRUE(server.wait_until(
        [](const MediaServerCounts& now, const auto&) {
          return capture::wire::capture_counters().rtx_pkts.load() == now.rtx_packets;
        },
        kPatience))
        << capture::wire::capture_counters().rtx_pkts.load() << " retransmissions sent; " << describe(server.counts());
    EXPECT_TRUE(server.wait_until(
        [&](const auto&, const auto&) {
          for (const auto& f : sender.all<FractionLost>()) {
            if (f.fraction > 0) return true;
          }
          return false;
        },
        kPatience));
  }
}

TEST_F(MediaServerTest, BurstLostForGoodIsRepairedByAKeyframe) {
  MediaServer server(server_config(true, true, true));
  CounterSource source(device_, true, false);
  ASSERT_TRUE(source.ready());
  Sender sender(server, true, true);
  ASSERT_TRUE(sender.handle);
  stream(source, sender, 0, 10);
  ASSERT_TRUE(frames_at_least(server, 10));
  server.lose_burst(2);
  // The server gives up on the burst and asks for a keyframe; the share answers with one. The
  // stream goes on until the keyframe arrived, however late a loaded machine delivers the PLI.
  stream(source, sender, 10, 40);
  int end = 40;
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (server.counts().keyframes_decoded < 2 && std::chrono::steady_clock::now() < give_up) {
    stream(source, sender, end, end + 1);
    ++end;
  }
  ASSERT_GE(server.counts().keyframes_decoded, 2u) << describe(server.counts());
  // Frames up to the burst, then every frame from the keyframe on.
  int key = 0;
  for (int i = 10; i < end && key == 0; ++i) {
    if (sent_[size_t(i)].keyframe) key = i;
  }
  ASSERT_NE(key, 0) << "the share sent a keyframe";
  auto expected = indices(0, 10);
  for (int i : indices(key, end)) expected.push_back(i);
  ASSERT_TRUE(frames_at_least(server, expected.size()));
  const MediaServerCounts n = server.counts();
  EXPECT_GE(n.dropped_burst, 2u);
  EXPECT_EQ(n.frames_skipped, 1u) << describe(n);
  EXPECT_GE(n.plis, 1u);
  EXPECT_EQ(n.decode_errors, 0u);
  EXPECT_GE(sender.all<KeyframeRequest>().size(), 1u);
  expect_frames(server.frames(kMain), expected, true, true);
}

TEST_F(MediaServerTest, PliReachesTheSenderAndATamperedOneIsDropped) {
  capture::wire::capture_counters().reset();
  MediaServer server(server_config(false, true));
  CounterSource source(device_, false, true);
  ASSERT_TRUE(source.ready());
  Sender sender(server, false, true);
  ASSERT_TRUE(sender.handle);
  stream(source, sender, 0, 5);
  ASSERT_TRUE(frames_at_least(server, 5));

  // A tampered PLI is dropped and counted; no keyframe request comes of it.
  server.request_tampered_keyframe(kMain);
  ASSERT_TRUE(server.wait_until([](const auto& n, const auto&) { return n.tampered == 1; }, kPatience));
  stream(source, sender, 5, 10);
  ASSERT_TRUE(eventually([] { return capture::wire::capture_counters().srtp_drop.load() >= 1; }));
  EXPECT_EQ(capture::wire::capture_counters().srtp_drop.load(), 1u);
  EXPECT_TRUE(sender.all<KeyframeRequest>().empty());

  // A good PLI is a keyframe request for the main SSRC, and the keyframe decodes.
  server.request_keyframe(kMain);
  std::optional<KeyframeRequest> request;
  ASSERT_TRUE(eventually([&] {
    if (auto r = sender.all<KeyframeRequest>(); !r.empty()) request = r.front();
    return request.has_value();
  }));
  EXPECT_EQ(request->ssrc, kMain);
  stream(source, sender, 10, 14);
  ASSERT_TRUE(frames_at_least(server, 14));
  expect_frames(server.frames(kMain), indices(0, 14), false, false);
  EXPECT_TRUE(sent_[10].keyframe);
  EXPECT_EQ(server.counts().keyframes_decoded, 2u);
  EXPECT_EQ(server.counts().plis, 2u);
}

// The server's record of what reached it, fed by hand: frames told by their timestamps, the
// markers, the sequence numbers that never came (counted across the 16-bit wrap), and the
// timestamps that repeat after a frame's end, go back, or change inside a frame.
TEST(MediaServerWire, CountsFramesMissingPacketsAndTimestampFaults) {
  MediaServerConfig config;
  config.main = {kMain, std::nullopt};
  config.send_nacks = false;
  MediaServer server(config);
  struct Packet {
    uint16_t seq;
    uint32_t timestamp;
    bool marker;
  };
  const Packet packets[] = {
      {65534, 100, false}, {65535, 100, true},  // a frame of two packets
      {0, 200, true},                           // one of one
      {2, 300, true},                           // 1 never came
      {3, 300, true},                           // the timestamp repeated after a frame's end
      {4, 250, false},                          // it went back
      {5, 400, true},                           // it changed inside a frame
  };
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (const Packet& p : packets) {
    std::vector<uint8_t> d = {0x80, uint8_t((p.marker ? 0x80 : 0) | 96), uint8_t(p.seq >> 8), uint8_t(p.seq)};
    for (int shift : {24, 16, 8, 0}) d.push_back(uint8_t(p.timestamp >> shift));
    for (int shift : {24, 16, 8, 0}) d.push_back(uint8_t(kMain >> shift));
    d.push_back(0x41);  // a slice without its picture's start: nothing decodes, the record holds
    ASSERT_EQ(::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              ssize_t(d.size()));
  }
  ::close(fd);
  ASSERT_TRUE(server.drain(kPatience));
  const vedur_peers::WireSummary wire = server.wire(kMain);
  EXPECT_EQ(wire.packets, std::size(packets));
  EXPECT_EQ(wire.frames, 5u);
  EXPECT_EQ(wire.markers, 5u);
  EXPECT_EQ(wire.missing, 1u);
  ASSERT_EQ(wire.order_faults.size(), 3u) << ::testing::PrintToString(wire.order_faults);
  EXPECT_NE(wire.order_faults[0].find("65539: timestamp repeated after a frame's last packet"), std::string::npos)
      << wire.order_faults[0];
  EXPECT_NE(wire.order_faults[1].find("65540: timestamp went back"), std::string::npos) << wire.order_faults[1];
  EXPECT_NE(wire.order_faults[2].find("65541: timestamp changed inside a frame"), std::string::npos)
      << wire.order_faults[2];
  EXPECT_EQ(server.wire(kRtx).packets, 0u) << "a stream the server does not serve";
}

// --- the frame stamp -------------------------------------------------------------------------

// The counter picture's luma as a converter makes it (limited-range BT.709).
std::vector<uint8_t> counter_luma(int w, int h, uint32_t ms) {
  std::vector<uint8_t> bgra(size_t(w) * size_t(h) * 4);
  os::sim::draw_window({os::sim::Picture::Kind::Counter, 0, 1}, w, h, std::chrono::milliseconds(ms), {0, 0, w, h},
                       bgra.data(), size_t(w) * 4);
  std::vector<uint8_t> y(size_t(w) * size_t(h));
  for (size_t i = 0; i < y.size(); ++i) {
    const double l = 0.0722 * bgra[4 * i] + 0.7152 * bgra[4 * i + 1] + 0.2126 * bgra[4 * i + 2];
    y[i] = uint8_t(16 + l * 219 / 255 + 0.5);
  }
  return y;
}

TEST(FrameStamp, ReadsTheCounterPictureAndRefusesADamagedOne) {
  struct Case {
    const char* name;
    int w, h;
    uint32_t ms;
    std::function<void(std::vector<uint8_t>&, int, int)> damage;
    bool reads;
  };
  auto fill = [](std::vector<uint8_t>& y, int w, int x0, int y0, int x1, int y1, uint8_t v) {
    for (int r = y0; r < y1; ++r)
      for (int c = x0; c < x1; ++c) y[size_t(r) * size_t(w) + size_t(c)] = v;
  };
  // Turns one cell from black to white or back.
  auto invert_cell = [&](std::vector<uint8_t>& y, int w, int h, int col, int row) {
    const int x0 = w * col / 16, y0 = h * row / 8;
    const uint8_t v = y[size_t(y0 + 2) * size_t(w) + size_t(x0 + 2)] > 128 ? 16 : 235;
    fill(y, w, x0, y0, w * (col + 1) / 16, h * (row + 1) / 8, v);
  };
  const Case cases[] = {
      {"320x180", 320, 180, 5033, {}, true},
      {"odd size", 333, 97, 0xABCDEF, {}, true},
      {"wraps past 24 bits", 64, 32, 0x1000005, {}, true},
      {"a grey cell", 320, 180, 5033, [&](auto& y, int w, int h) { fill(y, w, 0, 0, w / 16, h / 8, 128); }, false},
      {"one tile differs", 320, 180, 5033, [&](auto& y, int w, int h) { invert_cell(y, w, h, 8, 4); }, true},
      {"two tiles differ", 320, 180, 5033,
       [&](auto& y, int w, int h) {
         invert_cell(y, w, h, 8, 4);
         invert_cell(y, w, h, 0, 5);
       },
       false},
      {"the check byte fails", 320, 180, 5033,
       [&](auto& y, int w, int h) {
         for (int tile_x : {0, 8})
           for (int tile_y : {0, 4}) invert_cell(y, w, h, tile_x + 7, tile_y + 3);
       },
       false},
      {"too small", 16, 8, 5033, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto y = counter_luma(c.w, c.h, c.ms);
    if (c.damage) c.damage(y, c.w, c.h);
    const auto r = vedur_peers::read_frame_stamp(y.data(), size_t(c.w), c.w, c.h);
    EXPECT_EQ(r.stamp_ms.has_value(), c.reads) << r.fault;
    if (c.reads) {
      EXPECT_EQ(r.stamp_ms.value_or(0), c.ms & 0xFFFFFF);
    } else {
      EXPECT_FALSE(r.fault.empty());
    }
  }
}

}  // namespace
}  // namespace vedur::test
