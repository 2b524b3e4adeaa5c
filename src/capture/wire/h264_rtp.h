#pragma once
// H.264 over RTP (RFC 6184, packetization mode 1): single NAL unit packets and FU-A fragments,
// no aggregation packets. Access units arrive in Annex B form or with 4-byte length prefixes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "capture/wire/rtp.h"

namespace vedur::capture::wire {

// Initial capacity of a packetiser's reusable packet buffer.
inline constexpr size_t kVideoPacketCapacity = 1174;
// A NAL unit up to this length travels in one packet; longer ones are cut into FU-A fragments.
inline constexpr size_t kH264MaxSingleNal = 1160;
// The longest piece of a NAL unit one FU-A packet carries (2 bytes of FU indicator and header
// come on top).
inline constexpr size_t kFuaMaxPiece = 1158;

using NalList = std::vector<std::span<const uint8_t>>;

// The NAL unit type: the low 5 bits of the first byte (0 for an empty unit).
uint8_t h264_nal_type(std::span<const uint8_t> nal);

// Splits an access unit into its NAL units, in order, as views into `au`. Never fails: a frame
// that is neither Annex B nor holds a valid length prefix is one NAL unit.
void split_h264_access_unit(std::span<const uint8_t> au, NalList& out);

// How one NAL unit is carried: `count` packets; with more than one, FU-A pieces of `chunk`
// bytes (the last possibly shorter) of the unit without its first byte.
struct H264Fragments {
  size_t count = 0;
  size_t chunk = 0;
};
H264Fragments h264_fragments(size_t nal_length);

// Appends the RTP payload of packet `index` of `frag` (a single NAL unit packet, or one FU-A
// fragment with its indicator and header) to `out`.
void append_h264_payload(std::span<const uint8_t> nal, H264Fragments frag, size_t index,
                         std::vector<uint8_t>& out);

// The state of one H.264 stream's packetiser. Every buffer is reused from frame to frame.
struct H264Packetiser {
  std::vector<uint8_t> packet;
  // SPS and PPS units of the last access unit that carried an SPS, in frame order.
  std::vector<std::vector<uint8_t>> param_sets;
  // Scratch: the NAL units of the frame being split, then the units to send.
  NalList split;
  NalList to_send;
};

H264Packetiser new_h264_packetiser();

// The units one access unit goes out as, in order, into `p.to_send`: the cached SPS and PPS
// first when the unit holds an IDR slice but no SPS, then the unit's own NAL units. Refreshes the
// cached parameter sets from a unit that carries an SPS. Views may point into `au` and into
// `p.param_sets`; they stay valid until the next call.
void plan_h264_access_unit(H264Packetiser& p, std::span<const uint8_t> au);

// Sends one NAL unit (without start code or length prefix) on the stream: one packet up to
// 1,160 bytes, FU-A fragments beyond. The marker goes on its last packet when `marker_if_last`.
void send_h264_nal(RtpStream& stream, H264Packetiser& p, std::span<const uint8_t> nal,
                   uint32_t timestamp, bool marker_if_last);

// Sends one access unit as planned by plan_h264_access_unit, the marker on its last packet.
// Answers whether it had any NAL unit to send.
bool send_h264_access_unit(RtpStream& stream, H264Packetiser& p, std::span<const uint8_t> au,
                           uint32_t timestamp);

}  // namespace vedur::capture::wire
