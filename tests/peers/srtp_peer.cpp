#include "srtp_peer.h"

#include <srtp2/srtp.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

namespace vedur_peers {

namespace {
void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (srtp_init() != srtp_err_status_ok) throw std::runtime_error("srtp_init failed");
  });
}

// Room for the trailer libsrtp2 appends (tag, SRTCP index, MKI).
constexpr size_t kHeadroom = SRTP_MAX_TRAILER_LEN + 4;
}  // namespace

SrtpPeer::SrtpPeer(const std::vector<uint8_t>& master, Direction direction, bool encrypt_rtcp) {
  if (master.size() != 30) throw std::invalid_argument("master key and salt must be 30 bytes");
  init_once();
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  if (encrypt_rtcp) {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_null_cipher_hmac_sha1_80(&policy.rtcp);
  }
  policy.ssrc.type = direction == Direction::Inbound ? ssrc_any_inbound : ssrc_any_outbound;
  policy.key = const_cast<unsigned char*>(master.data());
  policy.window_size = 1024;
  policy.allow_repeat_tx = 0;
  policy.next = nullptr;
  srtp_t session = nullptr;
  if (srtp_create(&session, &policy) != srtp_err_status_ok) {
    throw std::runtime_error("srtp_create failed");
  }
  session_ = session;
}

SrtpPeer::~SrtpPeer() {
  if (session_) srtp_dealloc(static_cast<srtp_t>(session_));
}

namespace {

using Transform = srtp_err_status_t (*)(srtp_t, void*, int*);

// One libsrtp transform in place, with `headroom` bytes for what it adds; a failed call leaves
// the packet's size as it was.
int transform_in_place(void* session, Transform call, std::vector<uint8_t>& packet,
                       size_t headroom) {
  const size_t size = packet.size();
  int len = static_cast<int>(size);
  packet.resize(size + headroom);
  const int st = call(static_cast<srtp_t>(session), packet.data(), &len);
  packet.resize(st == srtp_err_status_ok ? static_cast<size_t>(len) : size);
  return st;
}

}  // namespace

int SrtpPeer::protect_rtp(std::vector<uint8_t>& packet) {
  return transform_in_place(session_, srtp_protect, packet, kHeadroom);
}

int SrtpPeer::unprotect_rtp(std::vector<uint8_t>& packet) {
  return transform_in_place(session_, srtp_unprotect, packet, 0);
}

int SrtpPeer::protect_rtcp(std::vector<uint8_t>& packet) {
  return transform_in_place(session_, srtp_protect_rtcp, packet, kHeadroom);
}

int SrtpPeer::unprotect_rtcp(std::vector<uint8_t>& packet) {
  return transform_in_place(session_, srtp_unprotect_rtcp, packet, 0);
}

std::string SrtpPeer::status_text(int status) {
  switch (status) {
    case srtp_err_status_ok: return "ok";
    case srtp_err_status_auth_fail: return "auth_fail";
    case srtp_err_status_replay_fail: return "replay_fail";
    case srtp_err_status_replay_old: return "replay_old";
    case srtp_err_status_bad_param: return "bad_param";
    default: return "status " + std::to_string(status);
  }
}

}  // namespace vedur_peers
