#pragma once
// An AV1 RTP receiver written from the AV1 RTP payload specification: the aggregation header
// (Z, Y, W, N), OBU elements with and without LEB128 lengths, OBU fragments joined across
// packets, temporal units delimited by the RTP timestamp and the marker bit. Strict: anything
// the payload format forbids is an error.

#include <cstdint>
#include <string>
#include <vector>

#include "rtp_reader.h"

namespace vedur_peers {

struct Av1ReceivedUnit {
  uint32_t timestamp = 0;
  // Whole OBUs as carried: header (and extension) then payload.
  std::vector<std::vector<uint8_t>> obus;
  bool marker_seen = false;
  // N was set on the unit's first packet.
  bool new_sequence = false;

  // The unit in the low-overhead bitstream format a decoder reads: a temporal delimiter, then
  // every OBU with its size field. Empty with `error` set when an OBU is malformed.
  std::vector<uint8_t> low_overhead(std::string* error) const;
};

class Av1Depacketiser : public PayloadReceiver {
 public:
  // Feeds the next packet of the stream. False (and `error()`) on a malformed packet or a gap.
  bool push(const RtpPacket& packet);

  const std::vector<Av1ReceivedUnit>& units() const { return units_; }

  // Aggregation headers seen, in packet order.
  std::vector<uint8_t> aggregation_headers;

 private:
  std::vector<Av1ReceivedUnit> units_;
  std::vector<uint8_t> fragment_;
  bool in_fragment_ = false;
};

// The OBU type of an OBU (its header's bits 6..3).
inline uint8_t av1_obu_type(const std::vector<uint8_t>& obu) {
  return obu.empty() ? 0 : static_cast<uint8_t>((obu[0] >> 3) & 0x0f);
}

}  // namespace vedur_peers
