#include "capture/wire/rtcp.h"

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "capture/wire/counters.h"
#include "capture/wire/rtp.h"
#include "capture/wire/srtp.h"

namespace vedur::capture::wire {

namespace {

// Reads below are only made after the caller checked that the bytes lie inside the packet.
uint16_t read_u16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t read_u32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// One RTCP packet of a compound datagram: its bytes up to the declared end.
struct Packet {
  std::span<const uint8_t> bytes;
  uint8_t count_or_format;
  uint8_t type;
  uint16_t length_words;  // length field: 32-bit words minus one
};

constexpr size_t kReportBlockSize = 24;

// Report blocks (RFC 3550 6.4) from `first_block`: the block for the main SSRC gives the
// fraction lost; failing that, the first block does when the poll has none yet.
void read_report_blocks(const Packet& pkt, size_t first_block, RtcpFeedback& fb,
                        uint32_t main_ssrc) {
  const size_t count = pkt.count_or_format;
  auto block_fits = [&](size_t i) {
    return first_block + (i + 1) * kReportBlockSize <= pkt.bytes.size();
  };
  if (count == 0 || !block_fits(0)) return;
  const uint8_t* first = pkt.bytes.data() + first_block;
  if (read_u32(first) == main_ssrc) {
    fb.fraction_lost = first[4];
  } else if (!fb.fraction_lost) {
    fb.fraction_lost = first[4];
  }
  for (size_t i = 1; i < count && block_fits(i); ++i) {
    const uint8_t* block = pkt.bytes.data() + first_block + i * kReportBlockSize;
    if (read_u32(block) == main_ssrc) {
      fb.fraction_lost = block[4];
      break;
    }
  }
}

RungFeedback* rung_for(RtcpFeedback& fb, uint32_t ssrc) {
  for (auto& rung : fb.rung_feedback) {
    if (rung.ssrc == ssrc) return &rung;
  }
  return nullptr;
}

// Generic NACK (RFC 4585 6.2.1): each FCI entry names PID and, through the bitmask BLP, the
// 16 sequence numbers after it.
void read_generic_nack(const Packet& pkt, RtcpFeedback& fb) {
  if (pkt.length_words <= 2) return;  // no FCI entries
  const uint32_t media_ssrc = read_u32(pkt.bytes.data() + 8);
  RungFeedback* rung = rung_for(fb, media_ssrc);
  std::vector<uint16_t>& list = rung ? rung->nacks : fb.nacks;
  for (size_t off = 12; off + 4 <= pkt.bytes.size(); off += 4) {
    const uint16_t pid = read_u16(pkt.bytes.data() + off);
    const uint16_t blp = read_u16(pkt.bytes.data() + off + 2);
    list.push_back(pid);
    for (unsigned i = 0; i < 16; ++i) {
      if (blp & (1u << i)) list.push_back(static_cast<uint16_t>(pid + i + 1));
    }
  }
}

// Transport-wide feedback: packet status chunks, then one receive delta per received packet.
// At most `arrivals_left` entries are added (and taken from it); symbols beyond are ignored.
void read_transport_wide(const Packet& pkt, RtcpFeedback& fb, size_t& arrivals_left) {
  const uint8_t* p = pkt.bytes.data();
  const size_t end = pkt.bytes.size();
  const uint16_t base_seq = read_u16(p + 12);
  const size_t status_count = std::min<size_t>(read_u16(p + 14), arrivals_left);
  // 24-bit signed reference time in multiples of 64 ms.
  int32_t reference = static_cast<int32_t>((p[16] << 16) | (p[17] << 8) | p[18]);
  if (reference & 0x800000) reference -= 0x1000000;

  std::vector<uint8_t> symbols;
  symbols.reserve(std::min(status_count, (end - 20) * 14));
  size_t off = 20;
  while (symbols.size() < status_count && off + 2 <= end) {
    const uint16_t chunk = read_u16(p + off);
    off += 2;
    const size_t room = status_count - symbols.size();
    if ((chunk & 0x8000) == 0) {
      const uint8_t symbol = static_cast<uint8_t>((chunk >> 13) & 0x3);
      const size_t run = std::min<size_t>(chunk & 0x1FFF, room);
      symbols.insert(symbols.end(), run, symbol);
    } else if (chunk & 0x4000) {
      for (size_t i = 0; i < 7 && i < room; ++i) {
        symbols.push_back(static_cast<uint8_t>((chunk >> (12 - 2 * i)) & 0x3));
      }
    } else {
      for (size_t i = 0; i < 14 && i < room; ++i) {
        symbols.push_back(static_cast<uint8_t>((chunk >> (13 - i)) & 0x1));
      }
    }
  }

  int64_t t = static_cast<int64_t>(reference) * 64'000;
  uint16_t seq = base_seq;
  for (uint8_t symbol : symbols) {
    if (symbol == 1) {
      if (off + 1 > end) break;
      t += static_cast<int64_t>(p[off]) * 250;
      off += 1;
    } else if (symbol == 2) {
      if (off + 2 > end) break;
      t += static_cast<int64_t>(static_cast<int16_t>(read_u16(p + off))) * 250;
      off += 2;
    }
    fb.twcc.push_back(TwccArrival{symbol == 1 || symbol == 2, t, seq});
    --arrivals_left;
    seq = static_cast<uint16_t>(seq + 1);
  }
}

void request_keyframe(RtcpFeedback& fb, uint32_t ssrc) {
  if (RungFeedback* rung = rung_for(fb, ssrc)) {
    rung->keyframe_requested = true;
  } else {
    fb.keyframe_requested = true;
  }
}

// PLI names the stream in the media SSRC field. FIR (RFC 5104 4.3.1) leaves that field unused
// and names each target in an 8-byte FCI entry (SSRC, command sequence number, reserved).
void read_keyframe_request(const Packet& pkt, RtcpFeedback& fb, uint32_t main_ssrc) {
  const uint32_t media_ssrc = pkt.length_words >= 2 ? read_u32(pkt.bytes.data() + 8) : main_ssrc;
  if (pkt.count_or_format == kPsfbFir) {
    bool any_entry = false;
    for (size_t off = 12; off + 8 <= pkt.bytes.size(); off += 8) {
      request_keyframe(fb, read_u32(pkt.bytes.data() + off));
      any_entry = true;
    }
    if (any_entry) return;
  }
  request_keyframe(fb, media_ssrc);
}

}  // namespace

static_assert(kMaxTwccArrivalsPerDatagram == kTwccHistorySize);

void parse_rtcp_compound(std::span<const uint8_t> datagram, RtcpFeedback& feedback,
                         uint32_t main_ssrc) {
  size_t off = 0;
  // A few bytes of run-length chunks can describe 65,535 packets per feedback packet; more than
  // the send history holds could never be joined with it.
  size_t arrivals_left = kMaxTwccArrivalsPerDatagram;
  while (datagram.size() - off >= 4) {
    const uint8_t* h = datagram.data() + off;
    if ((h[0] & 0xC0) != 0x80) break;
    const uint16_t length_words = read_u16(h + 2);
    const size_t packet_size = 4 + 4 * static_cast<size_t>(length_words);
    if (packet_size > datagram.size() - off) break;
    const Packet pkt{datagram.subspan(off, packet_size), static_cast<uint8_t>(h[0] & 0x1F), h[1],
                     length_words};

    switch (pkt.type) {
      case kRtcpSenderReport:
        if (length_words >= 12) read_report_blocks(pkt, 28, feedback, main_ssrc);
        break;
      case kRtcpReceiverReport:
        if (length_words >= 7) read_report_blocks(pkt, 8, feedback, main_ssrc);
        break;
      case kRtcpTransportFeedback:
        if (pkt.count_or_format == kRtpfbGenericNack && length_words >= 2) {
          read_generic_nack(pkt, feedback);
        } else if (pkt.count_or_format == kRtpfbTransportWide && length_words >= 4) {
          read_transport_wide(pkt, feedback, arrivals_left);
        }
        break;
      case kRtcpPayloadFeedback:
        if (pkt.count_or_format == kPsfbPli || pkt.count_or_format == kPsfbFir) {
          read_keyframe_request(pkt, feedback, main_ssrc);
        }
        break;
      default:
        break;
    }
    off += packet_size;
  }
}

NackOutcome handle_nack(RtpStream& stream, std::span<const uint16_t> nacks) {
  NackOutcome out;
  stream.frame_wait = Duration::zero();
  // Nothing asked, nothing refused: an empty list neither counts nor logs a refusal.
  if (nacks.empty()) return out;
  if (stream.srtp && !stream.rtx) {
    note_srtp_failure("same-SSRC retransmit refused under SRTP (enable RTX)");
    out.rtx_dropped = static_cast<uint32_t>(std::min<size_t>(nacks.size(), UINT32_MAX));
    return out;
  }

  // Base temporal layer first; equal keys keep their (ascending) order.
  std::vector<uint16_t> order = std::move(stream.nack_scratch);
  order.assign(nacks.begin(), nacks.end());
  if (order.size() >= 2) {
    auto key = [&](uint16_t seq) -> unsigned {
      const RtxSlot& slot = stream.rtx_history[seq & (kRtxHistorySize - 1)];
      return slot.packet && slot.seq == seq ? (slot.priority & 0xfffu) : 0u;
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](uint16_t a, uint16_t b) { return key(a) < key(b); });
  }

