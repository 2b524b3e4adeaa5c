#include "capture/wire/h264_rtp.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vedur::capture::wire {

namespace {

constexpr uint8_t kNalIdr = 5;
constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;
constexpr uint8_t kFuA = 28;

bool starts_with_start_code(std::span<const uint8_t> d) {
  if (d.size() >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) return true;
  return d.size() >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1;
}

constexpr size_t kNoStartCode = SIZE_MAX;

// Position of the next 00 00 01 at or after `from`, or kNoStartCode.
size_t find_start_code(std::span<const uint8_t> d, size_t from) {
  while (from + 3 <= d.size()) {
    // Find the 01, then look back for the two zeros.
    const void* hit = std::memchr(d.data() + from + 2, 1, d.size() - from - 2);
    if (!hit) return kNoStartCode;
    size_t one = static_cast<size_t>(static_cast<const uint8_t*>(hit) - d.data());
    if (d[one - 1] == 0 && d[one - 2] == 0) return one - 2;
    from = one - 1;
  }
  return kNoStartCode;
}

void split_annex_b(std::span<const uint8_t> au, NalList& out) {
  size_t begin = au[2] == 1 ? 3 : 4;
  for (size_t at = find_start_code(au, begin); at != kNoStartCode; at = find_start_code(au, begin)) {
    // A 4-byte start code is a 3-byte one with a zero before it.
    size_t end = (at > begin && au[at - 1] == 0) ? at - 1 : at;
    if (end > begin) out.push_back(au.subspan(begin, end - begin));
    begin = at + 3;
  }
  if (au.size() > begin) out.push_back(au.subspan(begin));
}

void split_length_prefixed(std::span<const uint8_t> au, NalList& out) {
  size_t pos = 0;
  while (au.size() - pos >= 4) {
    uint32_t len = (uint32_t{au[pos]} << 24) | (uint32_t{au[pos + 1]} << 16) |
                   (uint32_t{au[pos + 2]} << 8) | uint32_t{au[pos + 3]};
    if (len == 0 || len > au.size() - pos - 4) break;
    out.push_back(au.subspan(pos + 4, len));
    pos += 4 + len;
  }
  if (out.empty()) out.push_back(au);
}

}  // namespace

uint8_t h264_nal_type(std::span<const uint8_t> nal) {
  return nal.empty() ? 0 : static_cast<uint8_t>(nal[0] & 0x1f);
}

void split_h264_access_unit(std::span<const uint8_t> au, NalList& out) {
  out.clear();
  if (au.empty()) return;
  if (au.size() <= 3) {
    bool bare_start_code = au.size() == 3 && au[0] == 0 && au[1] == 0 && au[2] == 1;
    if (!bare_start_code) out.push_back(au);
    return;
  }
  if (starts_with_start_code(au)) {
    split_annex_b(au, out);
  } else {
    split_length_prefixed(au, out);
  }
}

H264Fragments h264_fragments(size_t nal_length) {
  if (nal_length <= kH264MaxSingleNal) return {1, nal_length};
  size_t rest = nal_length - 1;
  size_t count = (rest + kFuaMaxPiece - 1) / kFuaMaxPiece;
  return {count, (rest + count - 1) / count};
}

void append_h264_payload(std::span<const uint8_t> nal, H264Fragments frag, size_t index,
                         std::vector<uint8_t>& out) {
  if (frag.count <= 1) {
    out.insert(out.end(), nal.begin(), nal.end());
    return;
  }
  const uint8_t first = nal[0];
  const size_t begin = 1 + index * frag.chunk;
  const size_t len = std::min(frag.chunk, nal.size() - begin);
  uint8_t header = first & 0x1f;
  if (index == 0) header |= 0x80;
  if (index + 1 == frag.count) header |= 0x40;
  out.push_back(static_cast<uint8_t>((first & 0x60) | kFuA));
  out.push_back(header);
  out.insert(out.end(), nal.begin() + static_cast<std::ptrdiff_t>(begin),
             nal.begin() + static_cast<std::ptrdiff_t>(begin + len));
}

H264Packetiser new_h264_packetiser() {
  H264Packetiser p;
  p.packet.reserve(kVideoPacketCapacity);
  return p;
}

void plan_h264_access_unit(H264Packetiser& p, std::span<const uint8_t> au) {
  split_h264_access_unit(au, p.split);
  p.to_send.clear();
  bool has_idr = false;
  bool has_sps = false;
  for (auto nal : p.split) {
    uint8_t type = h264_nal_type(nal);
    has_idr |= type == kNalIdr;
    has_sps |= type == kNalSps;
  }
  if (has_sps) {
    // Refilled in place, so the cache's storage is reused while the set keeps its shape.
    auto is_param_set = [](std::span<const uint8_t> nal) {
      uint8_t type = h264_nal_type(nal);
      return type == kNalSps || type == kNalPps;
    };
    p.param_sets.resize(static_cast<size_t>(std::count_if(p.split.begin(), p.split.end(), is_param_set)));
    size_t k = 0;
    for (auto nal : p.split) {
      if (is_param_set(nal)) p.param_sets[k++].assign(nal.begin(), nal.end());
    }
  } else if (has_idr) {
    for (const auto& ps : p.param_sets) p.to_send.emplace_back(ps);
  }
  p.to_send.insert(p.to_send.end(), p.split.begin(), p.split.end());
}

void send_h264_nal(RtpStream& stream, H264Packetiser& p, std::span<const uint8_t> nal,
                   uint32_t timestamp, bool marker_if_last) {
  if (nal.empty()) return;
  const H264Fragments frag = h264_fragments(nal.size());
  for (size_t i = 0; i < frag.count; ++i) {
    const bool marker = marker_if_last && i + 1 == frag.count;
    write_rtp_header(stream, p.packet, marker, timestamp);
    append_h264_payload(nal, frag, i, p.packet);
    send_rtp_packet(stream, p.packet);
  }
}

bool send_h264_access_unit(RtpStream& stream, H264Packetiser& p, std::span<const uint8_t> au,
                           uint32_t timestamp) {
  plan_h264_access_unit(p, au);
  for (size_t i = 0; i < p.to_send.size(); ++i) {
    send_h264_nal(stream, p, p.to_send[i], timestamp, i + 1 == p.to_send.size());
  }
  return !p.to_send.empty();
}

}  // namespace vedur::capture::wire
