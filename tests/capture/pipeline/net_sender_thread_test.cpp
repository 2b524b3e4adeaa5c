#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>

#include "capture/pipeline/net_sender.h"
#include "os/net/udp.h"
#include "rtcp_feedback_receiver.h"
#include "rtcp_writer.h"
#include "srtp_peer.h"
#include "support/bytes.h"
#include "support/recording_socket.h"
#include "support/rtcp_events.h"
#include "support/quiet.h"
#include "support/srtp_keys.h"
#include "support/wait.h"

using namespace vedur::capture;
using namespace vedur::capture::pipeline;
using namespace std::chrono_literals;
using vedur::os::net::PosixUdpSocket;
using vedur::os::net::SocketAddr;
using vedur::test::be16;
using vedur::test::be32;
using vedur::test::drain_events;
using vedur::test::kPatience;
using vedur::test::master_key;
using vedur::test::srtp_context;
using vedur_peers::SrtpPeer;
namespace peer_rtcp = vedur_peers::rtcp;

namespace {

constexpr uint32_t kThreadMain = 0x51;
constexpr uint32_t kRtx = 0x52;
constexpr uint32_t kThreadServer = 0x99;

OutgoingFrame h264_frame(uint64_t ts, size_t size, uint8_t fill) {
  OutgoingFrame f;
  f.packet.data = {0, 0, 0, 1, 0x65};
  f.packet.data.resize(4 + size, fill);
  f.packet.timestamp = ts;
  f.packet.keyframe = true;
  f.captured_at = std::chrono::steady_clock::now();
  // These frames are never meant to go stale, however long a loaded machine holds them.
  f.deadline = f.captured_at + kPatience;
  f.layer = 0;
  return f;
}

// A media server on loopback: it reads SRTP with libsrtp2 and answers SRTCP.
struct Server {
  std::unique_ptr<PosixUdpSocket> socket;
  SocketAddr address;
  std::optional<SocketAddr> client;
  SrtpPeer media{master_key(1), SrtpPeer::Direction::Inbound};
  SrtpPeer feedback{master_key(2), SrtpPeer::Direction::Outbound};

  explicit Server(const char* bind_to) {
    socket = std::move(*PosixUdpSocket::bind(*SocketAddr::parse(bind_to)));
    address = *socket->local_addr();
  }

  // The sender's stream to this server: transport-wide numbers, RTX, SRTP both ways with the
  // server's keys, paced at 20 Mbit/s.
  vedur::Result<VideoStream> stream() const {
    auto rtp = wire::connect_rtp_stream(address, kThreadMain, 96);
    if (!rtp) return tl::unexpected(rtp.error());
    VideoStream main{std::move(*rtp), wire::new_h264_packetiser()};
    auto ok = configure_main_stream(
        main, MainStreamSetup{3, wire::RtxConfig{kRtx, 7, 97}, srtp_context(1), srtp_context(2)});
    if (!ok) return tl::unexpected(ok.error());
    set_stream_pacing_rate(main.rtp, 20'000'000);
    return main;
  }

  // The next datagram, decrypted: RTP, or SRTCP when its second byte names an RTCP type.
  std::optional<std::vector<uint8_t>> receive(vedur::core::Duration wait = kPatience) {
    if (!socket->poll_readable(wait).value_or(false)) return std::nullopt;
    uint8_t buf[2048];
    auto got = socket->recv_from(buf);
    if (!got) return std::nullopt;
    client = got->second;
    std::vector<uint8_t> d(buf, buf + got->first);
    const bool rtcp = d.size() > 1 && d[1] >= 200 && d[1] <= 206;
    const int st = rtcp ? media.unprotect_rtcp(d) : media.unprotect_rtp(d);
    EXPECT_EQ(st, 0) << SrtpPeer::status_text(st);
    return d;
  }

  void send_feedback(std::vector<uint8_t> plain) {
    ASSERT_EQ(feedback.protect_rtcp(plain), 0);
    ASSERT_TRUE(client);
    ASSERT_TRUE(socket->send_to(plain, *client));
  }
};

template <class E>
std::optional<E> wait_event(EventReceiver& rx, vedur::core::Duration wait = kPatience) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto e = rx.recv_until(until);
    if (!e) return std::nullopt;
    if (auto* p = std::get_if<E>(&*e)) return *p;
  }
}

}  // namespace

