#pragma once
// The share's network: its main RTP stream built from the start arguments (destination,
// connected socket and packetiser, transport-wide sequence numbers, RTX, SRTP send protection
// and SRTCP verification, and the AV1 dependency descriptor), and the failure handling of its
// network thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "capture/pipeline/net_sender.h"
#include "capture/wire/srtp.h"
#include "capture/wire/video_codec.h"
#include "core/clock.h"
#include "core/result.h"
#include "os/net/udp.h"

namespace vedur::capture::session {

inline constexpr uint8_t kTwccExtensionId = 3;
inline constexpr uint8_t kDependencyDescriptorExtensionId = 4;

struct RtxPair {
  uint32_t ssrc = 0;
  uint8_t payload_type = 0;
};

// The destination `ip` (IPv4, or IPv6 with or without brackets) and `port` as a socket address:
// "Invalid dest addr: {}" when it does not parse, and the refusals of refuse_destination.
Result<os::net::SocketAddr> parse_destination(std::string_view ip, uint16_t port);
// Why "{ip}:{port}" can be no media server: "port 0 is not a destination port", or for an
// address that parses, "destination {ip} is unspecified" / "... is a broadcast address" /
// "... is a multicast address" (IPv4, IPv6 and IPv4-mapped IPv6). None otherwise, and for
// an address that does not parse.
std::optional<std::string> refuse_destination(std::string_view ip, uint16_t port);

// The network arguments a share could never run with, in this order: exactly one SRTP key
// ("SRTP needs both keys"), a payload type above 127 ("payloadType {} is above 127", "rtxPt {}
// is above 127"), and refuse_destination's refusals. An address that does not parse passes.
Status check_network_params(std::string_view ip, uint16_t port, uint8_t payload_type,
                            std::optional<uint8_t> rtx_pt, bool has_send_key, bool has_recv_key);

// Records that `ctx` protects packets of each of `ssrcs`. Refuses with "SRTP key reused" (and
// records nothing) when the same key already protected one of them in this process, or when
// one SSRC comes twice in `ssrcs`: a second send state under the same key and SSRC would
// repeat keystream.
Status claim_srtp_send_ssrcs(const wire::SrtpContext& ctx, std::span<const uint32_t> ssrcs);

// Builds the share's main stream. The key texts are wiped before it returns, whatever the
// outcome. Errors: "payloadType {} is above 127", "Invalid dest addr: {}" (and the destination
// refusals), "UDP socket (H.264): {}" / "UDP socket (AV1): {}", "SRTP needs both keys",
// "SRTP requires an RTX stream (rtxSsrc/rtxPt) — refusing cleartext fallback", "SRTP send key:
// {}", "SRTP recv key: {}", "SRTP key reused". Clears the statistics' SRTP flag first and
// raises it once SRTP is installed. `media_foundation`: the share's encoder runs on Media
// Foundation (an SVC promise then falls back to a single layer, with a warning).
// `layer_ssrcs`: the SSRCs of the simulcast streams (and their RTX) that will be derived from
// this stream and send under its key; they are claimed with the main and RTX SSRCs, all or
// none.
Result<pipeline::VideoStream> configure_session_network(
    std::string_view ip, uint16_t port, uint32_t ssrc, uint8_t payload_type,
    wire::VideoCodec codec, bool svc, std::optional<RtxPair> rtx,
    std::optional<std::string> srtp_send_key, std::optional<std::string> srtp_recv_key,
    bool media_foundation, core::Clock& clock = core::system_clock(),
    std::span<const uint32_t> layer_ssrcs = {});

// What the share's network thread does when it fails unexpectedly: the message goes to the
// capture error slot ("Network thread panicked: {}" as start_net_sender formats it), "network
// thread panicked" to the stop-reason slot, both only while `generation` is the newest share.
// Give it to start_net_sender, whose thread raises the share's stop flag after calling it.
std::function<void(const std::string&)> network_failure_recorder(uint64_t generation);

// Wipes a secret text (a key) in place, its whole buffer, and empties it.
void wipe_secret(std::string& text);
void wipe_secret(std::optional<std::string>& text);

}  // namespace vedur::capture::session
