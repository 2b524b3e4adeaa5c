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

// The destination "{ip}:{port}" as a socket address: "Invalid dest addr: {}" when it does not
// parse; port 0 and unspecified, broadcast or multicast addresses are refused (texts as
// check_start_params gives them).
Result<os::net::SocketAddr> parse_destination(std::string_view ip, uint16_t port);
// The refusal of an address that parsed but cannot be a media server, or none.
std::optional<std::string> refuse_destination(const os::net::SocketAddr& addr);

// Records that `ctx` protects packets of each of `ssrcs`. Refuses with "SRTP key reused" (and
// records nothing) when the same key already protected one of them in this process: a second
// send state under the same key and SSRC would repeat keystream.
Status claim_srtp_send_ssrcs(const wire::SrtpContext& ctx, std::span<const uint32_t> ssrcs);

// Builds the share's main stream. The key texts are wiped before it returns, whatever the
// outcome. Errors: "payloadType {} is above 127", "Invalid dest addr: {}" (and the destination
// refusals), "UDP socket (H.264): {}" / "UDP socket (AV1): {}", "SRTP needs both keys",
// "SRTP requires an RTX stream (rtxSsrc/rtxPt) — refusing cleartext fallback", "SRTP send key:
// {}", "SRTP recv key: {}", "SRTP key reused". Clears the statistics' SRTP flag first and
// raises it once SRTP is installed. `media_foundation`: the share's encoder runs on Media
// Foundation (an SVC promise then falls back to a single layer, with a warning).
Result<pipeline::VideoStream> configure_session_network(
    std::string_view ip, uint16_t port, uint32_t ssrc, uint8_t payload_type,
    wire::VideoCodec codec, bool svc, std::optional<RtxPair> rtx,
    std::optional<std::string> srtp_send_key, std::optional<std::string> srtp_recv_key,
    bool media_foundation, core::Clock& clock = core::system_clock());

// What the share's network thread does when it fails unexpectedly: the message goes to the
// capture error slot ("Network thread panicked: {}" as start_net_sender formats it), "network
// thread panicked" to the stop-reason slot, both only while `generation` is the newest share.
// Give it to start_net_sender, whose thread raises the share's stop flag after calling it.
std::function<void(const std::string&)> network_failure_recorder(uint64_t generation);

// The body of the share's "net-sender" thread: run_net_sender, and on an unexpected failure
// the error text, the stop reason (as network_failure_recorder) and a raised stop flag.
void run_network_thread(pipeline::NetSender state, pipeline::FrameReceiver frames,
                        pipeline::ControlReceiver control, pipeline::EventSender events,
                        core::StopFlag stop, uint64_t generation);

}  // namespace vedur::capture::session
