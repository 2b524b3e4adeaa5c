// The share's network set-up, read back by an independent receiver over loopback: libsrtp2
// decrypts what the stream sends, the RTP and dependency-descriptor readers of tests/peers
// check its extensions, and a NACK protected by libsrtp2 brings back an RTX copy.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "capture/pipeline/net_sender.h"
#include "capture/session/network_setup.h"
#include "capture/session/slots.h"
#include "core/base64.h"
#include "dd_reader.h"
#include "os/net/udp.h"
#include "rtcp_writer.h"
#include "rtp_reader.h"
#include "srtp_peer.h"
#include "support/log_capture.h"
#include "support/srtp_keys.h"
#include "support/wait.h"

using namespace vedur;
using namespace vedur::capture;
using namespace vedur::capture::session;
using namespace std::chrono_literals;
using os::net::PosixUdpSocket;
using os::net::SocketAddr;
using pipeline::OutgoingFrame;
using pipeline::VideoStream;
using vedur::test::master_key;
using vedur_peers::SrtpPeer;

namespace {

constexpr uint32_t kServer = 0x99;

std::optional<std::string> key_text(uint8_t seed) { return core::base64_encode(master_key(seed)); }

// Each test draws its own SSRCs: the key-reuse guard remembers every key and SSRC of the
// process.
uint32_t fresh_ssrc() {
  static std::atomic<uint32_t> next{0x10000};
  return next.fetch_add(16);
}

// A media server on loopback that reads SRTP with libsrtp2 (media key `media_seed`) and
// protects its feedback with the key `feedback_seed`.
struct Server {
  std::unique_ptr<PosixUdpSocket> socket;
  SocketAddr address;
  std::optional<SocketAddr> client;
  std::optional<SrtpPeer> media;
  std::optional<SrtpPeer> feedback;

  Server(std::optional<uint8_t> media_seed, std::optional<uint8_t> feedback_seed) {
    socket = std::move(*PosixUdpSocket::bind(*SocketAddr::parse("127.0.0.1:0")));
    address = *socket->local_addr();
    if (media_seed) media.emplace(master_key(*media_seed), SrtpPeer::Direction::Inbound);
    if (feedback_seed) feedback.emplace(master_key(*feedback_seed), SrtpPeer::Direction::Outbound);
  }

  // The next RTP packet (sender reports are skipped), decrypted when the server has a key.
  std::optional<vedur_peers::RtpPacket> receive_rtp(core::Duration wait = test::kPatience) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      if (!socket->poll_readable(100ms).value_or(false)) continue;
      uint8_t buf[2048];
      auto got = socket->recv_from(buf);
      if (!got) continue;
      client = got->second;
      std::vector<uint8_t> d(buf, buf + got->first);
      if (d.size() > 1 && d[1] >= 200 && d[1] <= 206) continue;  // RTCP
      if (media) {
        const int st = media->unprotect_rtp(d);
        EXPECT_EQ(st, 0) << SrtpPeer::status_text(st);
        if (st != 0) return std::nullopt;
      }
      std::string error;
      auto packet = vedur_peers::parse_rtp_packet(d, &error);
      EXPECT_TRUE(packet) << error;
      return packet;
    }
    return std::nullopt;
  }

  void send_feedback(std::vector<uint8_t> plain) {
    if (feedback) {
      ASSERT_EQ(feedback->protect_rtcp(plain), 0);
    }
    ASSERT_TRUE(client);
    ASSERT_TRUE(socket->send_to(plain, *client));
  }
};

// A key temporal unit of AV1: a temporal delimiter and a frame OBU.
std::vector<uint8_t> av1_key_unit() {
  std::vector<uint8_t> tu = {0x12, 0x00, 0x32, 0x14, 0x10};
  for (int i = 1; i < 20; ++i) tu.push_back(static_cast<uint8_t>(i));
  return tu;
}

OutgoingFrame frame(std::vector<uint8_t> data, uint64_t ts) {
  OutgoingFrame f;
  f.packet.data = std::move(data);
  f.packet.timestamp = ts;
  f.packet.keyframe = true;
  f.captured_at = std::chrono::steady_clock::now();
  // Never late by design, however long a loaded machine holds the frame.
  f.deadline = f.captured_at + test::kPatience;
  return f;
}

std::vector<uint8_t> h264_idr() {
  std::vector<uint8_t> au = {0, 0, 0, 1, 0x65};
  au.resize(400, 0x5A);
  return au;
}

}  // namespace

