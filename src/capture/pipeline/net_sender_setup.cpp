#include "capture/pipeline/net_sender.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "core/random.h"

namespace vedur::capture::pipeline {

size_t SeededSeqHash::operator()(uint64_t ext_seq) const {
  return static_cast<size_t>(core::siphash13_u64(k0, k1, ext_seq));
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

Status configure_main_stream(VideoStream& main, const MainStreamSetup& setup) {
  if (setup.srtp_send && !setup.srtcp_receive) return Err("srtp send key without a receive key");
  if (setup.rtx && setup.rtx->rtx_ssrc == main.rtp.ssrc) {
    return Errf("rtx ssrc {} is the media ssrc", main.rtp.ssrc);
  }
  auto* av1 = std::get_if<wire::Av1Packetiser>(&main.packetiser);
  if (setup.dd_ext_id != 0) {
    if (!av1) return Err("dependency descriptor needs an AV1 stream");
    if (setup.dd_structure.empty()) return Err("dependency descriptor without a structure");
    if (setup.dd_ext_id == setup.twcc_ext_id) {
      return Errf("extension id {} used twice", setup.dd_ext_id);
    }
  }

  wire::RtpStream& s = main.rtp;
  s.twcc_ext_id = setup.twcc_ext_id;
  s.rtx = setup.rtx;
  s.srtp = setup.srtp_send;
  s.srtp_state.reset();
  s.rtx_srtp_state.reset();
  if (s.srtp) {
    s.srtp_state = wire::SrtpSendState::for_ssrc(s.ssrc);
    if (s.rtx) s.rtx_srtp_state = wire::SrtpSendState::for_ssrc(s.rtx->rtx_ssrc);
  }
  s.srtcp_rx = setup.srtcp_receive;
  s.srtcp_replay = wire::SrtcpReplayWindow{};
  s.dd_ext_id = setup.dd_ext_id;
  if (av1) {
    av1->dd.reset();
    if (setup.dd_ext_id != 0) av1->dd = wire::new_dd_state(setup.dd_structure);
  }
  return {};
}

Status check_net_sender_streams(const VideoStream& main, const std::optional<VideoStream>& low,
                                const std::optional<VideoStream>& mid) {
  std::vector<uint32_t> ssrcs;
  for (const wire::RtpStream* s : {&main.rtp, low ? &low->rtp : nullptr, mid ? &mid->rtp : nullptr}) {
    if (!s) continue;
    ssrcs.push_back(s->ssrc);
    if (s->rtx) ssrcs.push_back(s->rtx->rtx_ssrc);
  }
  std::sort(ssrcs.begin(), ssrcs.end());
  if (auto twice = std::adjacent_find(ssrcs.begin(), ssrcs.end()); twice != ssrcs.end()) {
    return Errf("net-sender: ssrc {} is used twice", *twice);
  }
  if (main.rtp.srtp && !main.rtp.srtcp_rx) return Err("net-sender: srtp send key without a receive key");
  return {};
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
    LOG_WARN(kNetSenderLog, "[NativeCapture] control side not draining RTCP events ({} dropped)",
             state.events_dropped);
  }
}

}  // namespace vedur::capture::pipeline
