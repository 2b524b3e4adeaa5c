#include "capture/wire/audio_rtp.h"

#include <gtest/gtest.h>

#include "srtp_peer.h"
#include "support/bytes.h"
#include "support/log_capture.h"
#include "support/recording_socket.h"
#include "support/srtp_keys.h"

using namespace vedur::capture::wire;
using namespace std::chrono_literals;
using vedur::core::VirtualClock;
using vedur::test::be16;
using vedur::test::be32;
using vedur::test::master_key;
using vedur::test::RecordingSocket;
using vedur::test::srtp_context;
using vedur_peers::SrtpPeer;

namespace {

struct Fixture {
  VirtualClock clock;
  std::shared_ptr<RecordingSocket> socket = std::make_shared<RecordingSocket>(clock);
  AudioRtpSender sender;
  explicit Fixture(bool srtp = false) {
    SrtpContextPtr ctx;
    if (srtp) ctx = srtp_context();
    sender = make_audio_rtp_sender(socket, 0xA0D10, 111, ctx, clock);
  }
  void frame(size_t bytes = 80) {
    std::vector<uint8_t> opus(bytes, 0x5A);
    send_audio_rtp(sender, opus);
  }
  // The RTP packets sent since the last call (sender reports left out).
  std::vector<std::vector<uint8_t>> packets() {
    std::vector<std::vector<uint8_t>> out;
    for (auto& s : socket->take()) {
      if (s.bytes[1] != 0xC8) out.push_back(s.bytes);
    }
    return out;
  }
};

}  // namespace

TEST(AudioRtp, FramesEveryTwentyMillisecondsAdvanceByOneFrame) {
  Fixture f;
  const uint16_t first_seq = f.sender.seq;
  for (int i = 0; i < 3; ++i) {
    f.frame(60 + i);
    f.clock.advance(20ms);
  }
  auto sent = f.socket->take();
  ASSERT_EQ(sent.size(), 4u) << "a sender report, then three packets";
  const auto& sr = sent[0].bytes;
  ASSERT_EQ(sr.size(), 28u);
  EXPECT_EQ(be32(sr, 0), 0x80C80006u);
  EXPECT_EQ(be32(sr, 4), 0xA0D10u);
  EXPECT_EQ(be32(sr, 16), 0u) << "RTP timestamp of the first report";
  EXPECT_EQ(be32(sr, 20), 0u);
  EXPECT_EQ(be32(sr, 24), 0u);
  for (uint32_t i = 0; i < 3; ++i) {
    const auto& p = sent[1 + i].bytes;
    ASSERT_EQ(p.size(), 12u + 60 + i);
    EXPECT_EQ(p[0], 0x80);
    EXPECT_EQ(p[1], 111) << "no marker";
    EXPECT_EQ(be16(p, 2), static_cast<uint16_t>(first_seq + i));
    EXPECT_EQ(be32(p, 4), 960 * i);
    EXPECT_EQ(be32(p, 8), 0xA0D10u);
  }
  EXPECT_EQ(f.sender.packet_count, 3u);
  EXPECT_EQ(f.sender.octet_count, 183u);
}

