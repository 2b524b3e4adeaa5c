#include "rtp_reader.h"

namespace vedur_peers {

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool fail(std::string* error, const char* text) {
  if (error) *error = text;
  return false;
}

// RFC 8285 section 4.2 (one-byte) and 4.3 (two-byte); padding bytes (id 0) may sit anywhere.
bool parse_elements(RtpPacket& pkt, std::span<const uint8_t> ext, std::string* error) {
  const bool one_byte = pkt.extension_profile == 0xBEDE;
  const bool two_byte = (pkt.extension_profile & 0xFFF0) == 0x1000;
  if (!one_byte && !two_byte) return true;  // another profile: opaque
  size_t i = 0;
  while (i < ext.size()) {
    if (ext[i] == 0) {
      ++i;
      continue;
    }
    RtpExtensionElement e;
    size_t len;
    if (one_byte) {
      e.id = ext[i] >> 4;
      len = (ext[i] & 0x0f) + 1u;
      if (e.id == 15) break;  // reserved: stop processing
      ++i;
    } else {
      if (i + 2 > ext.size()) return fail(error, "two-byte element header runs past the extension");
      e.id = ext[i];
      len = ext[i + 1];
      i += 2;
    }
    if (i + len > ext.size()) return fail(error, "extension element runs past the extension");
    e.data.assign(ext.begin() + static_cast<std::ptrdiff_t>(i),
                  ext.begin() + static_cast<std::ptrdiff_t>(i + len));
    for (const auto& seen : pkt.extensions) {
      if (seen.id == e.id) return fail(error, "extension element id repeated");
    }
    pkt.extensions.push_back(std::move(e));
    i += len;
  }
  return true;
}

std::optional<RtpPacket> reject(std::string* error, const char* text) {
  fail(error, text);
  return std::nullopt;
}

}  // namespace

const RtpExtensionElement* RtpPacket::extension(uint8_t id) const {
  for (const auto& e : extensions) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

std::optional<RtpPacket> parse_rtp_packet(std::span<const uint8_t> d, std::string* error) {
  if (d.size() < 12) return reject(error, "shorter than the fixed header");
  if ((d[0] >> 6) != 2) return reject(error, "version is not 2");
  RtpPacket pkt;
  const bool padding = d[0] & 0x20;
  pkt.has_extension = d[0] & 0x10;
  const size_t cc = d[0] & 0x0f;
  pkt.marker = d[1] & 0x80;
  pkt.payload_type = d[1] & 0x7f;
  pkt.sequence = be16(&d[2]);
  pkt.timestamp = be32(&d[4]);
  pkt.ssrc = be32(&d[8]);
  size_t pos = 12;
  if (d.size() < pos + 4 * cc) return reject(error, "CSRC list runs past the packet");
  for (size_t i = 0; i < cc; ++i, pos += 4) pkt.csrcs.push_back(be32(&d[pos]));
  if (pkt.has_extension) {
    if (d.size() < pos + 4) return reject(error, "extension header runs past the packet");
    pkt.extension_profile = be16(&d[pos]);
    size_t words = be16(&d[pos + 2]);
    pos += 4;
    if (d.size() < pos + 4 * words) return reject(error, "extension runs past the packet");
    if (!parse_elements(pkt, d.subspan(pos, 4 * words), error)) return std::nullopt;
    pos += 4 * words;
  }
  pkt.header_size = pos;
  size_t end = d.size();
  if (padding) {
    size_t pad = d.back();
    if (pad == 0 || pad > end - pos) return reject(error, "bad padding count");
    end -= pad;
  }
  pkt.payload.assign(d.begin() + static_cast<std::ptrdiff_t>(pos),
                     d.begin() + static_cast<std::ptrdiff_t>(end));
  return pkt;
}

bool PayloadReceiver::fail(std::string text) {
  error_ = std::move(text);
  return false;
}

bool PayloadReceiver::in_sequence(const RtpPacket& packet) {
  if (have_sequence_ && packet.sequence != next_sequence_) {
    return fail("sequence gap: expected " + std::to_string(next_sequence_) + ", got " +
                std::to_string(packet.sequence));
  }
  have_sequence_ = true;
  next_sequence_ = static_cast<uint16_t>(packet.sequence + 1);
  return true;
}

}  // namespace vedur_peers
