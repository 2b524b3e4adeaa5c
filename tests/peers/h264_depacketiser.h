#pragma once
// An H.264 RTP receiver written from RFC 6184: single NAL unit packets, STAP-A aggregation and
// FU-A fragmentation (packetization modes 0 and 1). Rebuilds access units from the packets of
// one RTP timestamp, ending at the marker bit. Strict: anything RFC 6184 forbids is an error.

#include <cstdint>
#include <string>
#include <vector>

#include "rtp_reader.h"

namespace vedur_peers {

struct H264AccessUnit {
  uint32_t timestamp = 0;
  std::vector<std::vector<uint8_t>> nals;
  bool marker_seen = false;

  // The unit as an Annex B byte stream (4-byte start codes).
  std::vector<uint8_t> annex_b() const;
};

class H264Depacketiser : public PayloadReceiver {
 public:
  // Feeds the next packet of the stream. False (and `error()`) on a malformed packet or a gap
  // in the sequence numbers.
  bool push(const RtpPacket& packet);

  // The access units received so far; the one still open (no marker yet) is included last.
  const std::vector<H264AccessUnit>& units() const { return units_; }

  // Packets seen per kind.
  size_t single_nal_packets = 0;
  size_t stap_a_packets = 0;
  size_t fu_a_packets = 0;

 private:
  H264AccessUnit& unit_for(uint32_t timestamp);

  std::vector<H264AccessUnit> units_;
  std::vector<uint8_t> fragment_;
  bool in_fragment_ = false;
};

}  // namespace vedur_peers
