#include "av1_depacketiser.h"

namespace vedur_peers {

namespace {

// Reads a LEB128 value (at most 8 bytes); false when it runs past `end`.
bool read_leb128(const std::vector<uint8_t>& d, size_t& pos, size_t end, uint64_t& value) {
  value = 0;
  for (int i = 0; i < 8; ++i) {
    if (pos >= end) return false;
    uint8_t b = d[pos++];
    value |= uint64_t{b & 0x7fu} << (7 * i);
    if (!(b & 0x80)) return true;
  }
  return false;
}

void write_leb128(uint64_t v, std::vector<uint8_t>& out) {
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    out.push_back(v ? (b | 0x80) : b);
  } while (v);
}

}  // namespace

std::vector<uint8_t> Av1ReceivedUnit::low_overhead(std::string* error) const {
  std::vector<uint8_t> out = {0x12, 0x00};  // temporal delimiter with obu_size 0
  for (const auto& obu : obus) {
    if (obu.empty()) {
      if (error) *error = "empty OBU";
      return {};
    }
    const bool ext = obu[0] & 0x04;
    const size_t header = ext ? 2 : 1;
    if (obu.size() < header) {
      if (error) *error = "OBU shorter than its header";
      return {};
    }
    if (obu[0] & 0x80) {
      if (error) *error = "obu_forbidden_bit set";
      return {};
    }
    if (obu[0] & 0x02) {
      // Already self-delimiting: its size field must cover exactly the rest of the element.
      size_t pos = header;
      uint64_t size;
      if (!read_leb128(obu, pos, obu.size(), size) || size != obu.size() - pos) {
        if (error) *error = "OBU size field disagrees with its element";
        return {};
      }
      out.insert(out.end(), obu.begin(), obu.end());
      continue;
    }
    out.push_back(obu[0] | 0x02);
    if (ext) out.push_back(obu[1]);
    write_leb128(obu.size() - header, out);
    out.insert(out.end(), obu.begin() + static_cast<std::ptrdiff_t>(header), obu.end());
  }
  return out;
}

bool Av1Depacketiser::push(const RtpPacket& packet) {
  if (!in_sequence(packet)) return false;

  const auto& p = packet.payload;
  if (p.empty()) return fail("empty payload");
  const uint8_t agg = p[0];
  aggregation_headers.push_back(agg);
  const bool z = agg & 0x80;
  const bool y = agg & 0x40;
  const unsigned w = (agg >> 4) & 0x3;
  const bool n = agg & 0x08;

  const bool new_unit =
      units_.empty() || units_.back().marker_seen || units_.back().timestamp != packet.timestamp;
  if (new_unit) {
    if (in_fragment_) return fail("temporal unit ended inside an OBU fragment");
    if (!units_.empty() && !units_.back().marker_seen) return fail("temporal unit without marker");
    units_.push_back(Av1ReceivedUnit{packet.timestamp, {}, false, n});
  } else if (n) {
    return fail("N set on a packet that does not start a temporal unit");
  }
  if (n && z) return fail("N set on a packet that continues a fragment");
  if (z != in_fragment_) {
    return fail(z ? "Z set but no fragment is open" : "Z clear but a fragment is open");
  }
  Av1ReceivedUnit& unit = units_.back();

  // Split the payload into elements.
  size_t pos = 1;
  unsigned index = 0;
  std::vector<std::pair<size_t, size_t>> elements;
  while (pos < p.size()) {
    ++index;
    size_t len;
    if (w != 0 && index == w) {
      len = p.size() - pos;
    } else {
      uint64_t v;
      if (!read_leb128(p, pos, p.size(), v)) return fail("element length runs past the packet");
      if (v > p.size() - pos) return fail("element runs past the packet");
      len = static_cast<size_t>(v);
    }
    if (len == 0) return fail("empty OBU element");
    elements.emplace_back(pos, len);
    pos += len;
    if (w != 0 && index == w) break;
  }
  if (elements.empty()) return fail("packet without OBU elements");
  if (w != 0 && elements.size() != w) return fail("W disagrees with the number of elements");
  if (pos != p.size()) return fail("bytes after the last element");

  for (size_t i = 0; i < elements.size(); ++i) {
    auto [at, len] = elements[i];
    const bool continues = i == 0 && z;
    const bool to_be_continued = i + 1 == elements.size() && y;
    if (!continues) fragment_.clear();
    fragment_.insert(fragment_.end(), p.begin() + static_cast<std::ptrdiff_t>(at),
                     p.begin() + static_cast<std::ptrdiff_t>(at + len));
    if (to_be_continued) {
      in_fragment_ = true;
    } else {
      in_fragment_ = false;
      uint8_t type = av1_obu_type(fragment_);
      if (type == 8) return fail("tile list OBU sent over RTP");
      unit.obus.push_back(std::move(fragment_));
      fragment_.clear();
    }
  }

  if (packet.marker) {
    if (in_fragment_) return fail("marker bit inside an OBU fragment");
    unit.marker_seen = true;
  }
  return true;
}

}  // namespace vedur_peers
