#include "rtcp_feedback_receiver.h"

#include <algorithm>
#include <cmath>

namespace vedur_peers::rtcp {

namespace {

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t get32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The extended value of a 16-bit number nearest to `reference`.
int64_t unwrap16(uint16_t value, int64_t reference) {
  const auto diff = static_cast<int16_t>(static_cast<uint16_t>(value - static_cast<uint16_t>(reference)));
  return reference + diff;
}

struct RtpView {
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  size_t header_len = 0;  // fixed header, CSRCs and extension
  std::optional<uint16_t> transport_seq;
};

// RFC 3550 5.1 fixed header, RFC 8285 extension block (one-byte 0xBEDE or two-byte 0x100x).
std::optional<RtpView> read_rtp(std::span<const uint8_t> d, uint8_t twcc_id) {
  if (d.size() < 12 || (d[0] >> 6) != 2) return std::nullopt;
  const uint8_t pt = d[1] & 0x7F;
  if (pt >= 72 && pt <= 76) return std::nullopt;  // RTCP types 200-204 with the marker bit
  RtpView v;
  v.seq = get16(&d[2]);
  v.timestamp = get32(&d[4]);
  v.ssrc = get32(&d[8]);
  size_t off = 12 + 4 * static_cast<size_t>(d[0] & 0x0F);
  if (off > d.size()) return std::nullopt;
  if (d[0] & 0x10) {
    if (off + 4 > d.size()) return std::nullopt;
    const uint16_t profile = get16(&d[off]);
    const size_t ext_len = 4 * static_cast<size_t>(get16(&d[off + 2]));
    const size_t begin = off + 4;
    const size_t end = begin + ext_len;
    if (end > d.size()) return std::nullopt;
    size_t p = begin;
    if (profile == 0xBEDE) {
      while (p < end) {
        const uint8_t id = d[p] >> 4;
        const size_t len = (d[p] & 0x0F) + 1u;
        if (d[p] == 0) { ++p; continue; }  // padding
        if (id == 15) break;
        if (p + 1 + len > end) break;
        if (id == twcc_id && len == 2) v.transport_seq = get16(&d[p + 1]);
        p += 1 + len;
      }
    } else if ((profile & 0xFFF0) == 0x1000) {
      while (p < end) {
        if (d[p] == 0) { ++p; continue; }  // padding
        if (p + 2 > end) break;
        const uint8_t id = d[p];
        const size_t len = d[p + 1];
        if (p + 2 + len > end) break;
        if (id == twcc_id && len == 2) v.transport_seq = get16(&d[p + 2]);
        p += 2 + len;
      }
    }
    off = end;
  }
  v.header_len = off;
  return v;
}

bool due(int64_t last_us, int64_t now_us, int64_t interval_us) {
  return last_us == INT64_MIN || now_us - last_us >= interval_us;
}

}  // namespace

FeedbackReceiver::FeedbackReceiver(FeedbackReceiverConfig config) : config_(config) {}

bool FeedbackReceiver::on_datagram(std::span<const uint8_t> datagram, int64_t arrival_us) {
  const auto rtp = read_rtp(datagram, config_.twcc_ext_id);
  const bool is_media = rtp && rtp->ssrc == config_.media_ssrc;
  const bool is_rtx = rtp && config_.rtx_ssrc && rtp->ssrc == *config_.rtx_ssrc;
  if (!is_media && !is_rtx) {
    ++stats_.not_rtp;
    return false;
  }
  if (config_.twcc_ext_id != 0 && rtp->transport_seq) on_transport_seq(*rtp->transport_seq, arrival_us);
  if (is_media) {
    ++stats_.media_received;
    on_media(rtp->seq, rtp->timestamp, arrival_us);
  } else {
    ++stats_.rtx_received;
    // RFC 4588 4: the original sequence number leads the retransmission's payload.
    if (rtp->header_len + 2 <= datagram.size()) on_recovered(get16(&datagram[rtp->header_len]));
  }
  return true;
}

void FeedbackReceiver::on_media(uint16_t seq, uint32_t rtp_timestamp, int64_t arrival_us) {
  if (!media_started_) {
    media_started_ = true;
    base_seq_ = highest_seq_ = seq;
    received_ = 1;
  } else {
    const int64_t ext = unwrap16(seq, highest_seq_);
    if (ext > highest_seq_) {
      for (int64_t s = std::max(highest_seq_ + 1, ext - static_cast<int64_t>(config_.max_missing));
           s < ext; ++s) {
        missing_.emplace(s, Missing{});
      }
      highest_seq_ = ext;
      while (!missing_.empty() &&
             missing_.begin()->first < highest_seq_ - static_cast<int64_t>(config_.max_missing)) {
        missing_.erase(missing_.begin());
        ++stats_.given_up;
      }
    } else if (auto it = missing_.find(ext); it != missing_.end()) {
      missing_.erase(it);  // reordered, not lost
    } else {
      ++stats_.duplicates;
      return;
    }
    ++received_;
  }
  // RFC 3550 A.8: interarrival jitter in timestamp units.
  const auto arrival_ts = static_cast<uint32_t>(
      static_cast<uint64_t>(arrival_us) * config_.clock_rate / 1'000'000);
  const int64_t transit = static_cast<int32_t>(arrival_ts - rtp_timestamp);
  if (last_transit_) {
    const double d = std::fabs(static_cast<double>(transit - *last_transit_));
    jitter_ += (d - jitter_) / 16.0;
  }
  last_transit_ = transit;
}

void FeedbackReceiver::on_recovered(uint16_t seq) {
  if (!media_started_) return;
  const int64_t ext = unwrap16(seq, highest_seq_);
  if (auto it = missing_.find(ext); it != missing_.end()) {
    missing_.erase(it);
    ++stats_.recovered;
  } else {
    ++stats_.duplicates;
  }
}

void FeedbackReceiver::on_transport_seq(uint16_t seq, int64_t arrival_us) {
  if (!twcc_started_) {
    twcc_started_ = true;
    twcc_highest_ = twcc_next_report_ = seq;
  }
  const int64_t ext = unwrap16(seq, twcc_highest_);
  if (ext < twcc_next_report_) return;  // already reported
  twcc_arrivals_.emplace(ext, arrival_us);
  twcc_highest_ = std::max(twcc_highest_, ext);
}

std::vector<Bytes> FeedbackReceiver::build_transport_feedback() {
  std::vector<Bytes> out;
  if (twcc_arrivals_.empty()) return out;
  int64_t base = twcc_next_report_;
  std::optional<TransportFeedback> fb;
  int64_t last_added = base - 1;
  for (const auto& [ext, arrival] : twcc_arrivals_) {
    if (fb && (ext - base >= 0xFFFF || !fb->add_received(static_cast<uint16_t>(ext), arrival))) {
      out.push_back(fb->build());
      fb.reset();
      base = last_added + 1;
    }
    if (!fb) {
      fb.emplace(config_.receiver_ssrc, config_.media_ssrc, static_cast<uint16_t>(base), arrival,
                 feedback_count_++);
      fb->add_received(static_cast<uint16_t>(ext), arrival);
    }
    last_added = ext;
  }
  out.push_back(fb->build());
  stats_.feedback_packets += out.size();
  twcc_next_report_ = twcc_highest_ + 1;
  twcc_arrivals_.clear();
  return out;
}

Bytes FeedbackReceiver::build_report() {
  const uint64_t expected = static_cast<uint64_t>(highest_seq_ - base_seq_ + 1);
  const int64_t lost = static_cast<int64_t>(expected) - static_cast<int64_t>(received_);
  const uint64_t expected_interval = expected - expected_prior_;
  const uint64_t received_interval = received_ - received_prior_;
  expected_prior_ = expected;
  received_prior_ = received_;
  const int64_t lost_interval =
      static_cast<int64_t>(expected_interval) - static_cast<int64_t>(received_interval);
  uint8_t fraction = 0;
  if (expected_interval != 0 && lost_interval > 0) {
    fraction = static_cast<uint8_t>((static_cast<uint64_t>(lost_interval) << 8) / expected_interval);
  }
  ReportBlock block;
  block.ssrc = config_.media_ssrc;
  block.fraction_lost = fraction;
  block.cumulative_lost = static_cast<int32_t>(std::clamp<int64_t>(lost, -0x800000, 0x7FFFFF));
  block.extended_highest_seq = static_cast<uint32_t>(highest_seq_);
  block.jitter = static_cast<uint32_t>(jitter_);
  const ReportBlock blocks[] = {block};
  return receiver_report(config_.receiver_ssrc, blocks);
}

std::vector<Bytes> FeedbackReceiver::poll(int64_t now_us) {
  std::vector<Bytes> out;
  if (config_.twcc_ext_id != 0 && due(last_feedback_us_, now_us, config_.feedback_interval_us)) {
    last_feedback_us_ = now_us;
    for (auto& fb : build_transport_feedback()) out.push_back(std::move(fb));
  }

  Bytes nack;
  if (config_.send_nacks) {
    std::vector<uint16_t> ask;
    for (auto it = missing_.begin(); it != missing_.end();) {
      Missing& m = it->second;
      if (m.nacks >= config_.max_nacks_per_packet) {
        it = missing_.erase(it);
        ++stats_.given_up;
        continue;
      }
      if (due(m.last_nack_us, now_us, config_.nack_retry_us)) {
        m.last_nack_us = now_us;
        ++m.nacks;
        ask.push_back(static_cast<uint16_t>(it->first));
      }
      ++it;
    }
    if (!ask.empty()) {
      stats_.nacked += ask.size();
      nack = generic_nack(config_.receiver_ssrc, config_.media_ssrc, ask);
    }
  }

  const bool report_due = media_started_ && due(last_report_us_, now_us, config_.report_interval_us);
  if (report_due) {
    last_report_us_ = now_us;
    out.push_back(nack.empty() ? build_report() : compound({build_report(), nack}));
  } else if (!nack.empty()) {
    out.push_back(std::move(nack));
  }
  return out;
}

}  // namespace vedur_peers::rtcp