TEST(NetSenderThread, SendsAnswersFeedbackAndFinishesOverLoopback) {
  for (const char* host : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(host);
    Server server(host);
    auto rtp = server.stream();
    ASSERT_TRUE(rtp) << rtp.error();
    auto stop = vedur::core::make_stop_flag();
    auto handle = start_net_sender(std::move(*rtp),
                                   std::nullopt, std::nullopt,
                                   wire::make_delay_estimator(4'000'000), kThreadMain, stop);
    ASSERT_TRUE(handle) << handle.error();

    // Three frames: one packet each, plus the first sender report.
    std::vector<std::vector<uint8_t>> media;
    for (uint64_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(handle->frames.send(h264_frame(1000 * (i + 1), 400, uint8_t(i))));
    }
    int reports = 0;
    while (media.size() < 3) {
      auto d = server.receive();
      ASSERT_TRUE(d);
      if ((*d)[1] == 0xC8) {
        ++reports;
        EXPECT_EQ(be32(*d, 4), kThreadMain);
        continue;
      }
      EXPECT_EQ(be32(*d, 8), kThreadMain);
      media.push_back(*d);
    }
    EXPECT_GE(reports, 1);

    // The server asks for a keyframe, reports loss and NACKs the second packet.
    const uint16_t lost = be16(media[1], 2);
    peer_rtcp::ReportBlock block{.ssrc = kThreadMain, .fraction_lost = 64};
    server.send_feedback(peer_rtcp::compound(
        {peer_rtcp::receiver_report(kThreadServer, std::span(&block, 1)),
         peer_rtcp::picture_loss(kThreadServer, kThreadMain),
         peer_rtcp::generic_nack(kThreadServer, kThreadMain, std::vector<uint16_t>{lost})}));
    auto request = wait_event<KeyframeRequest>(handle->events);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->ssrc, kThreadMain);
    std::optional<std::vector<uint8_t>> rtx;
    while (!rtx) {
      auto d = server.receive();
      ASSERT_TRUE(d);
      if ((*d)[1] != 0xC8 && be32(*d, 8) == kRtx) rtx = d;
    }
    EXPECT_EQ((*rtx)[1] & 0x7f, 97);
    EXPECT_EQ(be16(*rtx, 20), lost) << "original sequence number first";
    EXPECT_EQ(std::vector<uint8_t>(rtx->begin() + 22, rtx->end()),
              std::vector<uint8_t>(media[1].begin() + 20, media[1].end()));

    // Frames queued before Finish still go out; then the thread ends and the events close.
    ASSERT_TRUE(handle->frames.send(h264_frame(9000, 200, 9)));
    ASSERT_TRUE(handle->control.send(Finish{}));
    ASSERT_TRUE(handle->frames.send(h264_frame(9001, 200, 10)));
    handle->frames.reset();
    handle->control.reset();
    ASSERT_TRUE(handle->thread.join());
    int tail = 0;
    while (auto d = server.receive(200ms)) {
      if ((*d)[1] != 0xC8 && be32(*d, 8) == kThreadMain && (*d).size() > 200) ++tail;
    }
    EXPECT_EQ(tail, 2);
    for (;;) {
      auto e = handle->events.try_recv();
      if (!e) {
        EXPECT_EQ(e.error(), vedur::core::RecvError::Closed);
        break;
      }
    }
    EXPECT_FALSE(vedur::core::stop_requested(stop));
  }
}