TEST(NetworkSetup, RefusesArgumentsNoShareCouldRunWith) {
  struct Case {
    const char* ip;
    uint16_t port;
    uint8_t pt;
    std::optional<uint8_t> rtx_pt;
    bool send_key, recv_key;
    const char* refusal;  // "" passes
  };
  const Case cases[] = {
      {"127.0.0.1", 5000, 96, 97, true, false, "SRTP needs both keys"},
      {"127.0.0.1", 5000, 96, 97, false, true, "SRTP needs both keys"},
      {"127.0.0.1", 5000, 128, 97, false, false, "payloadType 128 is above 127"},
      {"127.0.0.1", 5000, 255, std::nullopt, false, false, "payloadType 255 is above 127"},
      {"127.0.0.1", 5000, 96, 200, false, false, "rtxPt 200 is above 127"},
      {"127.0.0.1", 0, 96, 97, false, false, "port 0 is not a destination port"},
      {"0.0.0.0", 5000, 96, 97, false, false, "destination 0.0.0.0 is unspecified"},
      {"[::]", 5000, 96, 97, false, false, "destination [::] is unspecified"},
      {"255.255.255.255", 5000, 96, 97, false, false,
       "destination 255.255.255.255 is a broadcast address"},
      {"224.0.0.1", 5000, 96, 97, false, false, "destination 224.0.0.1 is a multicast address"},
      {"239.255.255.250", 5000, 96, 97, false, false,
       "destination 239.255.255.250 is a multicast address"},
      {"[ff02::1]", 5000, 96, 97, false, false, "destination [ff02::1] is a multicast address"},
      {"::", 5000, 96, 97, false, false, "destination :: is unspecified"},
      {"ff02::1", 5000, 96, 97, false, false, "destination ff02::1 is a multicast address"},
      {"[::ffff:224.1.2.3]", 5000, 96, 97, false, false,
       "destination [::ffff:224.1.2.3] is a multicast address"},
      {"[::ffff:0.0.0.0]", 5000, 96, 97, false, false,
       "destination [::ffff:0.0.0.0] is unspecified"},
      // Usable or not parseable here (the share reports "Invalid dest addr" itself).
      {"127.0.0.1", 5000, 127, 127, true, true, ""},
      {"223.255.255.255", 5000, 0, std::nullopt, false, false, ""},
      {"240.0.0.1", 5000, 96, 97, false, false, ""},
      {"[::1]", 5000, 96, 97, false, false, ""},
      {"::1", 5000, 96, 97, false, false, ""},
      {"not an address", 5000, 96, 97, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto ok = check_network_params(c.ip, c.port, c.pt, c.rtx_pt, c.send_key, c.recv_key);
    if (*c.refusal == '\0') {
      EXPECT_TRUE(ok) << ok.error();
      continue;
    }
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error(), c.refusal);
    // The set-up refuses the same, before any socket exists.
    std::optional<RtxPair> rtx;
    if (c.rtx_pt) rtx = RtxPair{fresh_ssrc(), *c.rtx_pt};
    auto stream = configure_session_network(
        c.ip, c.port, fresh_ssrc(), c.pt, wire::VideoCodec::H264, false, rtx,
        c.send_key ? key_text(40) : std::nullopt, c.recv_key ? key_text(41) : std::nullopt, false);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), c.refusal);
  }
}

// An IPv6 address comes with or without its brackets; either way the stream reaches a
// receiver on that address.
TEST(NetworkSetup, AddressesParseAsHostAndPort) {
  const struct {
    const char* ip;
    const char* receiver;
  } cases[] = {{"127.0.0.1", "127.0.0.1:0"}, {"::1", "[::1]:0"}, {"[::1]", "[::1]:0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto receiver = PosixUdpSocket::bind(*SocketAddr::parse(c.receiver));
    ASSERT_TRUE(receiver) << receiver.error().text();
    const uint16_t port = (*receiver)->local_addr()->port();
    auto stream = configure_session_network(c.ip, port, fresh_ssrc(), 96, wire::VideoCodec::H264,
                                            false, std::nullopt, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(stream) << stream.error();
    const std::vector<uint8_t> datagram{1, 2, 3, 4};
    ASSERT_TRUE(stream->rtp.socket->send(datagram));
    ASSERT_TRUE((*receiver)->poll_readable(test::kPatience).value_or(false));
    uint8_t buf[16];
    auto got = (*receiver)->recv_from(buf);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + got->first), datagram);
  }
  for (const char* ip : {"not an address", "::1::2", "[::1", "127.0.0.1:5"}) {
    auto stream = configure_session_network(ip, 5000, fresh_ssrc(), 96, wire::VideoCodec::H264,
                                            false, std::nullopt, std::nullopt, std::nullopt, false);
    ASSERT_FALSE(stream) << ip;
    EXPECT_EQ(stream.error().rfind("Invalid dest addr: ", 0), 0u) << stream.error();
  }
}

