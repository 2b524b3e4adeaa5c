// Sending one encoded frame on the stream of its layer: the late-frame drop, the RTP timestamp,
// the codec's packetiser, the sender report and the statistics window.

#include <atomic>
#include <type_traits>

#include "capture/pipeline/net_sender.h"
#include "capture/session/counters.h"
#include "core/duration_text.h"
#include "core/log.h"

namespace vedur::capture::pipeline {

namespace {

constexpr std::string_view kTarget = "app_lib::capture::pipeline::net_sender";

std::atomic<uint64_t> g_late_frames{0};

}  // namespace

uint64_t late_frame_count() { return g_late_frames.load(); }

void send_frame_packets(NetSender& state, OutgoingFrame frame) {
  const Instant now = state.clock->now();
  if (now > frame.deadline) {
    session::capture_counters().net_dropped_stale.fetch_add(1);
    const uint64_t n = g_late_frames.fetch_add(1) + 1;
    if (n == 1 || n % 30 == 0) {
      LOG_WARN(kTarget, "[NativeCapture] frame past send deadline by {} — dropped (#{})",
               core::debug_duration(now - frame.deadline), n);
    }
    return;
  }

  StreamSlot* slot = nullptr;
  for (auto& s : state.streams) {
    if (s.layer == frame.layer) {
      slot = &s;
      break;
    }
  }
  if (!slot) return;
  slot->carried_frame = true;

  wire::RtpStream& stream = slot->stream;
  const encode::EncodedPacket& packet = frame.packet;
  stream.frame_ts = packet.timestamp;
  stream.priority = packet.temporal_id;
  stream.frame_wait = {};
  const uint32_t timestamp = wire::rtp_timestamp_at(stream, frame.captured_at);

  const bool sent = std::visit(
      [&](auto& p) {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, wire::H264Packetiser>) {
          return wire::send_h264_access_unit(stream, p, packet.data, timestamp);
        } else {
          return wire::send_av1_temporal_unit(stream, p, packet.data, packet.temporal_id,
                                              timestamp, frame.captured_at);
        }
      },
      slot->packetiser);
  if (sent) wire::send_sender_report(stream);

  state.window_frames += 1;
  state.window_bytes += packet.data.size();
  state.last_frame_at = state.clock->now();
}

}  // namespace vedur::capture::pipeline
