#pragma once
// RTCP feedback from the media server: compound packets (RFC 3550 reports, RFC 4585 generic NACK
// and PLI, RFC 5104 FIR, transport-wide congestion control feedback) read into one record per
// poll of the socket, and the service of NACK lists from a stream's retransmission history.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vedur::capture::wire {

struct RtpStream;

// One packet reported by transport-wide feedback.
struct TwccArrival {
  bool received = false;
  // Microseconds in the feedback sender's time base (reference time x 64 ms plus the deltas).
  int64_t arrival_us = 0;
  uint16_t twcc_seq = 0;

  friend bool operator==(const TwccArrival&, const TwccArrival&) = default;
};

// What one poll found for one simulcast rung.
struct RungFeedback {
  std::vector<uint16_t> nacks;
  uint32_t ssrc = 0;
  bool keyframe_requested = false;
};

// What one poll of the RTCP socket found, summed over all its datagrams.
struct RtcpFeedback {
  // Sequence numbers NACKed for the main stream (or for an SSRC that names no rung).
  std::vector<uint16_t> nacks;
  std::vector<TwccArrival> twcc;
  std::vector<RungFeedback> rung_feedback;
  // Datagrams that failed SRTCP verification in this poll.
  uint32_t srtcp_failures = 0;
  std::optional<uint8_t> fraction_lost;
  // A PLI or FIR for the main stream.
  bool keyframe_requested = false;
};

// What serving one NACK list achieved.
struct NackOutcome {
  uint64_t rtx_bytes = 0;
  uint32_t rtx_sent = 0;
  // Requests not served: over the RTX budget, protection failures, or the same-SSRC refusal.
  uint32_t rtx_dropped = 0;

  friend bool operator==(const NackOutcome&, const NackOutcome&) = default;
};

// RTCP packet types and feedback formats read here.
inline constexpr uint8_t kRtcpSenderReport = 200;
inline constexpr uint8_t kRtcpReceiverReport = 201;
inline constexpr uint8_t kRtcpTransportFeedback = 205;  // RTPFB
inline constexpr uint8_t kRtcpPayloadFeedback = 206;    // PSFB
inline constexpr uint8_t kRtpfbGenericNack = 1;
inline constexpr uint8_t kRtpfbTransportWide = 15;
inline constexpr uint8_t kPsfbPli = 1;
inline constexpr uint8_t kPsfbFir = 4;

// Transport-wide arrivals one datagram may add: as many as the send history holds.
inline constexpr size_t kMaxTwccArrivalsPerDatagram = 8192;

// Walks one (already unprotected) datagram of compound RTCP and adds what it finds to `feedback`.
// Never fails and never reads outside `datagram`: the walk stops at the first packet that is not
// version 2 or whose declared length runs past the datagram, and packets too short for their
// type are skipped. Transport-wide feedback adds at most kMaxTwccArrivalsPerDatagram arrivals
// over the whole datagram; the symbols beyond are ignored.
void parse_rtcp_compound(std::span<const uint8_t> datagram, RtcpFeedback& feedback,
                         uint32_t main_ssrc);

// Serves one NACK list (oldest first, without duplicates) on the stream it names: packets
// still in the retransmission history are resent as RTX copies, base temporal layer first,
// within the stream's RTX budget. A stream with SRTP but no RTX resends nothing, since a
// same-SSRC resend would leave unprotected.
NackOutcome handle_nack(RtpStream& stream, std::span<const uint16_t> nacks);

}  // namespace vedur::capture::wire