TEST(NetworkSetup, SrtpKeyFailuresNameTheKeyAndNeverFallBackToCleartext) {
  struct Case {
    std::optional<std::string> send, recv;
    bool rtx;
    std::string error_prefix;
  };
  const Case cases[] = {
      {key_text(50), key_text(51), false,
       "SRTP requires an RTX stream (rtxSsrc/rtxPt) \u2014 refusing cleartext fallback"},
      {"not base64!", key_text(51), true, "SRTP send key: srtp key base64: "},
      {key_text(50), core::base64_encode(std::vector<uint8_t>(16, 1)), true,
       "SRTP recv key: srtp key material must be 30 bytes, got 16"},
  };
  for (const auto& c : cases) {
    share_srtp_enabled = true;
    std::optional<RtxPair> rtx;
    if (c.rtx) rtx = RtxPair{fresh_ssrc(), 97};
    auto stream = configure_session_network("127.0.0.1", 5000, fresh_ssrc(), 96,
                                            wire::VideoCodec::H264, false, rtx, c.send, c.recv,
                                            false);
    ASSERT_FALSE(stream) << c.error_prefix;
    EXPECT_EQ(stream.error().rfind(c.error_prefix, 0), 0u) << stream.error();
    EXPECT_FALSE(share_srtp_enabled.load()) << c.error_prefix;
  }
}

TEST(NetworkSetup, RtxWithoutKeysIsCleartextAndLogged) {
  test::LogCapture log;
  share_srtp_enabled = true;
  const uint32_t rtx = fresh_ssrc();
  auto stream = configure_session_network("127.0.0.1", 5000, fresh_ssrc(), 96,
                                          wire::VideoCodec::H264, false, RtxPair{rtx, 97},
                                          std::nullopt, std::nullopt, false);
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_FALSE(share_srtp_enabled.load());
  ASSERT_TRUE(stream->rtp.rtx);
  EXPECT_EQ(stream->rtp.rtx->rtx_ssrc, rtx);
  EXPECT_EQ(stream->rtp.rtx->rtx_payload_type, 97);
  EXPECT_FALSE(stream->rtp.srtp);
  EXPECT_EQ(log.messages("app_lib::capture::session::setup"),
            std::vector<std::string>{fmt::format(
                "[NativeCapture] RTX stream enabled (ssrc {}, pt 97)", rtx)});
}

TEST(NetworkSetup, OneSendKeyNeverProtectsTheSameSsrcTwice) {
  const uint32_t a = fresh_ssrc(), a_rtx = fresh_ssrc(), b = fresh_ssrc(), b_rtx = fresh_ssrc();
  auto configure = [](uint32_t ssrc, uint32_t rtx, uint8_t send_seed) {
    return configure_session_network("127.0.0.1", 5000, ssrc, 96, wire::VideoCodec::H264, false,
                                      RtxPair{rtx, 97}, key_text(send_seed), key_text(61), false);
  };
  ASSERT_TRUE(configure(a, a_rtx, 60));
  auto again = configure(a, b_rtx, 60);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "SRTP key reused");
  // The RTX SSRC counts too: it is protected under the same key.
  auto rtx_again = configure(b, a_rtx, 60);
  ASSERT_FALSE(rtx_again);
  EXPECT_EQ(rtx_again.error(), "SRTP key reused");
  // Refused attempts claimed nothing: b and b_rtx are still free for this key.
  EXPECT_TRUE(configure(b, b_rtx, 60));
  // Another key may protect the same SSRCs.
  EXPECT_TRUE(configure(a, a_rtx, 62));

  // The guard on its own.
  auto ctx = test::srtp_context(63);
  const uint32_t rungs[] = {fresh_ssrc(), fresh_ssrc()};
  EXPECT_TRUE(claim_srtp_send_ssrcs(*ctx, rungs));
  EXPECT_EQ(claim_srtp_send_ssrcs(*ctx, std::span(rungs).subspan(1)).error(), "SRTP key reused");
}