TEST(NetSenderThread, EndsWhenEveryFrameSenderIsGone) {
  vedur::core::VirtualClock clock;
  auto socket = std::make_shared<vedur::test::RecordingSocket>(vedur::core::system_clock());
  auto rtp = wire::make_rtp_stream(socket, kThreadMain, 96);
  auto handle = start_net_sender(VideoStream{std::move(rtp), wire::new_h264_packetiser()},
                                 std::nullopt, std::nullopt, wire::make_delay_estimator(1'000'000),
                                 kThreadMain, vedur::core::make_stop_flag());
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->frames.send(h264_frame(1, 100, 1)));
  ASSERT_TRUE(handle->frames.send(h264_frame(2, 100, 2)));
  handle->frames.reset();
  ASSERT_TRUE(handle->thread.join());
  size_t media = 0;
  for (const auto& s : socket->sent) media += s.bytes[1] != 0xC8;
  EXPECT_EQ(media, 2u) << "the frames queued before the channel closed were sent";
}

namespace {
class FailingSocket final : public vedur::os::net::UdpSocket {
 public:
  vedur::os::net::NetResult<size_t> send(std::span<const uint8_t>) override {
    throw std::runtime_error("socket exploded");
  }
  vedur::os::net::NetResult<size_t> recv(std::span<uint8_t>) override {
    return tl::unexpected(vedur::os::net::NetError{EAGAIN});
  }
  vedur::os::net::NetResult<bool> poll_writable(vedur::core::Duration) override { return true; }
};
}  // namespace

TEST(NetSenderThread, AnUnexpectedFailureStopsTheShare) {
  auto stop = vedur::core::make_stop_flag();
  std::string recorded;
  std::mutex m;
  auto handle = start_net_sender(
      VideoStream{wire::make_rtp_stream(std::make_shared<FailingSocket>(), kThreadMain, 96),
                  wire::new_h264_packetiser()},
      std::nullopt, std::nullopt, wire::make_delay_estimator(1'000'000), kThreadMain, stop,
      [&](const std::string& text) {
        std::lock_guard lock(m);
        recorded = text;
      });
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->frames.send(h264_frame(1, 100, 1)));
  ASSERT_TRUE(handle->thread.join());
  EXPECT_TRUE(vedur::core::stop_requested(stop));
  std::lock_guard lock(m);
  EXPECT_EQ(recorded, "Network thread panicked: socket exploded");
}

// GCC 12 reports the vector inside the variant's Invalidate alternative as maybe uninitialised
// when it inlines moves of the events drained here; the alternative is never active then.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(NetSenderThread, LossyLinkIsRepairedFromTheReceiversFeedback) {
  Server server("127.0.0.1:0");
  auto rtp = server.stream();
  ASSERT_TRUE(rtp) << rtp.error();
  auto handle = start_net_sender(std::move(*rtp),
                                 std::nullopt, std::nullopt, wire::make_delay_estimator(8'000'000),
                                 kThreadMain, vedur::core::make_stop_flag());
  ASSERT_TRUE(handle) << handle.error();

  peer_rtcp::FeedbackReceiverConfig config;
  config.media_ssrc = kThreadMain;
  config.rtx_ssrc = kRtx;
  config.twcc_ext_id = 3;
  config.feedback_interval_us = 20'000;
  config.report_interval_us = 200'000;
  // A loss is asked for again until it is repaired, however late a loaded machine sends it.
  config.max_nacks_per_packet = std::numeric_limits<int>::max();
  peer_rtcp::FeedbackReceiver receiver(config);
  const auto t0 = std::chrono::steady_clock::now();
  auto now_us = [&] {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
        .count();
  };

  constexpr int kFrames = 40;
  size_t dropped = 0;
  std::set<uint16_t> seen;
  // The frames' RTP timestamps seen on the main stream: the last frames lose nothing, so once
  // each frame has shown up there every packet was sent, and every loss is known to the receiver.
  std::set<uint32_t> frames_seen;
  auto take = [&](const std::vector<uint8_t>& d) {
    if (!(d[1] >= 200 && d[1] <= 206) && be32(d, 8) == kThreadMain) frames_seen.insert(be32(d, 4));
    receiver.on_datagram(d, now_us());
  };
  std::vector<RtcpEvent> events;
  for (int frame = 0; frame < kFrames; ++frame) {
    ASSERT_TRUE(handle->frames.send(h264_frame(1000 + frame, 3000, uint8_t(frame))));
    const auto until = std::chrono::steady_clock::now() + 20ms;
    while (std::chrono::steady_clock::now() < until) {
      while (auto d = server.receive(1ms)) {
        const bool media = (*d)[1] != 0xC8 && be32(*d, 8) == kThreadMain;
        const uint16_t seq = be16(*d, 2);
        // Every seventh media packet is lost the first time it travels: never the very first
        // nor one of the last frames', since the receiver learns of a loss only from a later
        // packet.
        if (media && frame < 38 && receiver.stats().media_received > 0 && seq % 7 == 3 &&
            seen.insert(seq).second) {
          ++dropped;
          continue;
        }
        take(*d);
      }
      for (auto& fb : receiver.poll(now_us())) server.send_feedback(fb);
      drain_events(handle->events, events);
    }
  }
  // Let the last frames and the retransmissions arrive: every frame has reached the server (a
  // loaded machine may send the last ones late: a pause is no sign that all came) and nothing
  // is missing.
  (void)vedur::test::eventually([&] {
    while (auto d = server.receive(5ms)) take(*d);
    for (auto& fb : receiver.poll(now_us())) server.send_feedback(fb);
    return frames_seen.size() == size_t{kFrames} && receiver.missing() == 0;
  });
  EXPECT_EQ(frames_seen.size(), size_t{kFrames}) << "frames that reached the server";
  handle->frames.reset();
  handle->control.reset();
  ASSERT_TRUE(handle->thread.join());
  drain_events(handle->events, events);

  EXPECT_GT(dropped, 10u);
  EXPECT_EQ(receiver.missing(), 0u);
  EXPECT_EQ(receiver.stats().recovered, dropped);
  size_t estimates = 0, losses = 0;
  for (const auto& e : events) {
    estimates += std::holds_alternative<Estimate>(e);
    losses += std::holds_alternative<FractionLost>(e);
  }
  EXPECT_GT(estimates, 0u) << "transport-wide feedback joined the send history";
  EXPECT_GT(losses, 0u) << "receiver reports carried the fraction lost";
}
#pragma GCC diagnostic pop

