#include "capture/wire/rtp.h"

#include <gtest/gtest.h>

#include "srtp_peer.h"
#include "support/bytes.h"
#include "support/recording_socket.h"
#include "support/srtp_keys.h"
#include "support/wait.h"

using namespace vedur::capture::wire;
using namespace std::chrono_literals;
using vedur::core::VirtualClock;
using vedur::test::be16;
using vedur::test::be32;
using vedur::test::hex;
using vedur::test::master_key;
using vedur::test::RecordingSocket;
using vedur::test::srtp_context;
using vedur::test::to_hex;
using vedur_peers::SrtpPeer;

namespace {

struct Fixture {
  VirtualClock clock;
  std::shared_ptr<RecordingSocket> socket = std::make_shared<RecordingSocket>(clock);
  RtpStream stream = make_rtp_stream(socket, 0x11223344, 96, clock);

  // One packet: header, then `payload` bytes of a running pattern.
  std::vector<uint8_t> packet(size_t payload, bool marker = false, uint32_t ts = 9000) {
    std::vector<uint8_t> buf;
    write_rtp_header(stream, buf, marker, ts);
    for (size_t i = 0; i < payload; ++i) buf.push_back(static_cast<uint8_t>(i));
    return buf;
  }
  void send(size_t payload) {
    auto p = packet(payload);
    send_rtp_packet(stream, p);
  }
  void use_srtp() {
    auto ctx = srtp_context();
    ASSERT_TRUE(ctx);
    stream.srtp = ctx;
    stream.srtp_state = SrtpSendState::for_ssrc(stream.ssrc);
    if (stream.rtx) stream.rtx_srtp_state = SrtpSendState::for_ssrc(stream.rtx->rtx_ssrc);
  }
};

}  // namespace

