#include <gtest/gtest.h>

#include "capture/pipeline/net_sender.h"
#include "support/bytes.h"
#include "support/log_capture.h"
#include "support/recording_socket.h"
#include "support/rtcp_events.h"
#include "support/srtp_keys.h"

using namespace vedur::capture;
using namespace vedur::capture::pipeline;
using vedur::core::VirtualClock;
using vedur::test::RecordingSocket;
using vedur::test::srtp_context;

namespace {

struct Streams {
  VirtualClock clock;
  std::shared_ptr<RecordingSocket> socket = std::make_shared<RecordingSocket>(clock);
  VideoStream main{wire::make_rtp_stream(socket, 0x10, 96, clock), wire::new_av1_packetiser()};
};

}  // namespace

TEST(NetSenderSetup, MainStreamSetupInstallsEverythingWithFreshStates) {
  Streams s;
  s.main.rtp.srtp_state = wire::SrtpSendState{true, 77, 0x10, 3, 9};
  const auto structure = std::vector<uint8_t>(wire::kL1T3DependencyStructure.begin(),
                                              wire::kL1T3DependencyStructure.end());
  auto send = srtp_context(1);
  auto receive = srtp_context(2);
  ASSERT_TRUE(configure_main_stream(
      s.main, MainStreamSetup{3, wire::RtxConfig{0x11, 5, 97}, send, receive, 4, structure}));
  const wire::RtpStream& rtp = s.main.rtp;
  EXPECT_EQ(rtp.twcc_ext_id, 3);
  EXPECT_EQ(rtp.dd_ext_id, 4);
  ASSERT_TRUE(rtp.rtx);
  EXPECT_EQ(rtp.rtx->rtx_ssrc, 0x11u);
  EXPECT_EQ(rtp.srtp, send);
  EXPECT_EQ(rtp.srtcp_rx, receive);
  ASSERT_TRUE(rtp.srtp_state && rtp.rtx_srtp_state);
  EXPECT_FALSE(rtp.srtp_state->started);
  EXPECT_EQ(rtp.srtp_state->roc, 0u);
  EXPECT_EQ(rtp.srtp_state->rtcp_index, 0u);
  EXPECT_EQ(rtp.srtp_state->ssrc, 0x10u);
  EXPECT_EQ(rtp.rtx_srtp_state->ssrc, 0x11u);
  const auto& av1 = std::get<wire::Av1Packetiser>(s.main.packetiser);
  ASSERT_TRUE(av1.dd);
  EXPECT_EQ(av1.dd->structure, structure);

  // Set up again without RTX, SRTP or descriptor: nothing of the first set-up is left.
  ASSERT_TRUE(configure_main_stream(s.main, MainStreamSetup{3}));
  EXPECT_FALSE(rtp.rtx || rtp.srtp || rtp.srtp_state || rtp.rtx_srtp_state || rtp.srtcp_rx);
  EXPECT_EQ(rtp.dd_ext_id, 0);
  EXPECT_FALSE(std::get<wire::Av1Packetiser>(s.main.packetiser).dd);
}

TEST(NetSenderSetup, MainStreamSetupRefusals) {
  const std::vector<uint8_t> structure(wire::kL1T3DependencyStructure.begin(),
                                       wire::kL1T3DependencyStructure.end());
  struct Case {
    const char* name;
    bool h264;
    MainStreamSetup setup;
    const char* error;
  };
  const Case cases[] = {
      {"send key without a receive key", false, {3, wire::RtxConfig{0x11, 5, 97}, srtp_context(1)},
       "srtp send key without a receive key"},
      {"rtx on the media ssrc", false, {3, wire::RtxConfig{0x10, 5, 97}},
       "rtx ssrc 16 is the media ssrc"},
      {"descriptor on H.264", true, {3, std::nullopt, nullptr, nullptr, 4, structure},
       "dependency descriptor needs an AV1 stream"},
      {"descriptor without structure", false, {3, std::nullopt, nullptr, nullptr, 4, {}},
       "dependency descriptor without a structure"},
      {"one id for both extensions", false, {4, std::nullopt, nullptr, nullptr, 4, structure},
       "extension id 4 used twice"},
  };
  for (const auto& c : cases) {
    Streams s;
    if (c.h264) s.main.packetiser = wire::new_h264_packetiser();
    auto r = configure_main_stream(s.main, c.setup);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_FALSE(s.main.rtp.srtp || s.main.rtp.rtx) << c.name << ": nothing changed";
    EXPECT_EQ(s.main.rtp.twcc_ext_id, 0) << c.name;
  }
}