TEST(AudioRtp, GapRuleTable) {
  struct Case {
    const char* name;
    vedur::core::Duration pause;
    uint32_t stamped;  // timestamp of the frame after the pause (the one before had 0)
    bool marker;
  } cases[] = {
      {"20 ms", 20ms, 960, false},
      {"exactly 250 ms is no gap", 250ms, 960, false},
      {"just over 250 ms", 250ms + 1ns, 960 + 12'000 - 960, true},
      {"one second", 1s, 960 + 47'040, true},
      {"a day: the product is cut at 2^32 - 1 and the sum wraps", 24h * 2,
       960 + (4'294'967'295u - 960), true},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.frame();
    f.clock.advance(c.pause);
    f.frame();
    f.clock.advance(20ms);
    f.frame();
    auto p = f.packets();
    ASSERT_EQ(p.size(), 3u) << c.name;
    EXPECT_EQ(be32(p[1], 4), c.stamped) << c.name;
    EXPECT_EQ((p[1][1] & 0x80) != 0, c.marker) << c.name;
    EXPECT_EQ(be32(p[2], 4), c.stamped + 960) << c.name;
    EXPECT_EQ(p[2][1] & 0x80, 0) << c.name << ": only the first packet after a gap is marked";
  }
}

TEST(AudioRtp, SrtpPacketsAndReportsDecryptAtLibsrtp) {
  Fixture f(/*srtp=*/true);
  SrtpPeer receiver(master_key(), SrtpPeer::Direction::Inbound);
  for (int i = 0; i < 120; ++i) {  // 2.4 s: two reports
    f.frame(100);
    f.clock.advance(20ms);
  }
  auto sent = f.socket->take();
  int reports = 0;
  uint32_t expected_ts = 0;
  for (auto& s : sent) {
    auto bytes = s.bytes;
    if (bytes[1] == 0xC8) {
      ASSERT_EQ(bytes.size(), 42u);
      ASSERT_EQ(receiver.unprotect_rtcp(bytes), 0);
      EXPECT_EQ(be32(bytes, 20), reports == 0 ? 0u : 100u) << "packets before the report";
      ++reports;
      continue;
    }
    ASSERT_EQ(bytes.size(), 12u + 100 + 10);
    ASSERT_EQ(receiver.unprotect_rtp(bytes), 0);
    EXPECT_EQ(bytes.size(), 112u);
    EXPECT_EQ(be32(bytes, 4), expected_ts);
    expected_ts += 960;
  }
  EXPECT_EQ(reports, 2);
}

TEST(AudioRtp, FailedProtectionDropsTheFrameButKeepsTheClock) {
  Fixture f(/*srtp=*/true);
  f.frame();
  ASSERT_EQ(f.packets().size(), 1u);
  f.clock.advance(20ms);
  f.sender.srtp_state->ssrc = 1;  // a state for another SSRC refuses every packet
  const uint16_t seq_before = f.sender.seq;
  f.frame();
  EXPECT_TRUE(f.packets().empty());
  EXPECT_EQ(f.sender.timestamp, 1920u);
  EXPECT_EQ(f.sender.seq, static_cast<uint16_t>(seq_before + 1)) << "the number was consumed";
  EXPECT_EQ(f.sender.packet_count, 1u);
  EXPECT_EQ(f.sender.octet_count, 80u);
}

TEST(AudioRtp, FailedSendsStillCountAndAdvance) {
  Fixture f;
  f.socket->fail_with = 111;  // ECONNREFUSED, as after an ICMP port unreachable
  f.frame(50);
  f.frame(50);
  EXPECT_TRUE(f.socket->take().empty());
  EXPECT_EQ(f.sender.timestamp, 1920u);
  EXPECT_EQ(f.sender.packet_count, 2u);
  EXPECT_EQ(f.sender.octet_count, 100u);
}

TEST(AudioRtp, RepeatedFailuresAreLoggedAtTheFirstAndEvery300th) {
  struct Case {
    const char* name;
    bool srtp;
    std::string line;  // the logged text, with the count
  };
  const Case cases[] = {
      {"send failures", false, "[AudioRtp] send failed, frame dropped (#{}): "},
      {"protection failures", true, "[AudioRtp] SRTP protect failed, frame dropped (#{}): "},
  };
  for (const auto& c : cases) {
    Fixture f(c.srtp);
    if (c.srtp) {
      f.sender.srtp_state->ssrc = 1;  // a state for another SSRC refuses every packet
    } else {
      f.socket->fail_with = 111;
    }
    std::vector<std::string> lines;
    {
      vedur::test::LogCapture log;
      for (int i = 0; i < 601; ++i) {
        f.frame();
        f.clock.advance(20ms);
      }
      lines = log.messages("app_lib::capture::wire::audio_rtp");
    }
    ASSERT_EQ(lines.size(), 3u) << c.name;
    for (size_t i = 0; i < 3; ++i) {
      const int n = i == 0 ? 1 : static_cast<int>(300 * i);
      EXPECT_EQ(lines[i].rfind(fmt::format(fmt::runtime(c.line), n), 0), 0u)
          << c.name << ": " << lines[i];
    }
    EXPECT_EQ(f.sender.timestamp, 601u * 960) << c.name;
  }
}