TEST(RtpHeader, LayoutTable) {
  struct Case {
    const char* name;
    uint8_t twcc_id;
    uint8_t dd_id;
    std::optional<std::vector<uint8_t>> descriptor;
    bool marker;
    uint8_t payload_type;
    const char* expected;  // with seq 0x1234, timestamp 0xA0B0C0D0, SSRC 0x11223344
  } cases[] = {
      {"plain", 0, 0, std::nullopt, false, 96, "80 60 1234 a0b0c0d0 11223344"},
      {"marker, payload type cut to 7 bits", 0, 0, std::nullopt, true, 0xE1,
       "80 e1 1234 a0b0c0d0 11223344"},
      {"transport-wide number", 3, 0, std::nullopt, false, 96,
       "90 60 1234 a0b0c0d0 11223344 10000001 0302 0000"},
      {"transport-wide number and descriptor", 3, 4, std::vector<uint8_t>{0xc1, 0x00, 0x07},
       true, 96, "90 e0 1234 a0b0c0d0 11223344 10000003 0302 0000 0403 c10007 000000"},
      {"descriptor without its id", 3, 0, std::vector<uint8_t>{0xc1, 0x00, 0x07}, false, 96,
       "90 60 1234 a0b0c0d0 11223344 10000001 0302 0000"},
      {"descriptor alone", 0, 4, std::vector<uint8_t>{0x80, 0x00, 0x01, 0x02}, false, 96,
       "90 60 1234 a0b0c0d0 11223344 10000002 0404 80000102 0000"},
      {"no descriptor passed", 0, 4, std::nullopt, false, 96, "80 60 1234 a0b0c0d0 11223344"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.stream.seq = 0x1234;
    f.stream.twcc_ext_id = c.twcc_id;
    f.stream.dd_ext_id = c.dd_id;
    f.stream.payload_type = c.payload_type;
    std::vector<uint8_t> buf = {0xff, 0xff};  // cleared first
    std::optional<std::span<const uint8_t>> dd;
    if (c.descriptor) dd = std::span<const uint8_t>(*c.descriptor);
    write_rtp_header(f.stream, buf, c.marker, 0xA0B0C0D0, dd);
    EXPECT_EQ(to_hex(buf), to_hex(hex(c.expected))) << c.name;
    EXPECT_EQ(f.stream.seq, 0x1235) << c.name;
  }
}

TEST(RtpStream, NewStreamsStartAsDocumented) {
  Fixture f;
  EXPECT_NE(f.stream.seq, 0);
  EXPECT_EQ(f.stream.twcc_seq, 0);
  EXPECT_EQ(f.stream.rate_bps, 8'000'000u);
  EXPECT_EQ(f.stream.rate_bytes, 2'500'000.0);
  EXPECT_EQ(f.stream.burst, 63'000.0);
  EXPECT_EQ(f.stream.tokens, 63'000.0);
  EXPECT_EQ(f.stream.last_sr, f.clock.now() - 2s);
  EXPECT_EQ(f.stream.twcc_history.size(), 8192u);
  EXPECT_EQ(f.stream.rtx_history.size(), 4096u);
  EXPECT_FALSE(f.stream.srtp || f.stream.srtp_state || f.stream.srtcp_rx || f.stream.rtx);
}

TEST(RtpStream, SendStampsTransportNumbersKeepsHistoryAndCountsPayload) {
  Fixture f;
  f.stream.twcc_ext_id = 3;
  f.stream.twcc_seq = 65535;
  f.stream.seq = 4095;
  f.stream.frame_ts = 777;
  f.stream.priority = 2;
  f.send(100);
  f.send(1);
  auto sent = f.socket->take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(be16(sent[0].bytes, 18), 65535);
  EXPECT_EQ(be16(sent[1].bytes, 18), 0) << "the transport-wide number wraps";
  EXPECT_EQ(f.stream.twcc_seq, 1);

  const RtxSlot& slot = f.stream.rtx_history[4095];
  ASSERT_TRUE(slot.packet);
  EXPECT_EQ(*slot.packet, sent[0].bytes);
  EXPECT_EQ(slot.seq, 4095);
  EXPECT_EQ(slot.frame_ts, 777u);
  EXPECT_EQ(slot.priority, 2);
  EXPECT_EQ(f.stream.rtx_history[0].seq, 4096) << "seq 4096 lands in slot 0";

  const TwccSlot& t = f.stream.twcc_history[65535 & 0x1fff];
  ASSERT_TRUE(t.sent_at);
  EXPECT_EQ(t.twcc_seq, 65535);
  EXPECT_EQ(t.size, 120u);
  EXPECT_EQ(f.stream.packet_count, 2u);
  EXPECT_EQ(f.stream.octet_count, 101u) << "the 20-byte header is not payload";
}

TEST(RtpStream, SrtpPacketsAndRetransmissionsDecryptAtLibsrtp) {
  Fixture f;
  f.stream.twcc_ext_id = 3;
  f.stream.rtx = RtxConfig{0x55667788, 500, 97};
  f.use_srtp();
  SrtpPeer receiver(master_key(), SrtpPeer::Direction::Inbound);

  f.stream.seq = 65534;  // across the sequence wrap
  std::vector<std::vector<uint8_t>> plain;
  for (int i = 0; i < 4; ++i) {
    auto p = f.packet(200 + i, i == 3);
    plain.push_back(p);
    send_rtp_packet(f.stream, p);
  }
  auto sent = f.socket->take();
  ASSERT_EQ(sent.size(), 4u);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].bytes.size(), plain[i].size() + 10);
    auto rx = sent[i].bytes;
    ASSERT_EQ(receiver.unprotect_rtp(rx), 0) << i;
    // The transport-wide number was stamped before protection.
    EXPECT_EQ(be16(rx, 18), i);
    EXPECT_EQ(std::vector<uint8_t>(rx.begin() + 20, rx.end()),
              std::vector<uint8_t>(plain[i].begin() + 20, plain[i].end()));
    EXPECT_EQ(*f.stream.rtx_history[be16(rx, 2) & 0xfff].packet, rx)
        << "the history holds the packet as it was before SRTP";
  }

  // Resend seq 65535 over RTX.
  const auto& original = *f.stream.rtx_history[65535 & 0xfff].packet;
  f.stream.rtx_scratch = original;
  auto out = send_rtx_copy(f.stream);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->twcc_seq, 4);
  sent = f.socket->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(out->size, original.size() + 2 + 10);
  auto rx = sent[0].bytes;
  ASSERT_EQ(receiver.unprotect_rtp(rx), 0);
  EXPECT_EQ(rx[1], 97) << "RTX payload type, marker clear as on the original";
  EXPECT_EQ(be16(rx, 2), 500);
  EXPECT_EQ(be32(rx, 8), 0x55667788u);
  EXPECT_EQ(be32(rx, 4), be32(original, 4)) << "timestamp kept";
  EXPECT_EQ(be16(rx, 18), 4) << "new transport-wide number";
  EXPECT_EQ(be16(rx, 20), 65535) << "original sequence number after the header";
  EXPECT_EQ(std::vector<uint8_t>(rx.begin() + 22, rx.end()),
            std::vector<uint8_t>(original.begin() + 20, original.end()));
  EXPECT_EQ(f.stream.rtx->rtx_seq, 501);
  EXPECT_EQ(f.stream.packet_count, 4u) << "RTX packets are not counted for the report";
}

