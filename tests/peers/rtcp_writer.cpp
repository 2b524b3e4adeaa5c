#include "rtcp_writer.h"

#include <algorithm>
#include <stdexcept>

namespace vedur_peers::rtcp {

namespace {

void put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put24(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put32(Bytes& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

// Common header (RFC 3550 6.4.1): V=2, P, count or format, type; the length is filled by
// finish() once the body is written.
Bytes start(uint8_t count_or_format, uint8_t type) {
  if (count_or_format > 31) throw std::invalid_argument("rtcp: count above 31");
  Bytes out;
  out.push_back(static_cast<uint8_t>(0x80 | count_or_format));
  out.push_back(type);
  put16(out, 0);
  return out;
}

// Pads to a 32-bit boundary (RFC 3550: P bit, the last padding byte holds the padding count)
// and writes the length in words minus one.
Bytes finish(Bytes out) {
  const size_t pad = (4 - out.size() % 4) % 4;
  if (pad != 0) {
    out.insert(out.end(), pad - 1, 0);
    out.push_back(static_cast<uint8_t>(pad));
    out[0] |= 0x20;
  }
  const size_t words = out.size() / 4 - 1;
  out[2] = static_cast<uint8_t>(words >> 8);
  out[3] = static_cast<uint8_t>(words);
  return out;
}

void put_block(Bytes& out, const ReportBlock& b) {
  put32(out, b.ssrc);
  out.push_back(b.fraction_lost);
  put24(out, static_cast<uint32_t>(b.cumulative_lost) & 0xFFFFFF);
  put32(out, b.extended_highest_seq);
  put32(out, b.jitter);
  put32(out, b.last_sr);
  put32(out, b.delay_since_last_sr);
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

Bytes receiver_report(uint32_t sender_ssrc, std::span<const ReportBlock> blocks) {
  Bytes out = start(static_cast<uint8_t>(blocks.size()), 201);
  put32(out, sender_ssrc);
  for (const auto& b : blocks) put_block(out, b);
  return finish(std::move(out));
}

Bytes sender_report(uint32_t sender_ssrc, uint64_t ntp_time, uint32_t rtp_timestamp,
                    uint32_t packet_count, uint32_t octet_count,
                    std::span<const ReportBlock> blocks) {
  Bytes out = start(static_cast<uint8_t>(blocks.size()), 200);
  put32(out, sender_ssrc);
  put32(out, static_cast<uint32_t>(ntp_time >> 32));
  put32(out, static_cast<uint32_t>(ntp_time));
  put32(out, rtp_timestamp);
  put32(out, packet_count);
  put32(out, octet_count);
  for (const auto& b : blocks) put_block(out, b);
  return finish(std::move(out));
}

Bytes generic_nack(uint32_t sender_ssrc, uint32_t media_ssrc, std::span<const uint16_t> lost) {
  Bytes out = start(1, 205);
  put32(out, sender_ssrc);
  put32(out, media_ssrc);
  size_t i = 0;
  while (i < lost.size()) {
    const uint16_t pid = lost[i++];
    uint16_t blp = 0;
    while (i < lost.size()) {
      const uint16_t distance = static_cast<uint16_t>(lost[i] - pid);
      if (distance < 1 || distance > 16) break;
      blp = static_cast<uint16_t>(blp | (1u << (distance - 1)));
      ++i;
    }
    put16(out, pid);
    put16(out, blp);
  }
  return finish(std::move(out));
}

Bytes picture_loss(uint32_t sender_ssrc, uint32_t media_ssrc) {
  Bytes out = start(1, 206);
  put32(out, sender_ssrc);
  put32(out, media_ssrc);
  return finish(std::move(out));
}

Bytes full_intra_request(uint32_t sender_ssrc, std::span<const FirEntry> entries) {
  Bytes out = start(4, 206);
  put32(out, sender_ssrc);
  put32(out, 0);
  for (const auto& e : entries) {
    put32(out, e.ssrc);
    out.push_back(e.command_seq);
    put24(out, 0);
  }
  return finish(std::move(out));
}

TransportFeedback::TransportFeedback(uint32_t sender_ssrc, uint32_t media_ssrc,
                                     uint16_t base_seq, int64_t reference_arrival_us,
                                     uint8_t feedback_count)
    : sender_ssrc_(sender_ssrc),
      media_ssrc_(media_ssrc),
      base_seq_(base_seq),
      feedback_count_(feedback_count) {
  int64_t ref = floor_div(reference_arrival_us, 64'000);
  last_ticks_ = ref * 256;  // 64 ms = 256 ticks of 250 us
  // The field is 24 bits, signed; a receiver clock that ran past it wraps.
  ref = ((ref % 0x1000000) + 0x1000000) % 0x1000000;
  reference_ = static_cast<int32_t>(ref >= 0x800000 ? ref - 0x1000000 : ref);
}

bool TransportFeedback::add_received(uint16_t seq, int64_t arrival_us) {
  const size_t index = static_cast<uint16_t>(seq - base_seq_);
  if (index < symbols_.size() || index >= 0xFFFF) return false;
  // Deltas are kept on the unwrapped time line, so a wrapped reference field stays exact.
  const int64_t ticks = floor_div(arrival_us, 250);
  const int64_t delta = ticks - last_ticks_;
  if (delta < INT16_MIN || delta > INT16_MAX) return false;
  symbols_.resize(index, 0);
  symbols_.push_back(delta >= 0 && delta <= 255 ? 1 : 2);
  deltas_.push_back(static_cast<int32_t>(delta));
  last_ticks_ = ticks;
  return true;
}

bool TransportFeedback::add_lost_through(uint16_t seq) {
  const size_t index = static_cast<uint16_t>(seq - base_seq_);
  if (index < symbols_.size() || index >= 0xFFFF) return false;
  symbols_.resize(index + 1, 0);
  return true;
}

Bytes TransportFeedback::build() const {
  Bytes out = start(15, 205);
  put32(out, sender_ssrc_);
  put32(out, media_ssrc_);
  put16(out, base_seq_);
  put16(out, static_cast<uint16_t>(symbols_.size()));
  put24(out, static_cast<uint32_t>(reference_) & 0xFFFFFF);
  out.push_back(feedback_count_);

  // Packet status chunks: a run of 14 or more equal symbols, or the equal symbols that end the
  // list, go into run-length chunks; otherwise a one-bit status vector when the next 14 symbols
  // are all "not received" or "small delta", else a two-bit vector of 7.
  const size_t n = symbols_.size();
  size_t i = 0;
  while (i < n) {
    size_t run = 1;
    while (i + run < n && symbols_[i + run] == symbols_[i]) ++run;
    if (run >= 14 || i + run == n) {
      const size_t take = std::min<size_t>(run, 0x1FFF);
      put16(out, static_cast<uint16_t>((symbols_[i] << 13) | take));
      i += take;
      continue;
    }
    const size_t upto14 = std::min<size_t>(14, n - i);
    const bool one_bit =
        std::all_of(symbols_.begin() + i, symbols_.begin() + i + upto14, [](uint8_t s) {
          return s <= 1;
        });
    uint16_t chunk = 0x8000;
    if (one_bit) {
      for (size_t k = 0; k < upto14; ++k) chunk |= static_cast<uint16_t>(symbols_[i + k] << (13 - k));
      i += upto14;
    } else {
      chunk |= 0x4000;
      const size_t upto7 = std::min<size_t>(7, n - i);
      for (size_t k = 0; k < upto7; ++k) {
        chunk |= static_cast<uint16_t>(symbols_[i + k] << (12 - 2 * k));
      }
      i += upto7;
    }
    put16(out, chunk);
  }

  for (int32_t d : deltas_) {
    if (d >= 0 && d <= 255) {
      out.push_back(static_cast<uint8_t>(d));
    } else {
      put16(out, static_cast<uint16_t>(static_cast<int16_t>(d)));
    }
  }
  return finish(std::move(out));
}

Bytes compound(std::initializer_list<Bytes> packets) {
  Bytes out;
  for (const auto& p : packets) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace vedur_peers::rtcp