TEST(NetSenderSetup, RtxAndSrtpTogetherServeResendsUnderSrtp) {
  // The main stream set up in one call serves a NACK over protected RTX (set separately, RTX
  // after SRTP had no send state and every resend was refused).
  Streams s;
  ASSERT_TRUE(configure_main_stream(
      s.main, MainStreamSetup{3, wire::RtxConfig{0x11, 5, 97}, srtp_context(1), srtp_context(2)}));
  std::vector<uint8_t> p;
  wire::write_rtp_header(s.main.rtp, p, false, 1000);
  p.resize(300, 0x42);
  const uint16_t seq = static_cast<uint16_t>(p[2] << 8 | p[3]);
  wire::send_rtp_packet(s.main.rtp, p);
  s.socket->take();
  const uint64_t failures = wire::srtp_failure_count();
  const uint16_t list[] = {seq};
  const wire::NackOutcome out = wire::handle_nack(s.main.rtp, list);
  EXPECT_EQ(out.rtx_sent, 1u);
  EXPECT_EQ(out.rtx_dropped, 0u);
  EXPECT_EQ(wire::srtp_failure_count(), failures);
  auto sent = s.socket->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(vedur::test::be32(sent[0].bytes, 8), 0x11u);
  EXPECT_EQ(sent[0].bytes.size(), 300u + 2 + 10) << "OSN and tag";
}

TEST(NetSenderSetup, StreamsOfOneNetSenderNeverShareAnSsrc) {
  struct Case {
    const char* name;
    uint32_t low_ssrc;
    std::optional<uint32_t> low_rtx;
    uint32_t mid_ssrc;
    std::optional<uint32_t> mid_rtx;
    const char* error;  // null: accepted
  };
  // The main stream is 0x10 with RTX 0x11.
  const Case cases[] = {
      {"all distinct", 0x20, 0x21, 0x30, 0x31, nullptr},
      {"rung on the main ssrc", 0x10, 0x21, 0x30, 0x31, "net-sender: ssrc 16 is used twice"},
      {"rung on main's rtx ssrc", 0x11, 0x21, 0x30, 0x31, "net-sender: ssrc 17 is used twice"},
      {"rung's rtx on another rung", 0x20, 0x30, 0x30, 0x31, "net-sender: ssrc 48 is used twice"},
      {"two rungs' rtx alike", 0x20, 0x21, 0x30, 0x21, "net-sender: ssrc 33 is used twice"},
  };
  for (const auto& c : cases) {
    Streams s;
    ASSERT_TRUE(configure_main_stream(
        s.main, MainStreamSetup{3, wire::RtxConfig{0x11, 5, 97}, srtp_context(1), srtp_context(2)}));
    auto low = build_layer_stream(s.main, c.low_ssrc, 96, c.low_rtx);
    auto mid = build_layer_stream(s.main, c.mid_ssrc, 96, c.mid_rtx);
    auto handle = start_net_sender(std::move(s.main), std::move(low), std::move(mid),
                                   wire::make_delay_estimator(1'000'000), 0x10,
                                   vedur::core::make_stop_flag());
    if (!c.error) {
      ASSERT_TRUE(handle) << c.name << ": " << handle.error();
      EXPECT_TRUE(handle->finish(std::chrono::seconds(5))) << c.name;
      continue;
    }
    ASSERT_FALSE(handle) << c.name;
    EXPECT_EQ(handle.error(), c.error) << c.name;
  }
}

TEST(NetSenderSetup, EncryptingMainStreamWithoutReceiveContextIsRefused) {
  Streams s;
  s.main.rtp.srtp = srtp_context(1);  // as a stream set up piecemeal would be
  s.main.rtp.srtp_state = wire::SrtpSendState::for_ssrc(0x10);
  auto handle = start_net_sender(std::move(s.main), std::nullopt, std::nullopt,
                                 wire::make_delay_estimator(1'000'000), 0x10,
                                 vedur::core::make_stop_flag());
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error(), "net-sender: srtp send key without a receive key");
}