// The simulcast streams send under the main stream's key: their SSRCs and RTX SSRCs are claimed
// with the main ones, within one share as across shares, all or none.
TEST(NetworkSetup, TheRungsSsrcsAndTheirRtxShareTheGuardOfTheMainStream) {
  auto configure = [](uint32_t ssrc, uint32_t rtx, std::vector<uint32_t> layers) {
    return configure_session_network("127.0.0.1", 5000, ssrc, 96, wire::VideoCodec::H264, false,
                                      RtxPair{rtx, 97}, key_text(64), key_text(65), false,
                                      core::system_clock(), layers);
  };
  const uint32_t a = fresh_ssrc(), a_rtx = fresh_ssrc();
  const uint32_t lo = fresh_ssrc(), lo_rtx = fresh_ssrc(), mid = fresh_ssrc(), mid_rtx = fresh_ssrc();
  ASSERT_TRUE(configure(a, a_rtx, {lo, lo_rtx, mid, mid_rtx}));

  const uint32_t b = fresh_ssrc(), b_rtx = fresh_ssrc(), c = fresh_ssrc();
  const struct {
    const char* what;
    std::vector<uint32_t> layers;
  } refused[] = {
      {"a rung SSRC an earlier share's rung sent under the key", {c, lo}},
      {"a rung RTX SSRC an earlier share's rung sent under the key", {c, mid_rtx}},
      {"a rung SSRC an earlier share's main stream sent under the key", {a}},
      {"a rung on this share's own main SSRC", {b}},
      {"a rung on this share's own RTX SSRC", {b_rtx}},
      {"two rungs on one SSRC", {c, c}},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    auto stream = configure(b, b_rtx, r.layers);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), "SRTP key reused");
  }
  // None of the refused shares claimed anything.
  EXPECT_TRUE(configure(b, b_rtx, {c}));
}

TEST(NetworkSetup, EncryptedH264StreamIsReadByLibsrtpAndAnswersNacksOverRtx) {
  Server server(70, 71);
  const uint32_t ssrc = fresh_ssrc(), rtx = fresh_ssrc();
  test::LogCapture log;
  share_srtp_enabled = false;
  auto stream = configure_session_network("127.0.0.1", server.address.port(), ssrc, 102,
                                          wire::VideoCodec::H264, true, RtxPair{rtx, 103},
                                          key_text(70), key_text(71), false);
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_TRUE(share_srtp_enabled.load());
  EXPECT_FALSE(log.matching("SRTP enabled (AES_CM_128_HMAC_SHA1_80)").empty());
  pipeline::set_stream_pacing_rate(stream->rtp, 20'000'000);

  auto stop = core::make_stop_flag();
  auto handle = pipeline::start_net_sender(std::move(*stream), std::nullopt, std::nullopt,
                                           wire::make_delay_estimator(4'000'000), ssrc, stop,
                                           network_failure_recorder(advance_share_generation()));
  ASSERT_TRUE(handle) << handle.error();
  ASSERT_TRUE(handle->frames.try_send(frame(h264_idr(), 1)));

  auto media = server.receive_rtp();
  ASSERT_TRUE(media);
  EXPECT_EQ(media->ssrc, ssrc);
  EXPECT_EQ(media->payload_type, 102);
  EXPECT_NE(media->extension(3), nullptr) << "transport-wide sequence number";
  EXPECT_EQ(media->extension(4), nullptr) << "no descriptor on H.264, svc or not";

  const uint16_t lost[] = {media->sequence};
  server.send_feedback(vedur_peers::rtcp::generic_nack(kServer, ssrc, lost));
  auto copy = server.receive_rtp();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->ssrc, rtx);
  EXPECT_EQ(copy->payload_type, 103);
  ASSERT_GE(copy->payload.size(), 2u);
  EXPECT_EQ((copy->payload[0] << 8) | copy->payload[1], media->sequence)
      << "the RTX payload starts with the original sequence number";
  EXPECT_TRUE(std::equal(copy->payload.begin() + 2, copy->payload.end(), media->payload.begin(),
                         media->payload.end()));

  auto ended = handle->finish(test::kPatience);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  EXPECT_FALSE(core::stop_requested(stop));
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.message.find(*key_text(70)), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find(*key_text(71)), std::string::npos) << line.message;
  }
}

