#include "h264_depacketiser.h"

namespace vedur_peers {

std::vector<uint8_t> H264AccessUnit::annex_b() const {
  std::vector<uint8_t> out;
  for (const auto& nal : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

H264AccessUnit& H264Depacketiser::unit_for(uint32_t timestamp) {
  if (units_.empty() || units_.back().marker_seen || units_.back().timestamp != timestamp) {
    units_.push_back(H264AccessUnit{timestamp, {}, false});
  }
  return units_.back();
}

bool H264Depacketiser::push(const RtpPacket& packet) {
  if (!in_sequence(packet)) return false;

  const auto& p = packet.payload;
  if (p.empty()) return fail("empty payload");
  if (p[0] & 0x80) return fail("forbidden_zero_bit set");
  if (!units_.empty() && !units_.back().marker_seen && units_.back().timestamp != packet.timestamp) {
    if (in_fragment_) return fail("access unit ended inside an FU-A");
  }
  H264AccessUnit& unit = unit_for(packet.timestamp);
  const uint8_t type = p[0] & 0x1f;

  if (type >= 1 && type <= 23) {
    if (in_fragment_) return fail("single NAL unit packet inside an FU-A");
    ++single_nal_packets;
    unit.nals.emplace_back(p.begin(), p.end());
  } else if (type == 24) {  // STAP-A (section 5.7.1)
    if (in_fragment_) return fail("STAP-A inside an FU-A");
    ++stap_a_packets;
    size_t pos = 1;
    if (pos == p.size()) return fail("STAP-A without units");
    while (pos < p.size()) {
      if (pos + 2 > p.size()) return fail("STAP-A size runs past the packet");
      size_t len = (size_t{p[pos]} << 8) | p[pos + 1];
      pos += 2;
      if (len == 0 || pos + len > p.size()) return fail("STAP-A unit runs past the packet");
      unit.nals.emplace_back(p.begin() + static_cast<std::ptrdiff_t>(pos),
                             p.begin() + static_cast<std::ptrdiff_t>(pos + len));
      pos += len;
    }
  } else if (type == 28) {  // FU-A (section 5.8)
    ++fu_a_packets;
    if (p.size() < 3) return fail("FU-A without payload");
    const bool start = p[1] & 0x80;
    const bool end = p[1] & 0x40;
    if (p[1] & 0x20) return fail("FU header R bit set");
    if (start && end) return fail("FU-A with both S and E: a whole NAL unit in one fragment");
    const uint8_t nal_header = static_cast<uint8_t>((p[0] & 0xe0) | (p[1] & 0x1f));
    if (start) {
      if (in_fragment_) return fail("FU-A start inside another FU-A");
      in_fragment_ = true;
      fragment_.assign(1, nal_header);
    } else {
      if (!in_fragment_) return fail("FU-A continuation without a start");
      if ((fragment_[0] & 0x1f) != (p[1] & 0x1f)) return fail("FU-A type changed mid-unit");
    }
    fragment_.insert(fragment_.end(), p.begin() + 2, p.end());
    if (end) {
      in_fragment_ = false;
      unit.nals.push_back(std::move(fragment_));
      fragment_.clear();
    }
  } else {
    return fail("unsupported NAL unit type " + std::to_string(type));
  }

  if (packet.marker) {
    if (in_fragment_) return fail("marker bit inside an FU-A");
    unit.marker_seen = true;
  }
  return true;
}

}  // namespace vedur_peers
