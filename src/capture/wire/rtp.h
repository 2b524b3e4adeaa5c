#pragma once
// Outgoing video RTP streams: one SSRC and one simulcast layer over a connected UDP socket, with
// the RTP header and its RFC 8285 two-byte header extensions (transport-wide sequence number,
// dependency descriptor), a transport-wide send history, a retransmission history, a
// token-bucket pacer, RTX (RFC 4588), SRTP, and RTCP sender reports (RFC 3550).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "capture/wire/srtp.h"
#include "core/clock.h"
#include "core/result.h"
#include "os/net/udp.h"

namespace vedur::capture::wire {

using core::Duration;
using core::Instant;

inline constexpr size_t kTwccHistorySize = 8192;  // indexed by transport-wide seq AND 0x1fff
inline constexpr size_t kRtxHistorySize = 4096;   // indexed by RTP seq AND 0xfff
inline constexpr int kMediaSendBuffer = 524'288;
inline constexpr uint32_t kDefaultPacingBps = 8'000'000;
inline constexpr double kMaxBurstBytes = 63'000.0;
inline constexpr uint32_t kRtpVideoClock = 90'000;

struct TwccSlot {
  std::optional<Instant> sent_at;
  uint16_t twcc_seq = 0;
  uint32_t size = 0;  // bytes on the wire, SRTP tag included
};

struct RtxSlot {
  // The packet as it stood before SRTP; its storage is reused when the slot is overwritten.
  std::optional<std::vector<uint8_t>> packet;
  uint16_t seq = 0;
  // The packet's sequence number extended past its 16 bits: which packet this is, even after
  // the number has come round again.
  uint64_t ext_seq = 0;
  uint64_t frame_ts = 0;  // encoder timestamp of the packet's frame
  uint8_t priority = 0;   // the frame's temporal layer id
};

struct RtxConfig {
  uint32_t rtx_ssrc = 0;
  uint16_t rtx_seq = 0;  // the next RTX sequence number
  uint8_t rtx_payload_type = 0;
};

struct RtpStream {
  // Identity.
  uint32_t ssrc = 0;
  uint8_t payload_type = 0;
  uint16_t seq = 0;  // the next RTP sequence number
  uint64_t seq_cycles = 0;  // how often `seq` has come round past 65535
  uint8_t twcc_ext_id = 0;  // 0: no transport-wide sequence number
  uint8_t dd_ext_id = 0;    // 0: no dependency descriptor
  uint16_t twcc_seq = 0;    // the next transport-wide sequence number

  // Shared by the main stream and every stream derived from it.
  std::shared_ptr<os::net::UdpSocket> socket;
  // Monotonic and wall time for pacing, histories and reports; shared like the socket.
  core::Clock* clock = nullptr;
  // Time origin of the 90 kHz timestamps of video and sender reports; shared by every layer.
  Instant start{};

  std::vector<TwccSlot> twcc_history;
  std::vector<RtxSlot> rtx_history;
  uint64_t frame_ts = 0;  // the current frame's encoder timestamp
  uint8_t priority = 0;   // the current frame's temporal layer id
  std::vector<uint8_t> rtx_scratch;
  std::vector<uint16_t> nack_scratch;

  // Sender report.
  Instant last_sr{};
  uint32_t sr_ssrc = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;  // payload octets
  std::vector<uint8_t> sr_scratch;

  // Pacer.
  Instant last_refill{};
  double rate_bytes = 0.0;  // bytes per second
  double burst = 0.0;       // bytes
  double tokens = 0.0;      // bytes
  uint32_t rate_bps = 0;
  // Time the current frame has spent waiting in the pacer and in send_datagram.
  Duration frame_wait{};

  // RTX budget (bits per second over a 1 s window; 0 = unlimited).
  uint64_t rtx_window_bytes = 0;
  Instant rtx_window_start{};
  uint32_t rtx_budget_bps = 0;

  // SRTP: the send context with the states of the media and RTX SSRCs, and the context that
  // verifies incoming SRTCP (main stream only) with its replay window.
  SrtpContextPtr srtp;
  std::optional<SrtpSendState> srtp_state;
  std::optional<SrtpSendState> rtx_srtp_state;
  SrtpContextPtr srtcp_rx;
  SrtcpReplayWindow srtcp_replay;

