// Encoder-made H.264 and AV1 streams sent through the real RTP stream over loopback UDP,
// rebuilt by independent depacketisers and decoded by real decoders: the pictures must equal a
// direct decode of the same bitstream.

#include <gtest/gtest.h>

#include <algorithm>

#include "av1_depacketiser.h"
#include "capture/wire/av1_rtp.h"
#include "capture/wire/h264_rtp.h"
#include "dd_reader.h"
#include "h264_depacketiser.h"
#include "ivf_reader.h"
#include "rtp_reader.h"
#include "srtp_peer.h"
#include "support/srtp_keys.h"
#include "support/wait.h"
#include "video_decoders.h"

using namespace vedur::capture::wire;
using namespace std::chrono_literals;
using vedur::core::VirtualClock;
using vedur::os::net::PosixUdpSocket;
using vedur::os::net::SocketAddr;

namespace {

using Units = std::vector<std::vector<uint8_t>>;

Units fixture(const char* name) {
  std::string error;
  auto ivf = vedur_peers::read_ivf(std::string(VEDUR_FIXTURES) + "/video/" + name, &error);
  if (!ivf) ADD_FAILURE() << error;
  return ivf ? ivf->frames : Units{};
}

// A real RTP stream connected to a UDP socket on loopback that the test reads.
struct Loopback {
  VirtualClock clock;
  std::unique_ptr<PosixUdpSocket> receiver;
  std::optional<RtpStream> stream;
  uint32_t received = 0;

  explicit Loopback(uint8_t payload_type) {
    auto rx = PosixUdpSocket::bind(*SocketAddr::parse("127.0.0.1:0"));
    if (!rx) throw std::runtime_error(rx.error().text());
    receiver = std::move(*rx);
    auto local = receiver->local_addr();
    auto s = connect_rtp_stream(*local, 0x5eed0001, payload_type, clock);
    if (!s) throw std::runtime_error(s.error());
    stream = std::move(*s);
  }

  // Protects the stream with SRTP; what the test receives is unprotected by libsrtp2 first.
  void use_srtp() {
    const std::vector<uint8_t> master = vedur::test::master_key();
    auto ctx = vedur::test::srtp_context(master);
    ASSERT_TRUE(ctx);
    stream->srtp = ctx;
    stream->srtp_state = SrtpSendState::for_ssrc(stream->ssrc);
    srtp = std::make_unique<vedur_peers::SrtpPeer>(master, vedur_peers::SrtpPeer::Direction::Inbound);
  }
  std::unique_ptr<vedur_peers::SrtpPeer> srtp;

  // Capture instant of frame i at 25 frames per second: exactly 3,600 ticks apart.
  vedur::core::Instant captured(size_t i) const { return stream->start + i * 40ms; }

