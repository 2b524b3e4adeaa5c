#pragma once
// An RTCP feedback writer written from the public standards, as a media server would send it:
// sender and receiver reports (RFC 3550 6.4), generic NACK and PLI (RFC 4585 6.2.1, 6.3.1),
// FIR (RFC 5104 4.3.1), transport-wide congestion control feedback
// (draft-holmer-rmcat-transport-wide-cc-extensions-01, section 3.1) and compound packets.
// It shares no code with the product.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

namespace vedur_peers::rtcp {

using Bytes = std::vector<uint8_t>;

// One report block (RFC 3550 6.4.1).
struct ReportBlock {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;
  int32_t cumulative_lost = 0;  // 24-bit signed on the wire
  uint32_t extended_highest_seq = 0;
  uint32_t jitter = 0;
  uint32_t last_sr = 0;
  uint32_t delay_since_last_sr = 0;
};

Bytes receiver_report(uint32_t sender_ssrc, std::span<const ReportBlock> blocks);
Bytes sender_report(uint32_t sender_ssrc, uint64_t ntp_time, uint32_t rtp_timestamp,
                    uint32_t packet_count, uint32_t octet_count,
                    std::span<const ReportBlock> blocks);

// Generic NACK for the given lost sequence numbers, in the order given: each entry takes a
// sequence number as PID and the following 16 numbers that are also lost into its bitmask.
Bytes generic_nack(uint32_t sender_ssrc, uint32_t media_ssrc, std::span<const uint16_t> lost);

Bytes picture_loss(uint32_t sender_ssrc, uint32_t media_ssrc);

struct FirEntry {
  uint32_t ssrc = 0;
  uint8_t command_seq = 0;
};
// The media SSRC field is 0 as RFC 5104 requires; the targets are in the FCI entries.
Bytes full_intra_request(uint32_t sender_ssrc, std::span<const FirEntry> entries);

// Builds one transport-wide feedback packet. Packets are added in ascending (wrapping)
// transport-wide sequence order; numbers skipped between two adds are reported as not received.
class TransportFeedback {
 public:
  // `reference_arrival_us` sets the reference time: the arrival time rounded down to 64 ms.
  TransportFeedback(uint32_t sender_ssrc, uint32_t media_ssrc, uint16_t base_seq,
                    int64_t reference_arrival_us, uint8_t feedback_count);

  // False (and nothing changes) when the packet cannot be carried by this feedback: its
  // number lies before the last one added, the status count would pass 65535, or its delta
  // does not fit 16 signed bits of 250 us. The caller then starts another feedback.
  bool add_received(uint16_t seq, int64_t arrival_us);
  // Reports numbers up to and including `seq` as not received (the tail of a feedback).
  bool add_lost_through(uint16_t seq);

  uint16_t base_seq() const { return base_seq_; }
  size_t status_count() const { return symbols_.size(); }
  // The reference time field (signed 24 bits, 64 ms units).
  int32_t reference_time() const { return reference_; }

  Bytes build() const;

 private:
  uint32_t sender_ssrc_;
  uint32_t media_ssrc_;
  uint16_t base_seq_;
  int32_t reference_;
  uint8_t feedback_count_;
  int64_t last_ticks_;  // running time in 250 us ticks, starting at the reference time
  std::vector<uint8_t> symbols_;
  std::vector<int32_t> deltas_;  // one per received packet, in 250 us ticks
};

// Concatenates packets into one compound datagram.
Bytes compound(std::initializer_list<Bytes> packets);

}  // namespace vedur_peers::rtcp