namespace {

// A net sender on a virtual clock that moves only when the test moves it.
struct VirtualNetSender {
  vedur::core::VirtualClock clock{vedur::core::WallTime(std::chrono::seconds(1'700'000'000)),
                                  /*auto_advance=*/false};
  std::shared_ptr<vedur::test::RecordingSocket> socket =
      std::make_shared<vedur::test::RecordingSocket>(clock);
  vedur::core::StopFlag stop = vedur::core::make_stop_flag();
  std::optional<NetSenderHandle> handle;

  VirtualNetSender() {
    auto started = start_net_sender(
        VideoStream{wire::make_rtp_stream(socket, kThreadMain, 96, clock), wire::new_h264_packetiser()},
        std::nullopt, std::nullopt, wire::make_delay_estimator(1'000'000), kThreadMain, stop);
    if (!started) throw std::logic_error(started.error());
    handle = std::move(*started);
  }
  ~VirtualNetSender() {
    if (handle && handle->thread.joinable()) {
      // The thread sees the flag at its next tick, once it waits for one.
      vedur::core::request_stop(stop);
      (void)vedur::test::eventually([&] {
        clock.advance(1s);
        return handle->thread.join_until(std::chrono::steady_clock::now() + 10ms).has_value();
      });
    }
  }

  // A one-packet frame captured now on the virtual clock.
  OutgoingFrame frame(uint64_t ts) {
    OutgoingFrame f = h264_frame(ts, 100, static_cast<uint8_t>(ts));
    f.captured_at = clock.now();
    f.deadline = f.captured_at + 2s;
    return f;
  }

  // Waits until the network thread sleeps on the virtual clock, with nothing else to do until
  // the clock moves.
  bool asleep_on_the_clock() {
    return vedur::test::eventually([&] { return clock.waiters() > 0; }) && vedur::test::settle();
  }

  size_t media_sent() {
    size_t n = 0;
    for (const auto& s : socket->take()) n += s.bytes[1] != 0xC8;
    return n;
  }
};

}  // namespace

TEST(NetSenderThread, TicksRunOnTheInjectedClock) {
  VirtualNetSender n;
  n.socket->queue_incoming(peer_rtcp::picture_loss(kThreadServer, kThreadMain));
  // The thread has done all it does until its first tick, which the virtual clock has not
  // reached: the feedback waits.
  ASSERT_TRUE(n.asleep_on_the_clock());
  EXPECT_EQ(n.handle->events.try_recv().error(), vedur::core::RecvError::Empty)
      << "no tick before the virtual clock reaches it";
  n.clock.advance(10ms);
  auto request = wait_event<KeyframeRequest>(n.handle->events);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->ssrc, kThreadMain);
  EXPECT_TRUE(n.handle->finish(kPatience));
}

TEST(NetSenderThread, FinishSendsTheQueuedFramesAndJoins) {
  VirtualNetSender n;
  for (uint64_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(n.handle->frames.send(n.frame(i + 1)));
  }
  auto joined = n.handle->finish(kPatience);
  ASSERT_TRUE(joined) << "the thread ended within the bound";
  EXPECT_TRUE(*joined);
  EXPECT_FALSE(n.handle->thread.joinable());
  EXPECT_EQ(n.media_sent(), 3u);
  EXPECT_EQ(n.handle->events.recv().error(), vedur::core::RecvError::Closed);
  EXPECT_FALSE(vedur::core::stop_requested(n.stop));
}

// A raised stop flag ends the loop as Finish does: the frames queued still go out, and the
// thread ends once the session has closed the channel.
TEST(NetSenderThread, ARaisedStopFlagSendsTheQueuedFramesAndEndsWhenTheChannelCloses) {
  VirtualNetSender n;
  ASSERT_TRUE(n.asleep_on_the_clock());
  vedur::core::request_stop(n.stop);
  n.clock.advance(10ms);
  for (uint64_t ts : {1, 2}) ASSERT_TRUE(n.handle->frames.send(n.frame(ts)));
  n.handle->frames.reset();
  auto joined = n.handle->thread.join_until(std::chrono::steady_clock::now() + kPatience);
  ASSERT_TRUE(joined) << "the thread ended when the channel closed";
  EXPECT_TRUE(*joined);
  EXPECT_EQ(n.media_sent(), 2u);
  EXPECT_EQ(n.handle->events.recv().error(), vedur::core::RecvError::Closed);
}

// A stopped share whose session does not close the channel: a second after the stop the thread
// closes it itself. Each frame is sent or refused to the session (which counts it), none lost:
// those still queued when it closes go out, a later one is refused.
TEST(NetSenderThread, AStoppedShareLeftOpenHasItsChannelClosedAfterASecondAndNoFrameLost) {
  VirtualNetSender n;
  n.socket->would_block_next = 1;  // the first send waits for room, on the virtual clock
  ASSERT_TRUE(n.asleep_on_the_clock());
  vedur::core::request_stop(n.stop);
  n.clock.advance(10ms);
  ASSERT_TRUE(n.asleep_on_the_clock());
  ASSERT_TRUE(n.handle->frames.send(n.frame(1)));
  ASSERT_TRUE(vedur::test::eventually([&] { return n.socket->polls > 0; }));
  ASSERT_TRUE(n.asleep_on_the_clock());
  for (uint64_t ts : {2, 3}) ASSERT_TRUE(n.handle->frames.try_send(n.frame(ts)));
  EXPECT_FALSE(n.handle->frames.is_closed());
  n.clock.advance(1s);  // the send's wait ends past the second: the two queued are there to close on
  auto joined = n.handle->thread.join_until(std::chrono::steady_clock::now() + kPatience);
  ASSERT_TRUE(joined) << "the thread ended with its senders still open";
  EXPECT_TRUE(*joined);
  EXPECT_EQ(n.media_sent(), 3u) << "the frame that waited and the two queued meanwhile";
  EXPECT_EQ(n.handle->frames.try_send(n.frame(4)).error(), vedur::core::SendError::Closed);
  EXPECT_EQ(n.handle->events.recv().error(), vedur::core::RecvError::Closed);
}
