#pragma once
// An SRTP/SRTCP endpoint built on libsrtp2 with the AES_CM_128_HMAC_SHA1_80 profile: it
// unprotects what the program sends and protects what a media server would send back.

#include <cstdint>
#include <string>
#include <vector>

namespace vedur_peers {

class SrtpPeer {
 public:
  enum class Direction { Inbound, Outbound };

  // `master` holds the 30 bytes of master key and salt. Inbound sessions accept any SSRC;
  // outbound sessions protect for any SSRC.
  // With `encrypt_rtcp` false, SRTCP is authenticated only (E flag clear).
  SrtpPeer(const std::vector<uint8_t>& master, Direction direction, bool encrypt_rtcp = true);
  ~SrtpPeer();
  SrtpPeer(const SrtpPeer&) = delete;
  SrtpPeer& operator=(const SrtpPeer&) = delete;

  // Each answers libsrtp2's status (0 = ok) and rewrites the packet in place.
  int protect_rtp(std::vector<uint8_t>& packet);
  int unprotect_rtp(std::vector<uint8_t>& packet);
  int protect_rtcp(std::vector<uint8_t>& packet);
  int unprotect_rtcp(std::vector<uint8_t>& packet);

  // The text of a libsrtp2 status.
  static std::string status_text(int status);

 private:
  void* session_ = nullptr;
};

}  // namespace vedur_peers
