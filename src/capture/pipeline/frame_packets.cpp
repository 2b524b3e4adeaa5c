// Sending one encoded frame on the stream of its layer: the late-frame drop, the RTP timestamp,
// the codec's packetiser, the sender report and the statistics window.

#include <algorithm>
#include <atomic>
#include <type_traits>

#include "capture/pipeline/net_sender.h"
#include "capture/wire/counters.h"
#include "core/duration_text.h"
#include "core/log.h"

namespace vedur::capture::pipeline {

namespace {

std::atomic<uint64_t> g_late_frames{0};

}  // namespace

uint64_t late_frame_count() { return g_late_frames.load(); }

namespace {

StreamSlot* slot_of_layer(NetSender& state, uint8_t layer) {
  for (auto& s : state.streams) {
    if (s.layer == layer) return &s;
  }
  return nullptr;
}

// A frame of `slot` was dropped unsent. When later frames reference it, the receiver must not
// decode them: a frame that the stream's later frames may build on (any H.264 frame, a base
// layer AV1 frame) holds the stream until a keyframe and asks for one; an AV1 upper-layer frame
// holds only the layers above it.
void hold_after_drop(NetSender& state, StreamSlot& slot, const wire::EncodedPacket& packet) {
  const bool h264 = std::holds_alternative<wire::H264Packetiser>(slot.packetiser);
  const bool was_waiting = slot.hold.awaiting_keyframe;
  if (!slot.hold.note_dropped(packet, h264)) return;
  if (!was_waiting) {
    LOG_INFO(kNetSenderLog, "[NativeCapture] ssrc {} lost a reference frame — holding its frames until a keyframe",
             slot.stream.ssrc);
  }
  auto& pending = state.pending_repairs;
  if (std::find(pending.begin(), pending.end(), slot.stream.ssrc) == pending.end()) {
    pending.push_back(slot.stream.ssrc);
  }
}

// Whether the stream holds `packet` back after a dropped frame (counted with the late frames, as
// it is not sent for one of them, and as held back); a frame that goes out ends the holds it
// resolves.
bool held_back(StreamSlot& slot, const wire::EncodedPacket& packet, wire::ShareFrameCounts* frame_counts) {
  if (slot.hold.holds(packet)) {
    wire::count_frame_not_sent(frame_counts, wire::FrameNotSent::HeldBySender);
    return true;
  }
  slot.hold.note_sent(packet);
  return false;
}

}  // namespace

void send_frame_packets(NetSender& state, OutgoingFrame frame) {
  const Instant now = state.clock->now();
  StreamSlot* slot = slot_of_layer(state, frame.layer);
  wire::ShareFrameCounts* frame_counts = state.frame_counts.get();
  if (now > frame.deadline) {
    wire::count_frame_not_sent(frame_counts, wire::FrameNotSent::Late);
    const uint64_t n = g_late_frames.fetch_add(1) + 1;
    if (n == 1 || n % 30 == 0) {
      LOG_WARN(kNetSenderLog, "[NativeCapture] frame past send deadline by {} — dropped (#{})",
               core::debug_duration(now - frame.deadline), n);
    }
    if (slot) hold_after_drop(state, *slot, frame.packet);
    return;
  }

  if (!slot) return;
  if (held_back(*slot, frame.packet, frame_counts)) return;
  slot->carried_frame = true;

  wire::RtpStream& stream = slot->stream;
  if (!slot->first_seq) slot->first_seq = (stream.seq_cycles << 16) | stream.seq;
  const wire::EncodedPacket& packet = frame.packet;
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
  // A unit with nothing to carry (no NAL unit, no OBU) counts as sent too: nothing of it stays
  // behind.
  if (frame_counts) frame_counts->sent.fetch_add(1);
  if (sent) wire::send_sender_report(stream);

  state.window_frames += 1;
  state.window_bytes += packet.data.size();
  state.last_frame_at = state.clock->now();
}

}  // namespace vedur::capture::pipeline
