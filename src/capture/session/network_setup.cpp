#include "capture/session/network_setup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "capture/session/slots.h"
#include "capture/wire/dependency_descriptor.h"
#include "capture/wire/destination.h"
#include "capture/wire/video_packetiser.h"
#include "core/log.h"
#include "core/random.h"

namespace vedur::capture::session {

namespace {

constexpr std::string_view kNetworkSetupLog = "app_lib::capture::session::setup";

using KeyPrint = std::array<uint8_t, SHA256_DIGEST_LENGTH>;

// One-way print of a context's send keys: the same master key and salt always give the same
// print, and the print gives nothing of the keys away.
KeyPrint key_print(const wire::SrtpContext& ctx) {
  std::array<uint8_t, sizeof ctx.rtp_salt + sizeof ctx.rtp_auth.inner + sizeof ctx.rtp_auth.outer>
      material;
  auto at = std::copy(ctx.rtp_salt.begin(), ctx.rtp_salt.end(), material.begin());
  at = std::copy(ctx.rtp_auth.inner.begin(), ctx.rtp_auth.inner.end(), at);
  std::copy(ctx.rtp_auth.outer.begin(), ctx.rtp_auth.outer.end(), at);
  KeyPrint out;
  SHA256(material.data(), material.size(), out.data());
  OPENSSL_cleanse(material.data(), material.size());
  return out;
}

struct KeyUses {
  std::mutex mutex;
  std::set<std::pair<KeyPrint, uint32_t>> used;
};
KeyUses& key_uses() {
  static auto* uses = new KeyUses();
  return *uses;
}

// Wipes both key texts when configuration ends, however it ends.
struct KeyWiper {
  std::optional<std::string>& send;
  std::optional<std::string>& recv;
  ~KeyWiper() {
    wipe_secret(send);
    wipe_secret(recv);
  }
};

// What makes an address no media server's: "unspecified", "a broadcast address", "a multicast
// address", or none.
std::optional<std::string_view> unusable_address(const os::net::SocketAddr& addr) {
  const sockaddr* sa = addr.native();
  uint32_t v4 = 0;
  bool is_v4 = false;
  if (sa->sa_family == AF_INET) {
    v4 = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    is_v4 = true;
  } else {
    const auto& a6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    static constexpr uint8_t kZero[16] = {};
    if (std::memcmp(a6.s6_addr, kZero, 16) == 0) return "unspecified";
    if (a6.s6_addr[0] == 0xFF) return "a multicast address";
    static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(a6.s6_addr, kMappedPrefix, 12) == 0) {
      v4 = (uint32_t{a6.s6_addr[12]} << 24) | (uint32_t{a6.s6_addr[13]} << 16) |
           (uint32_t{a6.s6_addr[14]} << 8) | a6.s6_addr[15];
      is_v4 = true;
    }
  }
  if (is_v4) {
    if (v4 == 0) return "unspecified";
    if (v4 == 0xFFFFFFFFu) return "a broadcast address";
    if ((v4 >> 28) == 0xE) return "a multicast address";
  }
  return std::nullopt;
}

Result<os::net::SocketAddr> parse_address(std::string_view ip, uint16_t port) {
  auto addr = wire::parse_ip_port(ip, port);
  if (!addr) return Errf("Invalid dest addr: {}", addr.error());
  return addr;
}

}  // namespace

