#pragma once
// SRTP and SRTCP with the AES_CM_128_HMAC_SHA1_80 profile (RFC 3711): session-key derivation
// from a base64 master key and salt, protection of outgoing RTP and RTCP with rollover tracking
// and SRTCP indexes, and verification of incoming SRTCP with a replay window.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace vedur::capture::wire {

inline constexpr size_t kSrtpMasterKeyLen = 16;
inline constexpr size_t kSrtpMasterSaltLen = 14;
inline constexpr size_t kSrtpMasterLen = kSrtpMasterKeyLen + kSrtpMasterSaltLen;
inline constexpr size_t kSrtpTagLen = 10;
// E flag and index word, then the tag.
inline constexpr size_t kSrtcpTrailerLen = 4 + kSrtpTagLen;

// HMAC-SHA1 with its key absorbed: the SHA-1 states after the inner and the outer pad block.
struct HmacSha1Key {
  // Opaque SHA-1 states (a SHA_CTX each), kept here so no packet needs an allocation.
  alignas(8) std::array<uint8_t, 96> inner{};
  alignas(8) std::array<uint8_t, 96> outer{};
};

// The session keys of one master key and salt. Immutable after construction and shared
// read-only (SrtpContextPtr) among every stream that uses it, on any thread.
class SrtpContext {
 public:
  SrtpContext(std::span<const uint8_t, kSrtpMasterKeyLen> master_key,
              std::span<const uint8_t, kSrtpMasterSaltLen> master_salt);
  ~SrtpContext();
  SrtpContext(const SrtpContext&) = delete;
  SrtpContext& operator=(const SrtpContext&) = delete;

  // AES-128 in counter mode, keyed once with the SRTP (label 0) and SRTCP (label 3) keys.
  // Each thread works on a keyed copy of these (see srtp.cpp); these are never used directly.
  EVP_CIPHER_CTX* rtp_cipher = nullptr;
  EVP_CIPHER_CTX* rtcp_cipher = nullptr;
  HmacSha1Key rtp_auth;   // label 1
  HmacSha1Key rtcp_auth;  // label 4
  std::array<uint8_t, 14> rtp_salt{};   // label 2
  std::array<uint8_t, 14> rtcp_salt{};  // label 5
  // Unique for the life of the process; tells the per-thread keyed copies apart.
  uint64_t id = 0;
};

using SrtpContextPtr = std::shared_ptr<const SrtpContext>;

// Builds the context from the base64 text of the 30-byte master key and salt. Errors:
// "srtp key base64: {}" and "srtp key material must be 30 bytes, got {}".
Result<SrtpContextPtr> srtp_context_from_key(std::string_view key_base64);

// RFC 3711 section 4.3 key derivation (key derivation rate 0): fills `out` with the AES-CM
// keystream under the master key for the counter block (salt XOR label at byte 7) x 2^16.
void srtp_kdf(std::span<const uint8_t, kSrtpMasterKeyLen> master_key,
              std::span<const uint8_t, kSrtpMasterSaltLen> master_salt, uint8_t label,
              std::span<uint8_t> out);

// The sender's view of one SSRC.
struct SrtpSendState {
  bool started = false;
  uint16_t highest_seq = 0;
  uint32_t ssrc = 0;
  uint32_t roc = 0;
  // The next SRTCP index (31 bits used).
  uint32_t rtcp_index = 0;

  static SrtpSendState for_ssrc(uint32_t ssrc) {
    SrtpSendState s;
    s.ssrc = ssrc;
    return s;
  }
};

// Protects an RTP packet in place: encrypts the payload and appends the 10-byte tag. On an error
// the packet is left as it was and the state unchanged.
Status srtp_protect_rtp(SrtpSendState& state, const SrtpContext& ctx, std::vector<uint8_t>& packet);

// Protects an RTCP compound packet in place: encrypts it after the first 8 bytes, appends the
// E flag with the index and the tag, and advances the state's index.
Status srtcp_transform(SrtpSendState& state, const SrtpContext& ctx, std::vector<uint8_t>& packet);

// The SRTCP indexes already accepted from each sending SSRC (RFC 3711 section 3.3.2, a window of
// 128 indexes below the highest one). It holds a bounded number of SSRCs and never forgets one:
// a sender beyond that number is refused (and counted), since forgetting a sender would let its
// old packets pass again.
class SrtcpReplayWindow {
 public:
  static constexpr uint32_t kWindow = 128;
  static constexpr size_t kMaxSsrcs = 16;

  // True when the SSRC is known, or there is room to track it.
  bool has_room_for(uint32_t ssrc) const;
  // True when the index of this SSRC was not seen before and is not too old.
  bool acceptable(uint32_t ssrc, uint32_t index) const;
  // Records an accepted index (of an SSRC that has room).
  void accept(uint32_t ssrc, uint32_t index);
  // Counts a datagram refused because its sender could not be tracked.
  void note_refused_sender() { ++refused_senders_; }
  uint64_t refused_senders() const { return refused_senders_; }

 private:
  struct Entry {
    uint32_t ssrc = 0;
    uint32_t highest = 0;
    std::bitset<kWindow> seen;  // bit d: highest - d was accepted
  };
  const Entry* find(uint32_t ssrc) const;
  std::vector<Entry> entries_;
  uint64_t refused_senders_ = 0;
};

// Verifies and decrypts one received SRTCP datagram in place and answers the length of the
// plain compound RTCP it holds. Errors: "srtcp packet too short", "srtcp auth tag mismatch",
// "srtcp ssrc {} refused: {} senders already tracked", "srtcp index {} of ssrc {} replayed or
// too old".
Result<size_t> srtcp_unprotect(const SrtpContext& ctx, SrtcpReplayWindow& replay,
                               std::span<uint8_t> datagram);

}  // namespace vedur::capture::wire
