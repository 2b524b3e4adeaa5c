#include <gtest/gtest.h>

#include "capture/pipeline/net_sender.h"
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

TEST(NetSenderSetup, SrtpSettersResetTheSendStates) {
  Streams s;
  s.main.rtp.rtx = wire::RtxConfig{0x11, 5, 97};
  s.main.rtp.srtp_state = wire::SrtpSendState{true, 77, 0x10, 3, 9};
  set_stream_srtp(s.main.rtp, srtp_context());
  ASSERT_TRUE(s.main.rtp.srtp && s.main.rtp.srtp_state && s.main.rtp.rtx_srtp_state);
  EXPECT_FALSE(s.main.rtp.srtp_state->started);
  EXPECT_EQ(s.main.rtp.srtp_state->roc, 0u);
  EXPECT_EQ(s.main.rtp.srtp_state->rtcp_index, 0u);
  EXPECT_EQ(s.main.rtp.srtp_state->ssrc, 0x10u);
  EXPECT_EQ(s.main.rtp.rtx_srtp_state->ssrc, 0x11u);

  s.main.rtp.rtx.reset();
  set_stream_srtp(s.main.rtp, srtp_context());
  EXPECT_FALSE(s.main.rtp.rtx_srtp_state) << "no RTX, no RTX state";

  set_stream_srtcp_rx(s.main.rtp, srtp_context());
  EXPECT_TRUE(s.main.rtp.srtcp_rx);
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
  av1.dd = wire::DdState{};
  s.main.rtp.rtx = wire::RtxConfig{0x11, 5, 97};
  set_stream_srtp(s.main.rtp, srtp_context());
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