  std::optional<RtxConfig> rtx;
};

// Pacer settings for a rate: r = max(bps, 1); rate_bytes = floor(r x 5 / 2) / 8 (2.5 times the
// media rate, in bytes); burst = min(40 ms of that, 63,000 bytes).
struct PacerSettings {
  uint32_t rate_bps;
  double rate_bytes;
  double burst;
};
PacerSettings pacer_settings(uint32_t bps);

// A stream over an already connected socket: random first sequence number, empty histories,
// pacer at 8 Mbit/s with a full bucket, no SRTP, no RTX, no extensions; its first sender report
// may go out at once.
RtpStream make_rtp_stream(std::shared_ptr<os::net::UdpSocket> socket, uint32_t ssrc,
                          uint8_t payload_type, core::Clock& clock = core::system_clock());

// Opens a UDP socket bound to the any-address of the peer's family, connects it, asks for a
// 512 KiB send buffer (a refusal is ignored), makes it non-blocking, and builds the stream. The
// error is the failing call's system error text.
Result<RtpStream> connect_rtp_stream(const os::net::SocketAddr& peer, uint32_t ssrc,
                                     uint8_t payload_type,
                                     core::Clock& clock = core::system_clock());

// A stream for another SSRC on the base's socket, time origin, SRTP context and pacing rate. It
// gets RTX (the base's RTX payload type) only when an RTX SSRC is given and the base has RTX.
RtpStream derive_rtp_stream(const RtpStream& base, uint32_t ssrc, uint8_t payload_type,
                            std::optional<uint32_t> rtx_ssrc);

// Clears `buf` and writes the RTP header of the next packet (consuming one sequence number),
// with the extension block when the stream sends the transport-wide number or a descriptor.
void write_rtp_header(RtpStream& s, std::vector<uint8_t>& buf, bool marker, uint32_t timestamp,
                      std::optional<std::span<const uint8_t>> descriptor = std::nullopt);

// Stamps the transport-wide number, counts the packet for the sender report, keeps it in the
// retransmission history, protects it (in place) when SRTP is on, paces and sends it.
void send_rtp_packet(RtpStream& s, std::vector<uint8_t>& packet);

// Waits until the token bucket allows `size` bytes, within the frame's 50 ms waiting allowance.
void pace_packet(RtpStream& s, size_t size);

// Sends one datagram; on a full send buffer waits for writability (5 ms at a time) while the
// frame's allowance lasts, at most 4 tries; other errors drop the datagram.
void send_datagram(os::net::UdpSocket& socket, std::span<const uint8_t> bytes, core::Clock& clock,
                   Duration& frame_wait);

struct RtxSent {
  uint32_t size = 0;  // bytes on the wire
  std::optional<uint16_t> twcc_seq;
};

// Turns the packet in `rtx_scratch` (a copy from the retransmission history) into a
// retransmission and sends it, unpaced. Empty when nothing was sent (protection failed).
std::optional<RtxSent> send_rtx_copy(RtpStream& s);

// Sends a sender report when 2 s have passed since the stream's last one.
void send_sender_report(RtpStream& s);

// Writes the 28-byte sender report (RFC 3550 section 6.4.1, no report blocks) into `out`, with
// the NTP time of `wall` (a time before 1970 counts as 1970).
void build_sender_report(std::vector<uint8_t>& out, uint32_t ssrc, core::WallTime wall,
                         uint32_t rtp_timestamp, uint32_t packet_count, uint32_t octet_count);

// The 90 kHz timestamp of `at` on the stream's time origin (0 before it), modulo 2^32.
uint32_t rtp_timestamp_at(const RtpStream& s, Instant at);

// The extended form of a sequence number this stream has already written: the latest packet
// number whose low 16 bits are `seq`.
uint64_t extended_seq(const RtpStream& s, uint16_t seq);

// Header length of an RTP packet: 12 + 4 x CC, plus the extension when X is set and its header
// fits; never more than the packet.
size_t rtp_header_length(std::span<const uint8_t> packet);

// Whether the n-th repeated failure of one kind is logged: the first and every 300th.
inline bool thinned_failure(uint64_t n) { return n == 1 || n % 300 == 0; }

// Counts one SRTP failure of the video path (media, RTX, sender reports, refused resends) and
// logs it at the first and every 300th.
void note_srtp_failure(std::string_view error);
uint64_t srtp_failure_count();

}  // namespace vedur::capture::wire
