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

int SrtpPeer::protect_rtp(std::vector<uint8_t>& packet) {
  int len = static_cast<int>(packet.size());
  packet.resize(packet.size() + kHeadroom);
  int st = srtp_protect(static_cast<srtp_t>(session_), packet.data(), &len);
  packet.resize(st == srtp_err_status_ok ? static_cast<size_t>(len) : packet.size() - kHeadroom);
  return st;
}

int SrtpPeer::unprotect_rtp(std::vector<uint8_t>& packet) {
  int len = static_cast<int>(packet.size());
  int st = srtp_unprotect(static_cast<srtp_t>(session_), packet.data(), &len);
  if (st == srtp_err_status_ok) packet.resize(static_cast<size_t>(len));
  return st;
}

int SrtpPeer::protect_rtcp(std::vector<uint8_t>& packet) {
  int len = static_cast<int>(packet.size());
  packet.resize(packet.size() + kHeadroom);
  int st = srtp_protect_rtcp(static_cast<srtp_t>(session_), packet.data(), &len);
  packet.resize(st == srtp_err_status_ok ? static_cast<size_t>(len) : packet.size() - kHeadroom);
  return st;
}

int SrtpPeer::unprotect_rtcp(std::vector<uint8_t>& packet) {
  int len = static_cast<int>(packet.size());
  int st = srtp_unprotect_rtcp(static_cast<srtp_t>(session_), packet.data(), &len);
  if (st == srtp_err_status_ok) packet.resize(static_cast<size_t>(len));
  return st;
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
