#pragma once
// AV1 over RTP (the AV1 RTP payload format): OBUs without size fields in aggregation packets,
// fragmented across packets where they do not fit, with the dependency descriptor on the main
// stream.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "capture/wire/dependency_descriptor.h"
#include "capture/wire/rtp.h"
#include "core/clock.h"

namespace vedur::capture::wire {

inline constexpr uint8_t kObuSequenceHeader = 1;
inline constexpr uint8_t kObuTemporalDelimiter = 2;
inline constexpr uint8_t kObuFrameHeader = 3;
inline constexpr uint8_t kObuFrame = 6;
inline constexpr uint8_t kObuPadding = 15;

// Element bytes (OBU headers, payloads and length fields) a temporal unit is spread over per
// packet before the budget's slack.
inline constexpr size_t kAv1PacketTarget = 1155;

// One OBU of a temporal unit, as it goes on the wire: its header without the size field, then
// its payload.
struct Obu {
  uint8_t header = 0;  // obu_has_size_field cleared
  uint8_t extension = 0;
  bool has_extension = false;
  uint8_t type = 0;
  std::span<const uint8_t> payload;

  size_t header_size() const { return has_extension ? 2 : 1; }
  // The element: header bytes plus payload.
  size_t size() const { return header_size() + payload.size(); }
};

// Reads OBUs from the start of `data` until it ends, into `out` (cleared first). Never fails: a
// header that runs past the end stops the walk, and so does a size field longer than 8 bytes or
// naming more than 2^32 - 1 bytes; a payload or size field that runs past the end is cut at the
// end.
void parse_obus(std::span<const uint8_t> data, std::vector<Obu>& out);

// Length of the LEB128 form of `value`.
size_t leb128_size(size_t value);

// One piece of an OBU element in a packet: `length` bytes from `offset` of element `obu`.
struct Av1Element {
  uint32_t obu = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
};

// The one to three elements of one packet.
struct Av1PacketPlan {
  std::array<Av1Element, 3> elements{};
  uint8_t count = 0;
};

// Spreads the OBUs over packets: an even share of the unit per packet plus 4 bytes of slack, at
// most two whole OBUs before a third (unless the third is the unit's last), and OBUs that do
// not fit cut across packets. `out` is cleared first; no OBUs give no packets.
void plan_av1_packets(std::span<const Obu> obus, std::vector<Av1PacketPlan>& out);

// Appends one packet's payload to `out`: the aggregation header (Z, Y, W and, on the first
// packet of a unit holding a sequence header, N), then the elements, each but the last after
// its LEB128 length.
void append_av1_payload(std::span<const Obu> obus, const Av1PacketPlan& plan, bool new_sequence,
                        std::vector<uint8_t>& out);

// Capture-age statistics between two "[DDTrace]" summaries.
struct DdTraceWindow {
  std::optional<core::Instant> start;
  uint32_t frames = 0;
  uint64_t bytes = 0;
  uint32_t min_age_ms = 0;
  uint32_t max_age_ms = 0;
};

// The state of one AV1 stream's packetiser. Every buffer is reused from frame to frame.
struct Av1Packetiser {
  std::vector<uint8_t> packet;
  std::vector<Obu> obus;
  std::vector<Av1PacketPlan> plans;
  std::vector<uint8_t> dd_bytes;
  // The last sequence header OBU as sent: header bytes without the size field, then payload.
  std::vector<uint8_t> seq_header_cache;
  std::optional<DdState> dd;
  DdTraceWindow trace;
  // dd_trace_enabled() when the packetiser was made.
  bool trace_every_unit = false;
};

Av1Packetiser new_av1_packetiser();

// What one temporal unit goes out as: the OBUs to send are in `p.obus` (temporal delimiters and
// padding dropped; sequence headers kept only on keyframes, the cached one put first on a
// keyframe that lacks its own). Views may point into `unit` and into `p.seq_header_cache`.
struct Av1UnitPlan {
  bool keyframe = false;
  bool has_sequence_header = false;
};
Av1UnitPlan prepare_av1_unit(Av1Packetiser& p, std::span<const uint8_t> unit);

// The descriptor's frame class for the trace: "key", "steady", or "none" without a descriptor.
std::string_view dd_frame_class(const std::optional<DdState>& dd);

// Logs the "[DDTrace]" line of a unit (every unit when tracing, keyframes always) and, when not
// tracing, adds it to the 5-second summary window.
void trace_av1_unit(Av1Packetiser& p, bool keyframe, uint8_t temporal_id, size_t unit_bytes,
                    core::Instant captured_at, core::Instant now);

// Sends one temporal unit on the stream: its OBUs as planned, the marker on the last packet,
// the descriptor (when the packetiser has one) on every packet, then the trace. A unit with no
// OBU to send sends nothing and leaves the descriptor and the trace untouched; the answer says
// whether anything was sent.
bool send_av1_temporal_unit(RtpStream& stream, Av1Packetiser& p, std::span<const uint8_t> unit,
                            uint8_t temporal_id, uint32_t timestamp, core::Instant captured_at);

}  // namespace vedur::capture::wire