TEST(NetSenderSetup, PacingRateSetterCutsTokensToTheNewBurst) {
  struct Case {
    uint32_t bps;
    double tokens_before;
    uint32_t rate_bps;
    double rate_bytes;
    double burst;
    double tokens_after;
  } cases[] = {
      {0, 63'000, 1, 0.25, 0.01, 0.01},
      {1'000'000, 63'000, 1'000'000, 312'500.0, 12'500.0, 12'500.0},
      {1'000'000, 700, 1'000'000, 312'500.0, 12'500.0, 700},
      {8'000'000, 100, 8'000'000, 2'500'000.0, 63'000.0, 100},
      {8'000'000, std::nan(""), 8'000'000, 2'500'000.0, 63'000.0, 63'000.0},
  };
  for (const auto& c : cases) {
    Streams s;
    s.main.rtp.tokens = c.tokens_before;
    set_stream_pacing_rate(s.main.rtp, c.bps);
    EXPECT_EQ(s.main.rtp.rate_bps, c.rate_bps) << c.bps;
    EXPECT_DOUBLE_EQ(s.main.rtp.rate_bytes, c.rate_bytes) << c.bps;
    EXPECT_DOUBLE_EQ(s.main.rtp.burst, c.burst) << c.bps;
    EXPECT_DOUBLE_EQ(s.main.rtp.tokens, c.tokens_after) << c.bps << " from " << c.tokens_before;
  }
}

TEST(NetSenderSetup, LayerStreamsTakeTheBaseCodecAndCarryNoDescriptor) {
  Streams s;
  auto& av1 = std::get<wire::Av1Packetiser>(s.main.packetiser);
  ASSERT_TRUE(configure_main_stream(
      s.main, MainStreamSetup{3, wire::RtxConfig{0x11, 5, 97}, srtp_context(), srtp_context(), 4,
                              {wire::kL1T3DependencyStructure.begin(),
                               wire::kL1T3DependencyStructure.end()}}));
  ASSERT_TRUE(av1.dd);
  set_stream_pacing_rate(s.main.rtp, 2'000'000);

  auto low = build_layer_stream(s.main, 0x20, 96, 0x21);
  auto* low_av1 = std::get_if<wire::Av1Packetiser>(&low.packetiser);
  ASSERT_TRUE(low_av1);
  EXPECT_FALSE(low_av1->dd);
  EXPECT_EQ(low.rtp.socket, s.main.rtp.socket);
  EXPECT_EQ(low.rtp.rate_bps, 2'000'000u);
  ASSERT_TRUE(low.rtp.rtx);
  EXPECT_EQ(low.rtp.rtx->rtx_ssrc, 0x21u);
  EXPECT_EQ(low.rtp.rtx_srtp_state->ssrc, 0x21u);

  VideoStream h264{wire::make_rtp_stream(s.socket, 0x30, 102, s.clock), wire::new_h264_packetiser()};
  EXPECT_TRUE(std::holds_alternative<wire::H264Packetiser>(
      build_layer_stream(h264, 0x31, 102, std::nullopt).packetiser));
}

TEST(NetSenderSetup, StateListsStreamsByLayer) {
  Streams s;
  auto low = build_layer_stream(s.main, 0x20, 96, std::nullopt);
  auto mid = build_layer_stream(s.main, 0x30, 96, std::nullopt);
  auto only_mid = make_net_sender(build_layer_stream(s.main, 0x10, 96, std::nullopt),
                                  std::nullopt, std::move(mid), wire::make_delay_estimator(1'000'000),
                                  0x10);
  ASSERT_EQ(only_mid.streams.size(), 2u);
  EXPECT_EQ(only_mid.streams[1].layer, 2);
  EXPECT_EQ(only_mid.streams[1].stream.ssrc, 0x30u);
  auto full = make_net_sender(std::move(s.main), std::move(low), std::nullopt,
                              wire::make_delay_estimator(1'000'000), 0x10);
  ASSERT_EQ(full.streams.size(), 2u);
  EXPECT_EQ(main_slot(full)->stream.ssrc, 0x10u);
  EXPECT_EQ(full.streams[1].layer, 1);
  EXPECT_FALSE(full.streams[0].carried_frame || full.streams[1].carried_frame);
  EXPECT_EQ(full.window_start, s.clock.now());
}

// GCC 12 reports the vector inside the variant's Invalidate alternative as maybe uninitialised
// when it inlines moves of an Estimate; the alternative is never active there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(NetSenderSetup, UnreadEventsAreDroppedAndCounted) {
  Streams s;
  auto state = make_net_sender(std::move(s.main), std::nullopt, std::nullopt,
                               wire::make_delay_estimator(1'000'000), 0x10);
  auto [tx, rx] = vedur::core::channel<RtcpEvent>(kEventChannelCapacity);
  std::vector<std::string> lines;
  {
    vedur::test::LogCapture log;
    for (int i = 0; i < 256 + 1024; ++i) forward_rtcp_event(state, tx, Estimate{uint32_t(i)});
    lines = log.messages("app_lib::capture::pipeline::net_sender");
  }
  EXPECT_EQ(state.events_dropped, 1024u);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[NativeCapture] control side not draining RTCP events (1 dropped)",
                       "[NativeCapture] control side not draining RTCP events (512 dropped)",
                       "[NativeCapture] control side not draining RTCP events (1024 dropped)"}));
  std::vector<RtcpEvent> queued = vedur::test::drain_events(rx);
  ASSERT_EQ(queued.size(), 256u);
  EXPECT_EQ(std::get<Estimate>(queued.back()).bps, 255u) << "the first 256 were kept";

  rx = {};
  forward_rtcp_event(state, tx, Estimate{1});
  EXPECT_EQ(state.events_dropped, 1025u) << "a closed channel drops too";
}
#pragma GCC diagnostic pop