  // Every datagram the stream sent since the last call, parsed.
  std::vector<vedur_peers::RtpPacket> receive() {
    std::vector<vedur_peers::RtpPacket> out;
    std::vector<uint8_t> buf(2048);
    while (received != stream->packet_count) {
      auto ready = receiver->poll_readable(vedur::test::kPatience);
      if (!ready || !*ready) {
        ADD_FAILURE() << "datagram lost on loopback";
        break;
      }
      auto n = receiver->recv(buf);
      if (!n) continue;
      std::vector<uint8_t> datagram(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
      ++received;
      if (srtp) {
        int status = srtp->unprotect_rtp(datagram);
        EXPECT_EQ(status, 0) << vedur_peers::SrtpPeer::status_text(status);
        if (status != 0) continue;
      }
      std::string error;
      auto pkt = vedur_peers::parse_rtp_packet(datagram, &error);
      EXPECT_TRUE(pkt) << error;
      if (pkt) out.push_back(std::move(*pkt));
    }
    return out;
  }
};

// Annex B units as 4-byte length-prefixed units.
Units length_prefixed(const Units& annex_b) {
  Units out;
  for (const auto& au : annex_b) {
    NalList nals;
    split_h264_access_unit(au, nals);
    std::vector<uint8_t> unit;
    for (auto nal : nals) {
      uint32_t n = static_cast<uint32_t>(nal.size());
      unit.insert(unit.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
      unit.insert(unit.end(), nal.begin(), nal.end());
    }
    out.push_back(std::move(unit));
  }
  return out;
}

// Drops the units of the given types from access unit `index`.
Units without_nal_types(Units aus, size_t index, std::initializer_list<uint8_t> types) {
  NalList nals;
  split_h264_access_unit(aus[index], nals);
  std::vector<uint8_t> unit;
  for (auto nal : nals) {
    if (std::find(types.begin(), types.end(), nal[0] & 0x1f) != types.end()) continue;
    unit.insert(unit.end(), {0, 0, 0, 1});
    unit.insert(unit.end(), nal.begin(), nal.end());
  }
  aus[index] = std::move(unit);
  return aus;
}

// Drops the OBUs of the given type from temporal unit `index` (size fields kept).
Units without_obu_type(Units tus, size_t index, uint8_t type) {
  std::vector<uint8_t> out;
  const auto& tu = tus[index];
  size_t pos = 0;
  while (pos < tu.size()) {
    size_t start = pos;
    uint8_t h = tu[pos];
    pos += (h & 0x04) ? 2 : 1;
    uint64_t size = 0;
    for (int i = 0;; ++i) {
      uint8_t b = tu[pos++];
      size |= uint64_t{b & 0x7fu} << (7 * i);
      if (!(b & 0x80)) break;
    }
    pos += size;
    if (((h >> 3) & 0x0f) != type) out.insert(out.end(), tu.begin() + start, tu.begin() + pos);
  }
  tus[index] = std::move(out);
  return tus;
}

// The temporal id of a temporal unit: from the first OBU extension header, 0 without one.
uint8_t temporal_id_of(const std::vector<uint8_t>& tu) {
  size_t pos = 0;
  while (pos < tu.size()) {
    uint8_t h = tu[pos];
    if (h & 0x04) return static_cast<uint8_t>(tu[pos + 1] >> 5);
    pos += 1;
    uint64_t size = 0;
    for (int i = 0;; ++i) {
      uint8_t b = tu[pos++];
      size |= uint64_t{b & 0x7fu} << (7 * i);
      if (!(b & 0x80)) break;
    }
    pos += size;
  }
  return 0;
}

// Checks common to every packet of one frame: payload within the budget, one timestamp, the
// marker on the last packet only.
void expect_frame_packets(const std::vector<vedur_peers::RtpPacket>& pkts, uint32_t timestamp,
                          const std::string& what) {
  ASSERT_FALSE(pkts.empty()) << what;
  for (size_t i = 0; i < pkts.size(); ++i) {
    EXPECT_LE(pkts[i].payload.size(), 1160u) << what << " packet " << i;
    EXPECT_EQ(pkts[i].timestamp, timestamp) << what << " packet " << i;
    EXPECT_EQ(pkts[i].marker, i + 1 == pkts.size()) << what << " packet " << i;
  }
}

}  // namespace

TEST(H264RoundTrip, DecodedPicturesEqualADirectDecode) {
  const Units encoded = fixture("h264_idr_p.ivf");
  ASSERT_EQ(encoded.size(), 6u);
  const auto direct = vedur_peers::decode_h264(encoded);
  ASSERT_EQ(direct.error, "");
  ASSERT_EQ(direct.pictures.size(), 6u);

  struct Case {
    const char* name;
    Units sent;
  };
  const Case cases[] = {
      {"annex b as encoded", encoded},
      {"4-byte length prefixes", length_prefixed(encoded)},
      {"second IDR without its SPS and PPS", without_nal_types(encoded, 3, {7, 8})},
  };
  for (const auto& c : cases) {
    Loopback net(102);
    H264Packetiser p = new_h264_packetiser();
    vedur_peers::H264Depacketiser peer;
    for (size_t i = 0; i < c.sent.size(); ++i) {
      const uint32_t ts = rtp_timestamp_at(*net.stream, net.captured(i));
      EXPECT_TRUE(send_h264_access_unit(*net.stream, p, c.sent[i], ts));
      auto pkts = net.receive();
      expect_frame_packets(pkts, static_cast<uint32_t>(i * 3600), c.name);
      for (const auto& pkt : pkts) {
        EXPECT_EQ(pkt.payload_type, 102);
        ASSERT_TRUE(peer.push(pkt)) << c.name << ": " << peer.error();
      }
    }
    EXPECT_GT(peer.fu_a_packets, 0u) << "the IDR slices are larger than one packet";
    EXPECT_GT(peer.single_nal_packets, 0u);
    EXPECT_EQ(peer.stap_a_packets, 0u);
    Units received;
    for (const auto& au : peer.units()) {
      EXPECT_TRUE(au.marker_seen);
      received.push_back(au.annex_b());
    }
    ASSERT_EQ(received.size(), encoded.size()) << c.name;
    for (size_t i = 0; i < encoded.size(); ++i) {
      NalList want;
      split_h264_access_unit(encoded[i], want);
      ASSERT_EQ(peer.units()[i].nals.size(), want.size()) << c.name << " unit " << i;
      for (size_t n = 0; n < want.size(); ++n) {
        EXPECT_TRUE(std::ranges::equal(peer.units()[i].nals[n], want[n])) << c.name << " unit " << i;
      }
    }
    const auto decoded = vedur_peers::decode_h264(received);
    EXPECT_EQ(decoded.error, "") << c.name;
    EXPECT_TRUE(decoded.pictures == direct.pictures) << c.name;
  }
}

TEST(Av1RoundTrip, DecodedPicturesEqualADirectDecode) {
  const Units encoded = fixture("av1_key_delta.ivf");
  ASSERT_EQ(encoded.size(), 6u);
  const auto direct = vedur_peers::decode_av1(encoded);
  ASSERT_EQ(direct.error, "");
  ASSERT_EQ(direct.pictures.size(), 6u);

  struct Case {
    const char* name;
    Units sent;
  };
  const Case cases[] = {
      {"as encoded", encoded},
      {"second keyframe without its sequence header",
       without_obu_type(encoded, 3, kObuSequenceHeader)},
  };
  for (const auto& c : cases) {
    Loopback net(45);
    Av1Packetiser p = new_av1_packetiser();
    vedur_peers::Av1Depacketiser peer;
    size_t fragmented = 0;
    for (size_t i = 0; i < c.sent.size(); ++i) {
      const uint32_t ts = rtp_timestamp_at(*net.stream, net.captured(i));
      EXPECT_TRUE(send_av1_temporal_unit(*net.stream, p, c.sent[i], 0, ts, net.captured(i)));
      auto pkts = net.receive();
      expect_frame_packets(pkts, static_cast<uint32_t>(i * 3600), c.name);
      for (size_t k = 0; k < pkts.size(); ++k) {
        EXPECT_FALSE(pkts[k].has_extension) << "no descriptor and no transport-wide number";
        ASSERT_TRUE(peer.push(pkts[k])) << c.name << ": " << peer.error();
        const uint8_t agg = pkts[k].payload[0];
        if (agg & 0x40) ++fragmented;
        const bool key = i == 0 || i == 3;
        EXPECT_EQ((agg & 0x08) != 0, key && k == 0) << c.name << ": N on the first packet of a key unit";
      }
    }
    EXPECT_GT(fragmented, 0u) << "the keyframes span several packets";
    Units received;
    for (const auto& tu : peer.units()) {
      EXPECT_TRUE(tu.marker_seen);
      for (const auto& obu : tu.obus) {
        EXPECT_NE(vedur_peers::av1_obu_type(obu), 2) << "temporal delimiters are not sent";
        EXPECT_EQ(obu[0] & 0x02, 0) << "OBUs travel without size fields";
      }
      std::string error;
      received.push_back(tu.low_overhead(&error));
      EXPECT_EQ(error, "");
    }
    ASSERT_EQ(received.size(), encoded.size()) << c.name;
    EXPECT_EQ(vedur_peers::av1_obu_type(peer.units()[3].obus[0]), kObuSequenceHeader) << c.name;
    const auto decoded = vedur_peers::decode_av1(received);
    EXPECT_EQ(decoded.error, "") << c.name;
    EXPECT_TRUE(decoded.pictures == direct.pictures) << c.name;
  }
}

TEST(Av1RoundTrip, TemporalLayersWithDescriptorTransportWideNumbersAndSrtp) {
  const Units encoded = fixture("av1_l1t3.ivf");
  ASSERT_EQ(encoded.size(), 8u);
  const auto direct = vedur_peers::decode_av1(encoded);
  ASSERT_EQ(direct.error, "");

  Loopback net(45);
  net.use_srtp();
  net.stream->twcc_ext_id = 3;
  net.stream->dd_ext_id = 4;
  Av1Packetiser p = new_av1_packetiser();
  p.dd = new_dd_state(kL1T3DependencyStructure);
  vedur_peers::Av1Depacketiser peer;
  vedur_peers::DdReader reader;
  std::vector<int> temporal_of_frame;  // by frame number
  uint16_t next_twcc = 0;
  for (size_t i = 0; i < encoded.size(); ++i) {
    const uint8_t tid = temporal_id_of(encoded[i]);
    EXPECT_EQ(tid, (std::array<uint8_t, 4>{0, 2, 1, 2}[i % 4])) << "fixture layering";
    const uint32_t ts = rtp_timestamp_at(*net.stream, net.captured(i));
    ASSERT_TRUE(send_av1_temporal_unit(*net.stream, p, encoded[i], tid, ts, net.captured(i)));
    auto pkts = net.receive();
    expect_frame_packets(pkts, static_cast<uint32_t>(i * 3600), "unit " + std::to_string(i));
    for (size_t k = 0; k < pkts.size(); ++k) {
      const auto& pkt = pkts[k];
      EXPECT_EQ(pkt.extension_profile, 0x1000) << "two-byte header extensions";
      ASSERT_NE(pkt.extension(3), nullptr);
      const auto& tw = pkt.extension(3)->data;
      ASSERT_EQ(tw.size(), 2u);
      EXPECT_EQ((tw[0] << 8) | tw[1], next_twcc++);
      ASSERT_NE(pkt.extension(4), nullptr);
      const auto& dd_bytes = pkt.extension(4)->data;
      EXPECT_EQ(dd_bytes.size(), i == 0 && k == 0 ? 16u : 3u);
      std::string error;
      auto dd = reader.read(dd_bytes, &error);
      ASSERT_TRUE(dd) << error;
      EXPECT_EQ(dd->start_of_frame, k == 0);
      EXPECT_EQ(dd->end_of_frame, k + 1 == pkts.size());
      EXPECT_EQ(dd->frame_number, static_cast<int>(i));
      EXPECT_EQ(dd->temporal_id, tid) << "unit " << i;
      if (k == 0) {
        // Every frame the descriptor says this one depends on was sent before it, on a layer
        // no higher than its own.
        for (int fdiff : dd->fdiffs) {
          const int ref = dd->frame_number - fdiff;
          ASSERT_GE(ref, 0) << "unit " << i << " refers to a frame before the stream";
          EXPECT_LE(temporal_of_frame[static_cast<size_t>(ref)], dd->temporal_id) << "unit " << i;
        }
        temporal_of_frame.push_back(dd->temporal_id);
      }
      ASSERT_TRUE(peer.push(pkt)) << peer.error();
    }
  }
  Units received;
  for (const auto& tu : peer.units()) {
    std::string error;
    received.push_back(tu.low_overhead(&error));
  }
  const auto decoded = vedur_peers::decode_av1(received);
  EXPECT_EQ(decoded.error, "");
  EXPECT_TRUE(decoded.pictures == direct.pictures);
}
