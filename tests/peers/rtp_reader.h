#pragma once
// An RTP packet reader written from RFC 3550 (fixed header, CSRCs, padding) and RFC 8285
// (one-byte and two-byte header extension elements). Independent of the product's code.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vedur_peers {

struct RtpExtensionElement {
  uint8_t id = 0;
  std::vector<uint8_t> data;
};

struct RtpPacket {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrcs;
  bool has_extension = false;
  uint16_t extension_profile = 0;  // 0xBEDE one-byte form, 0x100x two-byte form
  std::vector<RtpExtensionElement> extensions;
  size_t header_size = 0;  // fixed header, CSRCs and extension
  std::vector<uint8_t> payload;

  // The element with this id, if present.
  const RtpExtensionElement* extension(uint8_t id) const;
};

// Parses one datagram; nullopt with `error` set when it is not a well-formed RTP packet.
std::optional<RtpPacket> parse_rtp_packet(std::span<const uint8_t> datagram, std::string* error);

// What the payload receivers share: packets must come in sequence-number order without a gap,
// and the last fault is kept as the error.
class PayloadReceiver {
 public:
  const std::string& error() const { return error_; }

 protected:
  // False, with the error set, when the packet does not follow the one before it.
  bool in_sequence(const RtpPacket& packet);
  bool fail(std::string text);

 private:
  bool have_sequence_ = false;
  uint16_t next_sequence_ = 0;
  std::string error_;
};

}  // namespace vedur_peers
