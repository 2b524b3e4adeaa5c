#pragma once
// The feedback side of a media receiver, written from the public standards: it reads incoming
// RTP (RFC 3550) with RFC 8285 header extensions (one-byte and two-byte forms) and RFC 4588
// retransmissions, and answers with compound RTCP made by the writer in rtcp_writer.h:
// transport-wide feedback for every packet that carries the transport-wide sequence number,
// generic NACKs for gaps in the media sequence, and receiver reports with the fraction lost
// (RFC 3550 appendix A.3) and the interarrival jitter (appendix A.8).
// It shares no code with the product.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "rtcp_writer.h"

namespace vedur_peers::rtcp {

struct FeedbackReceiverConfig {
  uint32_t receiver_ssrc = 0x52454356;
  uint32_t media_ssrc = 0;
  std::optional<uint32_t> rtx_ssrc;
  uint8_t twcc_ext_id = 0;  // 0: no transport-wide feedback
  uint32_t clock_rate = 90'000;
  int64_t feedback_interval_us = 50'000;
  int64_t report_interval_us = 1'000'000;
  bool send_nacks = true;
  int64_t nack_retry_us = 40'000;  // wait before asking again for the same packet
  int max_nacks_per_packet = 10;
  size_t max_missing = 1000;  // gaps further behind the newest packet are given up
};

struct FeedbackReceiverStats {
  uint64_t media_received = 0;      // packets on the media SSRC
  uint64_t rtx_received = 0;        // retransmissions on the RTX SSRC
  uint64_t recovered = 0;           // missing packets filled by a retransmission
  uint64_t duplicates = 0;          // media or RTX for a packet already held
  uint64_t given_up = 0;            // missing packets dropped from the NACK list
  uint64_t feedback_packets = 0;    // transport-wide feedback packets written
  uint64_t nacked = 0;              // sequence numbers asked for (repeats included)
  uint64_t not_rtp = 0;             // datagrams that were not RTP for our SSRCs
};

class FeedbackReceiver {
 public:
  explicit FeedbackReceiver(FeedbackReceiverConfig config);

  // One datagram as it arrived, unprotected. Answers false when it is not RTP of the media or
  // RTX stream (it is then only counted).
  bool on_datagram(std::span<const uint8_t> datagram, int64_t arrival_us);

  // Compound RTCP datagrams due at `now_us`: transport-wide feedback every feedback interval
  // (several packets when one cannot carry all), NACKs for gaps, a receiver report every report
  // interval.
  std::vector<Bytes> poll(int64_t now_us);

  // Media sequence numbers (extended) still missing.
  size_t missing() const { return missing_.size(); }
  const FeedbackReceiverStats& stats() const { return stats_; }

 private:
  struct Missing {
    int64_t last_nack_us = INT64_MIN;
    int nacks = 0;
  };

  void on_media(uint16_t seq, uint32_t rtp_timestamp, int64_t arrival_us);
  void on_recovered(uint16_t seq);
  void on_transport_seq(uint16_t seq, int64_t arrival_us);
  std::vector<Bytes> build_transport_feedback();
  Bytes build_report();

  FeedbackReceiverConfig config_;
  FeedbackReceiverStats stats_;

  // Media sequence state (RFC 3550 A.1, simplified to forward unwrapping).
  bool media_started_ = false;
  int64_t base_seq_ = 0;
  int64_t highest_seq_ = 0;
  uint64_t received_ = 0;
  uint64_t expected_prior_ = 0;
  uint64_t received_prior_ = 0;
  double jitter_ = 0.0;
  std::optional<int64_t> last_transit_;
  std::map<int64_t, Missing> missing_;  // extended seq -> NACK state

  // Transport-wide state: extended numbers and their arrival times, not yet reported.
  bool twcc_started_ = false;
  int64_t twcc_highest_ = 0;
  int64_t twcc_next_report_ = 0;
  std::map<int64_t, int64_t> twcc_arrivals_;
  uint8_t feedback_count_ = 0;
  int64_t last_feedback_us_ = INT64_MIN;
  int64_t last_report_us_ = INT64_MIN;
};

}  // namespace vedur_peers::rtcp
