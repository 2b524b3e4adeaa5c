#include "capture/wire/srtp.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "srtp_peer.h"
#include "support/bytes.h"
#include "support/srtp_keys.h"

using namespace vedur::capture::wire;
using vedur::test::be16;
using vedur::test::be32;
using vedur::test::hex;
using vedur::test::master_key;
using vedur::test::srtp_context;
using vedur::test::to_hex;
using vedur_peers::SrtpPeer;

namespace {

// A plain RTP packet: optional CSRCs, optional two-byte-header extension, payload.
std::vector<uint8_t> rtp_packet(uint16_t seq, uint32_t ssrc, size_t payload, int csrcs = 0,
                                bool extension = false) {
  std::vector<uint8_t> p = {static_cast<uint8_t>(0x80 | (extension ? 0x10 : 0) | csrcs), 96,
                            static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                            0x12, 0x34, 0x56, 0x78,
                            static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
                            static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
  for (int i = 0; i < csrcs * 4; ++i) p.push_back(static_cast<uint8_t>(0xC0 + i));
  if (extension) {
    for (uint8_t b : {0x10, 0x00, 0x00, 0x01, 0x03, 0x02, 0xAB, 0xCD}) p.push_back(b);
  }
  for (size_t i = 0; i < payload; ++i) p.push_back(static_cast<uint8_t>(i * 7 + seq));
  return p;
}

// A 28-byte sender report for `ssrc`.
std::vector<uint8_t> sender_report(uint32_t ssrc) {
  auto p = hex("80c80006 00000000 e1b2c3d4 11223344 00015f90 0000000a 00000400");
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  return p;
}

}  // namespace

TEST(SrtpKdf, MatchesTheKeyDerivationVectors) {
  // RFC 3711 appendix B.3.
  auto key = hex("E1F97A0D3E018BE0D64FA32C06DE4139");
  auto salt = hex("0EC675AD498AFEEBB6960B3AABE6");
  struct Case {
    uint8_t label;
    const char* expected;
  } cases[] = {
      {0, "C61E7A93744F39EE10734AFE3FF7A087"},
      {1, "CEBE321F6FF7716B6FD4AB49AF256A156D38BAA4"},
      {2, "30CBBC08863D8C85D49DB34A9AE1"},
  };
  for (const auto& c : cases) {
    auto want = hex(c.expected);
    std::vector<uint8_t> out(want.size());
    srtp_kdf(std::span<const uint8_t, 16>(key.data(), 16), std::span<const uint8_t, 14>(salt.data(), 14),
             c.label, out);
    EXPECT_EQ(to_hex(out), to_hex(want)) << "label " << int(c.label);
  }
}

TEST(SrtpKdf, KeystreamIsTheAesCounterModeVector) {
  // RFC 3711 appendix B.2: the keystream for a counter block of salt x 2^16 (label 0 leaves the
  // salt as it is), with the block counter running over the low bytes.
  auto key = hex("2B7E151628AED2A6ABF7158809CF4F3C");
  auto salt = hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD");
  std::vector<uint8_t> out(size_t{0xFF02} * 16);
  srtp_kdf(std::span<const uint8_t, 16>(key.data(), 16), std::span<const uint8_t, 14>(salt.data(), 14),
           0, out);
  struct Block {
    size_t counter;
    const char* keystream;
  } blocks[] = {
      {0x0000, "E03EAD0935C95E80E166B16DD92B4EB4"},
      {0x0001, "D23513162B02D0F72A43A2FE4A5F97AB"},
      {0x0002, "41E95B3BB0A2E8DD477901E4FCA894C0"},
      {0xFEFF, "EC8CDF7398607CB0F2D21675EA9EA1E4"},
      {0xFF00, "362B7C3C6773516318A077D7FC5073AE"},
      {0xFF01, "6A2CC3787889374FBEB4C81B17BA6C44"},
  };
  for (const auto& b : blocks) {
    EXPECT_EQ(to_hex(out.data() + b.counter * 16, 16), to_hex(hex(b.keystream))) << b.counter;
  }
}

TEST(SrtpContextFromKey, KeyTextTable) {
  auto master = master_key();
  std::string full = vedur::core::base64_encode(master);  // 40 characters, no padding
  std::vector<uint8_t> short_master(master.begin(), master.begin() + 29);
  std::string padded29 = vedur::core::base64_encode(short_master);  // ends in "="
  ASSERT_EQ(padded29.back(), '=');
  struct Case {
    std::string text;
    const char* error;  // null: succeeds
  } cases[] = {
      {full, nullptr},
      {padded29, "srtp key material must be 30 bytes, got 29"},
      {padded29.substr(0, 39), "srtp key material must be 30 bytes, got 29"},
      {"*" + full.substr(1), "srtp key base64: Invalid symbol 42, offset 0."},
      {"", "srtp key material must be 30 bytes, got 0"},
  };
  for (const auto& c : cases) {
    auto r = srtp_context_from_key(c.text);
    if (!c.error) {
      EXPECT_TRUE(r) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(SrtpProtectRtp, RefusesMalformedPacketsAndLeavesThemAlone) {
  auto ctx = srtp_context(master_key());
  struct Case {
    std::vector<uint8_t> packet;
    const char* error;
  } cases[] = {
      {std::vector<uint8_t>(11, 0x80), "rtp packet too short"},
      {hex("40 60 0001 00000000 00000001 aa"), "not an RTPv2 packet"},
      {hex("C0 60 0001 00000000 00000001 aa"), "not an RTPv2 packet"},
      {hex("90 60 0001 00000000 00000001 1000"), "truncated rtp extension"},
      {hex("90 60 0001 00000000 00000001 10000002 03020000"), "truncated rtp header"},
      {hex("82 60 0001 00000000 00000001 c0c0c0c0"), "truncated rtp header"},
      {hex("80 60 0001 00000000 00000002 aabb"), "srtp tx context is for ssrc 1, packet has 2"},
  };
  for (auto& c : cases) {
    auto state = SrtpSendState::for_ssrc(1);
    auto before = c.packet;
    auto r = srtp_protect_rtp(state, *ctx, c.packet);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(c.packet, before) << c.error;
    EXPECT_FALSE(state.started) << c.error;
  }
}

TEST(SrtpProtectRtp, RolloverCounterRules) {
  auto ctx = srtp_context(master_key());
  struct Step {
    uint16_t seq;
    uint32_t roc_used;
    uint32_t roc_after;
    uint16_t highest_after;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"wrap", {{65534, 0, 0, 65534}, {65535, 0, 0, 65535}, {0, 1, 1, 0}, {1, 1, 1, 1},
                {65535, 0, 1, 1}}},
      {"far jump counts as a wrap", {{40000, 0, 0, 40000}, {100, 1, 1, 100}}},
      {"late packet", {{40000, 0, 0, 40000}, {8000, 0, 0, 40000}}},
      {"forward by half the space", {{10, 0, 0, 10}, {10 + 0x8000, 0, 0, 10 + 0x8000}}},
      {"from before the last wrap", {{40000, 0, 0, 40000}, {100, 1, 1, 100}, {60000, 0, 1, 100}}},
  };
  for (const auto& c : cases) {
    auto state = SrtpSendState::for_ssrc(7);
    for (const auto& s : c.steps) {
      auto packet = rtp_packet(s.seq, 7, 40);
      auto plain = packet;
      ASSERT_TRUE(srtp_protect_rtp(state, *ctx, packet)) << c.name;
      EXPECT_EQ(state.roc, s.roc_after) << c.name << " seq " << s.seq;
      EXPECT_EQ(state.highest_seq, s.highest_after) << c.name << " seq " << s.seq;
      // The ROC that went into the packet: a state that must use exactly that ROC gives the
      // same bytes.
      SrtpSendState ref{.started = true, .highest_seq = s.seq, .ssrc = 7, .roc = s.roc_used};
      ASSERT_TRUE(srtp_protect_rtp(ref, *ctx, plain));
      EXPECT_EQ(packet, plain) << c.name << " seq " << s.seq << " should use ROC " << s.roc_used;
    }
  }
}

TEST(SrtpProtectRtp, AgreesWithLibsrtpAcrossSequenceWraps) {
  auto master = master_key();
  auto ctx = srtp_context(master);
  SrtpPeer reference(master, SrtpPeer::Direction::Outbound);
  SrtpPeer receiver(master, SrtpPeer::Direction::Inbound);
  auto state = SrtpSendState::for_ssrc(0xCAFEBABE);

  // Two wraps (ROC 0 -> 2), a packet that arrives late from before a wrap, CSRCs, an extension
  // and an empty payload along the way.
  std::vector<uint16_t> order;
  for (uint32_t i = 0; i < 65536 + 20; ++i) order.push_back(static_cast<uint16_t>(65530 + i));
  std::swap(order[4], order[7]);  // 65534 goes after 1
  size_t checked = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    const uint16_t seq = order[i];
    const bool interesting = i < 40 || i > order.size() - 40 || i % 997 == 0;
    auto plain = rtp_packet(seq, 0xCAFEBABE, i % 5 == 0 ? 0 : 20 + i % 50, int(i % 3),
                            i % 2 == 0);
    auto ours = plain;
    ASSERT_TRUE(srtp_protect_rtp(state, *ctx, ours));
    auto theirs = plain;
    ASSERT_EQ(reference.protect_rtp(theirs), 0);
    if (!interesting) continue;
    ASSERT_EQ(to_hex(ours), to_hex(theirs)) << "seq " << seq << " at " << i;
    auto received = ours;
    ASSERT_EQ(receiver.unprotect_rtp(received), 0) << "seq " << seq << " at " << i;
    EXPECT_EQ(received, plain);
    ++checked;
  }
  EXPECT_EQ(state.roc, 2u);
  EXPECT_GT(checked, 80u);
}

TEST(Srtcp, ReportsGoOutWithRisingIndexesAndLibsrtpReadsThem) {
  auto master = master_key();
  auto ctx = srtp_context(master);
  SrtpPeer receiver(master, SrtpPeer::Direction::Inbound);
  auto state = SrtpSendState::for_ssrc(0x01020304);
  for (uint32_t index = 0; index < 3; ++index) {
    auto plain = sender_report(0x01020304);
    auto packet = plain;
    ASSERT_TRUE(srtcp_transform(state, *ctx, packet));
    ASSERT_EQ(packet.size(), 42u);
    EXPECT_EQ(be32(packet, 28), 0x80000000u | index) << "E set, index " << index;
    EXPECT_NE(std::vector<uint8_t>(packet.begin() + 8, packet.begin() + 28),
              std::vector<uint8_t>(plain.begin() + 8, plain.end()))
        << "encrypted after the first 8 bytes";
    ASSERT_EQ(receiver.unprotect_rtcp(packet), 0);
    EXPECT_EQ(packet, plain);
  }
  std::vector<uint8_t> tiny(7, 0x80);
  auto r = srtcp_transform(state, *ctx, tiny);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "rtcp packet too short");
}

TEST(Srtcp, IndexWrapsAfterThirtyOneBits) {
  auto ctx = srtp_context(master_key());
  SrtpSendState state = SrtpSendState::for_ssrc(5);
  state.rtcp_index = 0x7fffffff;
  auto a = sender_report(5);
  auto b = sender_report(5);
  ASSERT_TRUE(srtcp_transform(state, *ctx, a));
  ASSERT_TRUE(srtcp_transform(state, *ctx, b));
  EXPECT_EQ(be32(a, 28), 0xffffffffu);
  EXPECT_EQ(be32(b, 28), 0x80000000u);
}

TEST(Srtcp, UnprotectsWhatLibsrtpSendsAndRefusesReplaysAndForgeries) {
  auto master = master_key();
  auto ctx = srtp_context(master);
  SrtpPeer server(master, SrtpPeer::Direction::Outbound);
  SrtcpReplayWindow replay;

  // A receiver report with one block, then a generic NACK, both from the server's SSRC
  // (libsrtp2 numbers its SRTCP packets from 1).
  auto rr = hex("81c90007 0000beef 01020304 20000010 00001234 00000000 00000000 00000000");
  auto nack = hex("81cd0003 0000beef 01020304 00640003");
  std::vector<std::vector<uint8_t>> sent;
  for (const auto& plain : {rr, nack}) {
    auto packet = plain;
    ASSERT_EQ(server.protect_rtcp(packet), 0);
    sent.push_back(packet);
    auto work = packet;
    auto r = srtcp_unprotect(*ctx, replay, work);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(*r, plain.size());
    EXPECT_EQ(std::vector<uint8_t>(work.begin(), work.begin() + *r), plain);
  }

  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    const char* error;
  };
  auto flipped = sent[1];
  flipped[flipped.size() - 3] ^= 0x10;
  auto body_flipped = sent[1];
  body_flipped[9] ^= 0x01;
  Case cases[] = {
      {"replay of the first", sent[0], "srtcp index 1 of ssrc 48879 replayed or too old"},
      {"replay of the second", sent[1], "srtcp index 2 of ssrc 48879 replayed or too old"},
      {"tag bit flipped", flipped, "srtcp auth tag mismatch"},
      {"body bit flipped", body_flipped, "srtcp auth tag mismatch"},
      {"21 bytes", std::vector<uint8_t>(sent[0].begin(), sent[0].begin() + 21),
       "srtcp packet too short"},
  };
  for (auto& c : cases) {
    auto r = srtcp_unprotect(*ctx, replay, c.datagram);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(Srtcp, ReplayWindowAcceptsReorderingWithinItsSpan) {
  auto master = master_key();
  auto ctx = srtp_context(master);
  SrtpPeer server(master, SrtpPeer::Direction::Outbound);
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 200; ++i) {
    auto packet = sender_report(0xbeef);
    ASSERT_EQ(server.protect_rtcp(packet), 0);
    sent.push_back(packet);
  }
  SrtcpReplayWindow replay;
  auto deliver = [&](size_t index) {
    auto work = sent[index];
    return srtcp_unprotect(*ctx, replay, work).has_value();
  };
  EXPECT_TRUE(deliver(150));
  EXPECT_TRUE(deliver(149)) << "late but new";
  EXPECT_TRUE(deliver(23)) << "127 behind the highest";
  EXPECT_FALSE(deliver(22)) << "128 behind the highest";
  EXPECT_FALSE(deliver(149)) << "seen";
  EXPECT_TRUE(deliver(199));
  EXPECT_TRUE(deliver(151)) << "new";
  EXPECT_FALSE(deliver(150));
}

TEST(Srtcp, SendersBeyondTheTrackedNumberAreRefusedNotSwappedIn) {
  auto master = master_key();
  auto ctx = srtp_context(master);
  SrtpPeer server(master, SrtpPeer::Direction::Outbound);
  SrtcpReplayWindow replay;
  std::vector<std::vector<uint8_t>> first;  // one datagram from each sender, as sent
  for (uint32_t ssrc = 1; ssrc <= SrtcpReplayWindow::kMaxSsrcs + 1; ++ssrc) {
    auto packet = sender_report(ssrc);
    ASSERT_EQ(server.protect_rtcp(packet), 0);
    first.push_back(packet);
  }
  for (size_t i = 0; i < SrtcpReplayWindow::kMaxSsrcs; ++i) {
    auto work = first[i];
    ASSERT_TRUE(srtcp_unprotect(*ctx, replay, work)) << "sender " << i + 1;
  }
  auto extra = first.back();
  auto r = srtcp_unprotect(*ctx, replay, extra);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "srtcp ssrc 17 refused: 16 senders already tracked");
  EXPECT_EQ(replay.refused_senders(), 1u);
  // Every tracked sender is still remembered: none of their datagrams passes twice.
  for (size_t i = 0; i < SrtcpReplayWindow::kMaxSsrcs; ++i) {
    auto work = first[i];
    EXPECT_FALSE(srtcp_unprotect(*ctx, replay, work)) << "replay from sender " << i + 1;
  }
}

TEST(Srtcp, AuthenticatedButUnencryptedFeedbackIsTakenAsItStands) {
  auto master = master_key();
  auto ctx = srtp_context(master);
  SrtpPeer server(master, SrtpPeer::Direction::Outbound, /*encrypt_rtcp=*/false);
  SrtcpReplayWindow replay;
  auto pli = hex("81ce0002 0000beef 01020304");
  auto packet = pli;
  ASSERT_EQ(server.protect_rtcp(packet), 0);
  EXPECT_EQ(be32(packet, 12) & 0x80000000u, 0u) << "E clear";
  auto r = srtcp_unprotect(*ctx, replay, packet);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::vector<uint8_t>(packet.begin(), packet.begin() + *r), pli);
}

TEST(Srtcp, ContextsWorkFromSeveralThreadsAtOnce) {
  auto master = master_key();
  auto ctx = srtp_context(master);
  auto expected = rtp_packet(9, 3, 1000);
  auto first = SrtpSendState::for_ssrc(3);
  ASSERT_TRUE(srtp_protect_rtp(first, *ctx, expected));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto state = SrtpSendState::for_ssrc(3);
        auto p = rtp_packet(9, 3, 1000);
        if (!srtp_protect_rtp(state, *ctx, p) || p != expected) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}