TEST(NetworkSetup, Av1WithSvcCarriesTheL1T3DescriptorEvenOnMediaFoundation) {
  struct Case {
    wire::VideoCodec codec;
    bool svc, media_foundation;
    bool descriptor, warning;
  };
  const Case cases[] = {
      {wire::VideoCodec::Av1, true, false, true, false},
      {wire::VideoCodec::Av1, true, true, true, true},
      {wire::VideoCodec::Av1, false, true, false, false},
      {wire::VideoCodec::H264, true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "av1 " << (c.codec == wire::VideoCodec::Av1) << " svc "
                                    << c.svc << " mf " << c.media_foundation);
    Server server(std::nullopt, std::nullopt);
    test::LogCapture log;
    const uint32_t ssrc = fresh_ssrc();
    auto stream = configure_session_network("127.0.0.1", server.address.port(), ssrc, 45,
                                            c.codec, c.svc, std::nullopt, std::nullopt,
                                            std::nullopt, c.media_foundation);
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ(log.matching("single-layer DD fallback").size(), c.warning ? 1u : 0u);
    pipeline::set_stream_pacing_rate(stream->rtp, 20'000'000);
    auto handle = pipeline::start_net_sender(std::move(*stream), std::nullopt, std::nullopt,
                                             wire::make_delay_estimator(4'000'000), ssrc,
                                             core::make_stop_flag());
    ASSERT_TRUE(handle) << handle.error();
    ASSERT_TRUE(handle->frames.try_send(
        frame(c.codec == wire::VideoCodec::Av1 ? av1_key_unit() : h264_idr(), 1)));
    auto packet = server.receive_rtp();
    ASSERT_TRUE(packet);
    EXPECT_NE(packet->extension(3), nullptr);
    const auto* dd = packet->extension(4);
    ASSERT_EQ(dd != nullptr, c.descriptor);
    if (dd) {
      vedur_peers::DdReader reader;
      std::string error;
      auto read = reader.read(dd->data, &error);
      ASSERT_TRUE(read) << error;
      EXPECT_TRUE(read->structure_present);
      const auto& s = *reader.structure();
      EXPECT_EQ(s.decode_target_count, 3);
      EXPECT_EQ(s.template_count, 5);
      EXPECT_EQ(s.temporal_id, (std::vector<int>{0, 0, 1, 2, 2}));
      EXPECT_EQ(s.chain_count, 1);
      // The 3 mandatory bytes, then exactly the 13 bytes of the structure.
      ASSERT_EQ(dd->data.size(), 16u);
      const std::vector<uint8_t> expected = {0x80, 0x02, 0x14, 0xEA, 0xA8, 0x60, 0x41,
                                             0x4D, 0x14, 0x10, 0x20, 0x84, 0x26};
      EXPECT_EQ(std::vector<uint8_t>(dd->data.begin() + 3, dd->data.end()), expected);
    }
    (void)handle->finish(test::kPatience);
  }
}

namespace {

// A clock that fails once armed, as an unexpected internal failure of the network loop would.
class FailingClock final : public core::Clock {
 public:
  std::atomic<bool> armed{false};
  core::Instant now() const override {
    if (armed.load()) throw std::runtime_error("clock went away");
    return core::system_clock().now();
  }
  core::WallTime wall_now() const override { return core::system_clock().wall_now(); }
  void sleep_until(core::Instant deadline) override { core::system_clock().sleep_until(deadline); }
};

}  // namespace

TEST(NetworkThread, FailureBecomesTheSharesErrorStopReasonAndStopFlag) {
  Server server(std::nullopt, std::nullopt);
  for (bool newest : {true, false}) {
    SCOPED_TRACE(newest ? "newest share" : "older share");
    FailingClock clock;
    test::LogCapture log;
    const uint64_t generation = advance_share_generation();
    clear_share_reports();
    const uint32_t ssrc = fresh_ssrc();
    auto stream = configure_session_network("127.0.0.1", server.address.port(), ssrc, 96,
                                            wire::VideoCodec::H264, false, std::nullopt,
                                            std::nullopt, std::nullopt, false, clock);
    ASSERT_TRUE(stream) << stream.error();
    auto stop = core::make_stop_flag();
    auto handle = pipeline::start_net_sender(std::move(*stream), std::nullopt, std::nullopt,
                                             wire::make_delay_estimator(4'000'000), ssrc, stop,
                                             network_failure_recorder(generation));
    ASSERT_TRUE(handle) << handle.error();
    // A newer share started meanwhile: the old thread's failure must not land in its slots.
    if (!newest) advance_share_generation();
    clock.armed = true;
    auto ended = handle->thread.join_until(std::chrono::steady_clock::now() + test::kPatience);
    ASSERT_TRUE(ended) << "the thread ends on its failure";
    EXPECT_TRUE(core::stop_requested(stop)) << "the share is asked to end either way";
    EXPECT_EQ(log.matching("[NativeCapture] Network thread PANICKED: ").size(), 1u);
    if (newest) {
      ASSERT_TRUE(capture_error());
      EXPECT_EQ(capture_error()->rfind("Network thread panicked: ", 0), 0u) << *capture_error();
      EXPECT_NE(capture_error()->find("clock went away"), std::string::npos) << *capture_error();
      EXPECT_EQ(stop_reason(), "network thread panicked");
    } else {
      EXPECT_EQ(capture_error(), std::nullopt);
      EXPECT_EQ(stop_reason(), std::nullopt);
    }
  }
}
