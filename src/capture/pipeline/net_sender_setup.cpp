#include "capture/pipeline/net_sender.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "core/random.h"

namespace vedur::capture::pipeline {

namespace {
constexpr std::string_view kTarget = "app_lib::capture::pipeline::net_sender";
}  // namespace

size_t SeededSeqHash::operator()(uint16_t seq) const {
  return static_cast<size_t>(core::siphash13_u64(k0, k1, seq));
}

NackCounts make_nack_counts() {
  return NackCounts(0, SeededSeqHash{core::random_u64(), core::random_u64()});
}

StreamSlot* main_slot(NetSender& state) {
  for (auto& slot : state.streams) {
    if (slot.layer == 0) return &slot;
  }
  return nullptr;
}

// --- set-up --------------------------------------------------------------------------------------

void set_stream_srtp(wire::RtpStream& stream, wire::SrtpContextPtr context) {
  stream.srtp = std::move(context);
  stream.srtp_state = wire::SrtpSendState::for_ssrc(stream.ssrc);
  stream.rtx_srtp_state.reset();
  if (stream.rtx) stream.rtx_srtp_state = wire::SrtpSendState::for_ssrc(stream.rtx->rtx_ssrc);
}

void set_stream_srtcp_rx(wire::RtpStream& stream, wire::SrtpContextPtr context) {
  stream.srtcp_rx = std::move(context);
  stream.srtcp_replay = wire::SrtcpReplayWindow{};
}

void set_stream_pacing_rate(wire::RtpStream& stream, uint32_t bps) {
  const auto p = wire::pacer_settings(bps);
  stream.rate_bps = p.rate_bps;
  stream.rate_bytes = p.rate_bytes;
  stream.burst = p.burst;
  stream.tokens = std::isnan(stream.tokens) ? p.burst : std::min(stream.tokens, p.burst);
}

VideoStream build_layer_stream(const VideoStream& base, uint32_t ssrc, uint8_t payload_type,
                               std::optional<uint32_t> rtx_ssrc) {
  return VideoStream{wire::derive_rtp_stream(base.rtp, ssrc, payload_type, rtx_ssrc),
                     wire::new_video_packetiser(wire::packetiser_codec(base.packetiser))};
}

NetSender make_net_sender(VideoStream main, std::optional<VideoStream> low,
                          std::optional<VideoStream> mid, wire::DelayEstimator estimator,
                          uint32_t main_ssrc) {
  NetSender state;
  state.clock = main.rtp.clock ? main.rtp.clock : &core::system_clock();
  state.estimator = std::move(estimator);
  state.streams.reserve(3);
  state.streams.push_back(StreamSlot{std::move(main.rtp), std::move(main.packetiser), false, 0});
  if (low) state.streams.push_back(StreamSlot{std::move(low->rtp), std::move(low->packetiser), false, 1});
  if (mid) state.streams.push_back(StreamSlot{std::move(mid->rtp), std::move(mid->packetiser), false, 2});
  state.nack_counts = make_nack_counts();
  state.window_start = state.clock->now();
  state.last_frame_at = state.clock->now();
  state.main_ssrc = main_ssrc;
  state.rx_buffer.resize(kRtcpReceiveBuffer);
  state.rx_work.reserve(kRtcpReceiveBuffer);
  return state;
}

void forward_rtcp_event(NetSender& state, EventSender& events, RtcpEvent event) {
  if (events.try_send(std::move(event))) return;
  ++state.events_dropped;
  if (state.events_dropped == 1 || state.events_dropped % 512 == 0) {
    LOG_WARN(kTarget, "[NativeCapture] control side not draining RTCP events ({} dropped)",
             state.events_dropped);
  }
}

}  // namespace vedur::capture::pipeline