void wipe_secret(std::string& text) {
  // Growing to the capacity zeroes what lies past the text without reallocating, so what an
  // earlier, longer content left there goes too.
  text.resize(text.capacity());
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

void wipe_secret(std::optional<std::string>& text) {
  if (!text) return;
  wipe_secret(*text);
  text.reset();
}

std::optional<std::string> refuse_destination(std::string_view ip, uint16_t port) {
  if (port == 0) return std::string("port 0 is not a destination port");
  auto addr = parse_address(ip, port);
  if (!addr) return std::nullopt;
  if (auto why = unusable_address(*addr)) return fmt::format("destination {} is {}", ip, *why);
  return std::nullopt;
}

Status check_network_params(std::string_view ip, uint16_t port, uint8_t payload_type,
                            std::optional<uint8_t> rtx_pt, bool has_send_key, bool has_recv_key) {
  if (has_send_key != has_recv_key) return Err("SRTP needs both keys");
  if (payload_type > 127) return Errf("payloadType {} is above 127", payload_type);
  if (rtx_pt && *rtx_pt > 127) return Errf("rtxPt {} is above 127", *rtx_pt);
  if (auto refused = refuse_destination(ip, port)) return Err(*refused);
  return {};
}

Result<os::net::SocketAddr> parse_destination(std::string_view ip, uint16_t port) {
  if (auto refused = refuse_destination(ip, port)) return Err(*refused);
  return parse_address(ip, port);
}

Status claim_srtp_send_ssrcs(const wire::SrtpContext& ctx, std::span<const uint32_t> ssrcs) {
  const KeyPrint print = key_print(ctx);
  std::vector<uint32_t> sorted(ssrcs.begin(), ssrcs.end());
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return Err("SRTP key reused");
  auto& uses = key_uses();
  std::lock_guard lock(uses.mutex);
  for (uint32_t ssrc : ssrcs) {
    if (uses.used.count({print, ssrc})) return Err("SRTP key reused");
  }
  for (uint32_t ssrc : ssrcs) uses.used.insert({print, ssrc});
  return {};
}

Result<pipeline::VideoStream> configure_session_network(
    std::string_view ip, uint16_t port, uint32_t ssrc, uint8_t payload_type,
    wire::VideoCodec codec, bool svc, std::optional<RtxPair> rtx,
    std::optional<std::string> srtp_send_key, std::optional<std::string> srtp_recv_key,
    bool media_foundation, core::Clock& clock, std::span<const uint32_t> layer_ssrcs) {
  KeyWiper wiper{srtp_send_key, srtp_recv_key};
  share_srtp_enabled.store(false);
  std::optional<uint8_t> rtx_pt;
  if (rtx) rtx_pt = rtx->payload_type;
  if (auto ok = check_network_params(ip, port, payload_type, rtx_pt, srtp_send_key.has_value(),
                                     srtp_recv_key.has_value());
      !ok) {
    return tl::unexpected(ok.error());
  }
  auto dest = parse_address(ip, port);
  if (!dest) return tl::unexpected(dest.error());
  auto rtp = wire::connect_rtp_stream(*dest, ssrc, payload_type, clock);
  if (!rtp) {
    return Errf("UDP socket ({}): {}", codec == wire::VideoCodec::H264 ? "H.264" : "AV1",
                rtp.error());
  }
  pipeline::VideoStream main{std::move(*rtp), wire::new_video_packetiser(codec)};

  pipeline::MainStreamSetup setup;
  setup.twcc_ext_id = kTwccExtensionId;
  if (rtx) {
    setup.rtx = wire::RtxConfig{rtx->ssrc, static_cast<uint16_t>(core::random_u64() & 0xFFFF),
                                rtx->payload_type};
    LOG_INFO(kNetworkSetupLog, "[NativeCapture] RTX stream enabled (ssrc {}, pt {})", rtx->ssrc,
             rtx->payload_type);
  }

  if (srtp_send_key) {
    if (!rtx) {
      return Err("SRTP requires an RTX stream (rtxSsrc/rtxPt) \u2014 refusing cleartext fallback");
    }
    auto send = wire::srtp_context_from_key(*srtp_send_key);
    if (!send) return Errf("SRTP send key: {}", send.error());
    auto recv = wire::srtp_context_from_key(*srtp_recv_key);
    if (!recv) return Errf("SRTP recv key: {}", recv.error());
    wipe_secret(srtp_send_key);
    wipe_secret(srtp_recv_key);
    setup.srtp_send = std::move(*send);
    setup.srtcp_receive = std::move(*recv);
  }

  if (codec == wire::VideoCodec::Av1 && svc) {
    setup.dd_ext_id = kDependencyDescriptorExtensionId;
    setup.dd_structure.assign(wire::kL1T3DependencyStructure.begin(),
                              wire::kL1T3DependencyStructure.end());
    if (media_foundation) {
      LOG_WARN(kNetworkSetupLog,
               "[NativeCapture] SVC promised but the share landed on Media Foundation: "
               "single-layer DD fallback (no per-viewer layer dropping)");
    }
  }

  if (auto ok = pipeline::configure_main_stream(main, setup); !ok) {
    return tl::unexpected(ok.error());
  }
  if (setup.srtp_send) {
    std::vector<uint32_t> ssrcs{ssrc, rtx->ssrc};
    ssrcs.insert(ssrcs.end(), layer_ssrcs.begin(), layer_ssrcs.end());
    if (auto ok = claim_srtp_send_ssrcs(*setup.srtp_send, ssrcs); !ok) {
      return tl::unexpected(ok.error());
    }
    share_srtp_enabled.store(true);
    LOG_INFO(kNetworkSetupLog, "[NativeCapture] SRTP enabled (AES_CM_128_HMAC_SHA1_80)");
  }
  return main;
}

std::function<void(const std::string&)> network_failure_recorder(uint64_t generation) {
  return [generation](const std::string& text) {
    set_capture_error(generation, text);
    set_stop_reason(generation, "network thread panicked");
  };
}

}  // namespace vedur::capture::session