TEST(RtpStream, RetransmissionWithoutRtxTable) {
  struct Case {
    const char* name;
    bool srtp;
    bool sent;
  } cases[] = {
      {"plain: resent unchanged under its own SSRC", false, true},
      {"SRTP without RTX: refused, never sent in the clear", true, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.stream.twcc_ext_id = 3;
    if (c.srtp) f.use_srtp();
    f.send(50);
    auto first = f.socket->take();
    const auto& original = *f.stream.rtx_history[(f.stream.seq - 1) & 0xfff].packet;
    f.stream.rtx_scratch = original;
    const uint64_t failures = srtp_failure_count();
    auto out = send_rtx_copy(f.stream);
    auto sent = f.socket->take();
    EXPECT_EQ(out.has_value(), c.sent) << c.name;
    EXPECT_EQ(sent.size(), c.sent ? 1u : 0u) << c.name;
    if (c.sent) {
      auto expected = original;
      expected[19] = 1;  // the next transport-wide number
      EXPECT_EQ(to_hex(sent[0].bytes), to_hex(expected)) << c.name;
      EXPECT_EQ(f.stream.packet_count, 2u) << "a same-SSRC resend counts for the report";
      EXPECT_EQ(f.stream.octet_count, 100u);
    } else {
      EXPECT_EQ(srtp_failure_count(), failures + 1) << c.name;
    }
  }
}

TEST(RtpStream, SrtpFailureDropsThePacket) {
  Fixture f;
  f.use_srtp();
  f.stream.srtp_state->ssrc = 1;  // a state for another SSRC refuses the packet
  const uint64_t failures = srtp_failure_count();
  f.send(40);
  EXPECT_TRUE(f.socket->take().empty());
  EXPECT_EQ(srtp_failure_count(), failures + 1);
}

TEST(Pacer, SettingsTable) {
  struct Case {
    uint32_t bps;
    uint32_t rate_bps;
    double rate_bytes;
    double burst;
  } cases[] = {
      {8'000'000, 8'000'000, 2'500'000.0, 63'000.0},
      {1'000'000, 1'000'000, 312'500.0, 12'500.0},
      {0, 1, 0.25, 0.01},
      {1, 1, 0.25, 0.01},
      {4'294'967'295u, 4'294'967'295u, 1'342'177'279.625, 63'000.0},
  };
  for (const auto& c : cases) {
    auto p = pacer_settings(c.bps);
    EXPECT_EQ(p.rate_bps, c.rate_bps) << c.bps;
    EXPECT_DOUBLE_EQ(p.rate_bytes, c.rate_bytes) << c.bps;
    EXPECT_DOUBLE_EQ(p.burst, c.burst) << c.bps;
  }
}

TEST(Pacer, FullBucketThenPacedAtTheRate) {
  Fixture f;  // 8 Mbit/s: 2,500,000 bytes/s, 63,000-byte bucket
  const auto t0 = f.clock.now();
  // 52 packets of 1,200 bytes fit in the full bucket (62,400 bytes) and go at once.
  for (int i = 0; i < 52; ++i) pace_packet(f.stream, 1200);
  EXPECT_EQ(f.clock.now(), t0);
  EXPECT_EQ(f.stream.frame_wait, 0ns);
  EXPECT_NEAR(f.stream.tokens, 600.0, 1e-6);
  // The next needs 600 more bytes: 0.24 ms of refill, slept as the 1 ms minimum.
  pace_packet(f.stream, 1200);
  EXPECT_EQ(f.clock.now() - t0, 1ms);
  EXPECT_EQ(f.stream.frame_wait, 1ms);
  EXPECT_NEAR(f.stream.tokens, 600.0 + 2500.0 - 1200.0, 1e-6);
}

TEST(Pacer, EmptyBucketWaitsAtLeastOneMillisecond) {
  Fixture f;
  f.stream.tokens = 0;
  pace_packet(f.stream, 1200);  // 0.48 ms of refill
  EXPECT_EQ(f.stream.frame_wait, 1ms);
  EXPECT_NEAR(f.stream.tokens, 2500.0 - 1200.0, 1e-6);
}

TEST(Pacer, FrameAllowanceEndsWaitingAndKeepsTheBucketEmpty) {
  Fixture f;
  auto p = pacer_settings(100'000);  // 31,250 bytes/s, 1,250-byte bucket
  f.stream.rate_bps = p.rate_bps;
  f.stream.rate_bytes = p.rate_bytes;
  f.stream.burst = p.burst;
  f.stream.tokens = 0;
  const auto t0 = f.clock.now();
  for (int i = 0; i < 10; ++i) f.send(1188);  // 1,200-byte packets
  auto sent = f.socket->take();
  ASSERT_EQ(sent.size(), 10u);
  // The first needs 38.4 ms; the second would need another 38.4 ms but only 11.6 ms of the
  // frame's 50 ms are left; everything after goes out at once.
  EXPECT_EQ(sent[0].at - t0, 38'400us);
  EXPECT_EQ(sent[1].at - t0, 50ms);
  EXPECT_EQ(sent[9].at - t0, 50ms);
  EXPECT_EQ(f.stream.frame_wait, 50ms);
  EXPECT_EQ(f.stream.tokens, 0.0);

  // A new frame gets a new allowance and the bucket refills from empty.
  f.stream.frame_wait = 0ns;
  f.send(1188);
  EXPECT_EQ(f.socket->take()[0].at - t0, 50ms + 38'400us);
}

TEST(SendDatagram, FullSendBufferTable) {
  struct Case {
    const char* name;
    int would_block;
    int hard_error;
    Duration waited_before;
    bool delivered;
    int sends;
    Duration waited_after;
  } cases[] = {
      {"sent at once", 0, 0, 0ms, true, 1, 0ms},
      {"room after one poll", 1, 0, 0ms, true, 2, 5ms},
      {"room after three polls", 3, 0, 0ms, true, 4, 15ms},
      {"four tries then dropped", 4, 0, 0ms, false, 4, 15ms},
      {"allowance spent: dropped after one try", 1, 0, 50ms, false, 1, 50ms},
      {"allowance nearly spent: one more poll", 2, 0, 47ms, false, 2, 52ms},
      {"hard error: dropped without polling", 0, 111, 0ms, false, 1, 0ms},
  };
  for (const auto& c : cases) {
    VirtualClock clock;
    RecordingSocket sock(clock);
    sock.would_block_next = c.would_block;
    sock.fail_with = c.hard_error;
    Duration waited = c.waited_before;
    const uint8_t bytes[] = {1, 2, 3};
    send_datagram(sock, bytes, clock, waited);
    EXPECT_EQ(sock.sent.size(), c.delivered ? 1u : 0u) << c.name;
    EXPECT_EQ(sock.send_calls, c.sends) << c.name;
    EXPECT_EQ(waited, c.waited_after) << c.name;
  }
}

TEST(SenderReport, ContentsAndTwoSecondCadence) {
  Fixture f;
  f.clock.set_wall(vedur::core::WallTime(std::chrono::seconds(1'700'000'000) + 250ms));
  f.send(100);
  f.send(60);
  f.clock.advance(1500ms);
  send_sender_report(f.stream);  // the first may go at once
  send_sender_report(f.stream);  // not twice within 2 s
  auto sent = f.socket->take();
  ASSERT_EQ(sent.size(), 3u);
  const auto& sr = sent[2].bytes;
  ASSERT_EQ(sr.size(), 28u);
  EXPECT_EQ(to_hex(std::vector<uint8_t>(sr.begin(), sr.begin() + 8)), "80c8000611223344");
  EXPECT_EQ(be32(sr, 8), 1'700'000'001u + 2'208'988'800u) << "NTP seconds";
  EXPECT_EQ(be32(sr, 12), 0xC0000000u) << "0.25 s + 1.5 s: three quarters of a second";
  EXPECT_EQ(be32(sr, 16), 135'000u) << "1.5 s at 90 kHz";
  EXPECT_EQ(be32(sr, 20), 2u);
  EXPECT_EQ(be32(sr, 24), 160u);

  f.clock.advance(1999ms);
  send_sender_report(f.stream);
  EXPECT_TRUE(f.socket->take().empty());
  f.clock.advance(1ms);
  send_sender_report(f.stream);
  EXPECT_EQ(f.socket->take().size(), 1u);
}

TEST(SenderReport, TimestampsBeforeTheEpochAndAtTheClockWrap) {
  Fixture f;
  f.clock.set_wall(vedur::core::WallTime(-std::chrono::seconds(5)));
  send_sender_report(f.stream);
  auto sr = f.socket->take().at(0).bytes;
  EXPECT_EQ(be32(sr, 8), 2'208'988'800u);
  EXPECT_EQ(be32(sr, 12), 0u);
  EXPECT_EQ(be32(sr, 16), 0u);
  // 2^32 ticks at 90 kHz are 47,721.858844... s.
  EXPECT_EQ(rtp_timestamp_at(f.stream, f.stream.start + 47'721s + 858'845us), 0u);
  EXPECT_EQ(rtp_timestamp_at(f.stream, f.stream.start - 1s), 0u);
}

TEST(SenderReport, SrtcpReportsDecryptAtLibsrtp) {
  Fixture f;
  f.use_srtp();
  SrtpPeer receiver(master_key(), SrtpPeer::Direction::Inbound);
  for (uint32_t i = 0; i < 2; ++i) {
    send_sender_report(f.stream);
    f.clock.advance(2s);
    auto sr = f.socket->take().at(0).bytes;
    ASSERT_EQ(sr.size(), 42u);
    EXPECT_EQ(be32(sr, 28), 0x80000000u | i);
    ASSERT_EQ(receiver.unprotect_rtcp(sr), 0);
    EXPECT_EQ(sr.size(), 28u);
    EXPECT_EQ(be32(sr, 4), 0x11223344u);
  }
}

TEST(DeriveRtpStream, SharesSocketOriginAndContextWithFreshState) {
  Fixture f;
  f.stream.rtx = RtxConfig{0xAAAA, 9, 97};
  f.use_srtp();
  f.stream.twcc_ext_id = 3;
  f.stream.dd_ext_id = 4;
  f.stream.rate_bps = 1'000'000;
  f.stream.srtcp_rx = f.stream.srtp;
  f.clock.advance(3s);

  struct Case {
    const char* name;
    std::optional<uint32_t> rtx_ssrc;
    bool base_rtx;
    bool rtx;
  } cases[] = {
      {"with RTX", 0xBBBB, true, true},
      {"no RTX SSRC given", std::nullopt, true, false},
      {"base without RTX", 0xBBBB, false, false},
  };
  for (const auto& c : cases) {
    RtpStream base_copy_rtx_off;
    const RtpStream* base = &f.stream;
    if (!c.base_rtx) {
      base_copy_rtx_off = derive_rtp_stream(f.stream, f.stream.ssrc, 96, std::nullopt);
      base_copy_rtx_off.rate_bps = 1'000'000;
      base = &base_copy_rtx_off;
    }
    auto d = derive_rtp_stream(*base, 0x99, 100, c.rtx_ssrc);
    EXPECT_EQ(d.socket, f.stream.socket) << c.name;
    EXPECT_EQ(d.start, f.stream.start) << c.name;
    EXPECT_EQ(d.srtp, f.stream.srtp) << c.name;
    EXPECT_FALSE(d.srtcp_rx) << c.name;
    EXPECT_EQ(d.twcc_ext_id, 0) << c.name;
    EXPECT_EQ(d.dd_ext_id, 0) << c.name;
    EXPECT_EQ(d.ssrc, 0x99u);
    EXPECT_EQ(d.sr_ssrc, 0x99u);
    EXPECT_EQ(d.payload_type, 100);
    EXPECT_EQ(d.rate_bps, 1'000'000u) << c.name;
    EXPECT_EQ(d.tokens, 12'500.0) << "full bucket at the base's rate";
    EXPECT_EQ(d.last_sr, f.clock.now() - 2s);
    ASSERT_TRUE(d.srtp_state);
    EXPECT_EQ(d.srtp_state->ssrc, 0x99u);
    EXPECT_FALSE(d.srtp_state->started);
    EXPECT_EQ(d.rtx.has_value(), c.rtx) << c.name;
    EXPECT_EQ(d.rtx_srtp_state.has_value(), c.rtx) << c.name;
    if (c.rtx) {
      EXPECT_EQ(d.rtx->rtx_ssrc, 0xBBBBu);
      EXPECT_EQ(d.rtx->rtx_payload_type, 97);
      EXPECT_EQ(d.rtx_srtp_state->ssrc, 0xBBBBu);
    }
  }
}

TEST(ConnectRtpStream, SendsOverLoopbackInBothFamilies) {
  using vedur::os::net::PosixUdpSocket;
  using vedur::os::net::SocketAddr;
  for (const char* host : {"127.0.0.1:0", "[::1]:0"}) {
    auto server = PosixUdpSocket::bind(*SocketAddr::parse(host));
    ASSERT_TRUE(server) << host;
    auto addr = (*server)->local_addr();
    auto s = connect_rtp_stream(*addr, 0x1234, 96);
    ASSERT_TRUE(s) << host << ": " << s.error();
    s->twcc_ext_id = 3;
    std::vector<uint8_t> p;
    write_rtp_header(*s, p, true, 42);
    p.push_back(0xEE);
    auto expected = p;
    send_rtp_packet(*s, p);
    ASSERT_TRUE((*server)->poll_readable(vedur::test::kPatience).value_or(false)) << host;
    uint8_t buf[1500];
    auto n = (*server)->recv(buf);
    ASSERT_TRUE(n);
    expected[19] = 0;
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + *n), expected) << host;
  }
}