  const size_t overhead = (stream.srtp ? kSrtpTagLen : 0) + (stream.rtx ? 2 : 0);
  for (uint16_t seq : order) {
    const RtxSlot& slot = stream.rtx_history[seq & (kRtxHistorySize - 1)];
    if (!slot.packet || slot.seq != seq) continue;  // overwritten or never sent
    stream.rtx_scratch.assign(slot.packet->begin(), slot.packet->end());
    const uint64_t size = stream.rtx_scratch.size() + overhead;

    if (stream.rtx_budget_bps != 0) {
      const Instant now = stream.clock->now();
      if (now - stream.rtx_window_start >= std::chrono::seconds(1)) {
        stream.rtx_window_start = now;
        stream.rtx_window_bytes = 0;
      }
      if ((stream.rtx_window_bytes + size) * 8 > stream.rtx_budget_bps) {
        ++out.rtx_dropped;
        continue;
      }
      stream.rtx_window_bytes += size;
    }

    pace_packet(stream, static_cast<size_t>(size));
    if (auto sent = send_rtx_copy(stream)) {
      ++out.rtx_sent;
      out.rtx_bytes += sent->size;
    } else {
      ++out.rtx_dropped;
    }
  }

  stream.nack_scratch = std::move(order);
  capture_counters().rtx_pkts.fetch_add(out.rtx_sent);
  return out;
}

}  // namespace vedur::capture::wire
