#include "capture/wire/av1_rtp.h"

#include <algorithm>
#include <optional>

#include "capture/wire/h264_rtp.h"
#include "core/log.h"

namespace vedur::capture::wire {

namespace {

constexpr uint8_t kObuExtensionFlag = 0x04;
constexpr uint8_t kObuHasSizeField = 0x02;
constexpr size_t kMaxLeb128Bytes = 8;

constexpr char kTraceTarget[] = "app_lib::capture::wire::av1_rtp::chatter";
constexpr char kSummaryTarget[] = "app_lib::capture::wire::av1_rtp";

// Element byte i: the header bytes, then the payload.
uint8_t element_byte(const Obu& o, size_t i) {
  if (i == 0) return o.header;
  if (i == 1 && o.has_extension) return o.extension;
  return o.payload[i - o.header_size()];
}

void append_element(const Obu& o, size_t offset, size_t length, std::vector<uint8_t>& out) {
  size_t end = offset + length;
  size_t hs = o.header_size();
  for (size_t i = offset; i < std::min(end, hs); ++i) out.push_back(element_byte(o, i));
  if (end > hs) {
    size_t from = std::max(offset, hs) - hs;
    auto p = o.payload.subspan(from, end - hs - from);
    out.insert(out.end(), p.begin(), p.end());
  }
}

void append_leb128(size_t value, std::vector<uint8_t>& out) {
  do {
    uint8_t b = value & 0x7f;
    value >>= 7;
    if (value != 0) b |= 0x80;
    out.push_back(b);
  } while (value != 0);
}

uint32_t age_ms(core::Instant captured_at, core::Instant now) {
  if (now <= captured_at) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - captured_at).count();
  return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

// Builds a packet plan; `cost` counts every placed element with its length field.
struct PacketBuilder {
  Av1PacketPlan plan;
  size_t cost = 0;

  void add(size_t obu, size_t offset, size_t length) {
    plan.elements[plan.count++] = {static_cast<uint32_t>(obu), static_cast<uint32_t>(offset),
                                   static_cast<uint32_t>(length)};
    cost += length + leb128_size(length);
  }
  Av1Element take_last() {
    Av1Element e = plan.elements[--plan.count];
    cost -= e.length + leb128_size(e.length);
    return e;
  }
  // The leading part of a remainder of `rest` bytes that the budget still leaves room for, never
  // the whole remainder; 0 when not even one byte fits.
  size_t leading_part(size_t rest, size_t budget) const {
    if (cost >= budget || rest <= 1) return 0;
    return std::min(budget - cost, rest - 1);
  }
};

// The LEB128 size field of an OBU (AV1 section 4.10.5: at most 8 bytes, low group first, a
// value of at most 2^32 - 1), advancing `pos` past it. A field cut by the end of the data gives
// what was read (the payload is then cut at the end anyway); none when the field does not end
// within 8 bytes or exceeds the limit.
std::optional<uint64_t> read_obu_size(std::span<const uint8_t> data, size_t& pos) {
  uint64_t value = 0;
  for (size_t i = 0; i < kMaxLeb128Bytes; ++i) {
    if (pos >= data.size()) return value;
    const uint8_t b = data[pos++];
    value |= uint64_t{b & 0x7fu} << (7 * i);
    if (!(b & 0x80)) {
      if (value > UINT32_MAX) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace

size_t leb128_size(size_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

void parse_obus(std::span<const uint8_t> data, std::vector<Obu>& out) {
  out.clear();
  size_t pos = 0;
  const size_t n = data.size();
  while (pos < n) {
    Obu o;
    uint8_t h = data[pos];
    o.has_extension = (h & kObuExtensionFlag) != 0;
    if (pos + o.header_size() > n) break;
    o.header = static_cast<uint8_t>(h & ~kObuHasSizeField);
    o.extension = o.has_extension ? data[pos + 1] : 0;
    o.type = static_cast<uint8_t>((h & 0x78) >> 3);
    pos += o.header_size();
    size_t length = n - pos;
    if (h & kObuHasSizeField) {
      const auto size = read_obu_size(data, pos);
      if (!size) break;  // unreadable size: the rest of the unit cannot be delimited
      length = static_cast<size_t>(std::min<uint64_t>(*size, n - pos));
    }
    o.payload = data.subspan(pos, length);
    pos += length;
    out.push_back(o);
  }
}

void plan_av1_packets(std::span<const Obu> obus, std::vector<Av1PacketPlan>& out) {
  out.clear();
  size_t total = 0;
  for (const auto& o : obus) total += o.size();
  if (obus.empty()) return;
  const size_t packets = std::max<size_t>((total + kAv1PacketTarget - 1) / kAv1PacketTarget, 1);
  const size_t budget = std::max<size_t>((total + packets - 1) / packets, 1) + 4;
  const size_t count = obus.size();

  size_t obu = 0;     // next OBU to place
  size_t offset = 0;  // bytes of it already placed
  while (obu < count) {
    PacketBuilder b;
    while (obu < count) {
      size_t rest = obus[obu].size() - offset;
      bool limit = b.plan.count >= 2 && obu + 1 != count;
      if (!limit && b.cost + rest <= budget) {
        b.add(obu, offset, rest);
        ++obu;
        offset = 0;
        continue;
      }
      if (size_t part = b.leading_part(rest, budget); part > 0) {
        b.add(obu, offset, part);
        offset += part;
        break;
      }
      if (b.plan.count == 0) {
        // Only a single-byte remainder gets here: it goes whole.
        b.add(obu, offset, rest);
        ++obu;
        offset = 0;
        break;
      }
      // Not even one byte fits: cut the packet's last element instead.
      Av1Element last = b.take_last();
      if (size_t part = b.leading_part(last.length, budget); part > 0) {
        b.add(last.obu, last.offset, part);
        obu = last.obu;
        offset = last.offset + part;
        break;
      }
      // A one-byte element cannot be cut: keep it and close the packet.
      b.add(last.obu, last.offset, last.length);
      break;
    }
    out.push_back(b.plan);
  }
}

void append_av1_payload(std::span<const Obu> obus, const Av1PacketPlan& plan, bool new_sequence,
                        std::vector<uint8_t>& out) {
  const Av1Element& first = plan.elements[0];
  const Av1Element& last = plan.elements[plan.count - 1];
  uint8_t agg = static_cast<uint8_t>((plan.count & 0x3) << 4);
  if (first.offset > 0) agg |= 0x80;
  if (last.offset + last.length < obus[last.obu].size()) agg |= 0x40;
  if (new_sequence) agg |= 0x08;
  out.push_back(agg);
  for (uint8_t i = 0; i < plan.count; ++i) {
    const Av1Element& e = plan.elements[i];
    if (i + 1 < plan.count) append_leb128(e.length, out);
    append_element(obus[e.obu], e.offset, e.length, out);
  }
}

Av1Packetiser new_av1_packetiser() {
  Av1Packetiser p;
  p.packet.reserve(kVideoPacketCapacity);
  p.trace_every_unit = dd_trace_enabled();
  return p;
}

Av1UnitPlan prepare_av1_unit(Av1Packetiser& p, std::span<const uint8_t> unit) {
  parse_obus(unit, p.obus);
  std::erase_if(p.obus, [](const Obu& o) {
    return o.type == kObuTemporalDelimiter || o.type == kObuPadding;
  });
  Av1UnitPlan plan;
  auto sh = std::find_if(p.obus.begin(), p.obus.end(),
                         [](const Obu& o) { return o.type == kObuSequenceHeader; });
  plan.has_sequence_header = sh != p.obus.end();
  if (plan.has_sequence_header) {
    auto& cache = p.seq_header_cache;
    cache.clear();
    cache.push_back(sh->header);
    if (sh->has_extension) cache.push_back(sh->extension);
    cache.insert(cache.end(), sh->payload.begin(), sh->payload.end());
  }
  plan.keyframe = std::any_of(p.obus.begin(), p.obus.end(), [](const Obu& o) {
    return (o.type == kObuFrameHeader || o.type == kObuFrame) && !o.payload.empty() &&
           o.payload[0] < 0x20;
  });
  if (plan.keyframe) {
    if (!plan.has_sequence_header && !p.seq_header_cache.empty()) {
      const auto& cache = p.seq_header_cache;
      Obu cached;
      cached.header = cache[0];
      cached.has_extension = (cache[0] & kObuExtensionFlag) != 0 && cache.size() >= 2;
      cached.extension = cached.has_extension ? cache[1] : 0;
      cached.type = static_cast<uint8_t>((cache[0] & 0x78) >> 3);
      cached.payload = std::span<const uint8_t>(cache).subspan(cached.header_size());
      p.obus.insert(p.obus.begin(), cached);
      plan.has_sequence_header = true;
    }
  } else {
    std::erase_if(p.obus, [](const Obu& o) { return o.type == kObuSequenceHeader; });
    plan.has_sequence_header = false;
  }
  return plan;
}

std::string_view dd_frame_class(const std::optional<DdState>& dd) {
  if (!dd) return "none";
  return dd->keyframe ? "key" : "steady";
}

void trace_av1_unit(Av1Packetiser& p, bool keyframe, uint8_t temporal_id, size_t unit_bytes,
                    core::Instant captured_at, core::Instant now) {
  const uint32_t age = age_ms(captured_at, now);
  const uint16_t frame_number = p.dd ? p.dd->frame_number : 0;
  const uint8_t template_id = p.dd ? p.dd->template_id : 0;
  const std::string_view frame_class = dd_frame_class(p.dd);
  if (p.trace_every_unit || keyframe) {
    LOG_INFO(kTraceTarget,
             "[DDTrace] fn={} tid={} tmpl={} class={} key={} bytes={} obus={} pts_age_ms={}",
             frame_number, temporal_id, template_id, frame_class, keyframe, unit_bytes,
             p.obus.size(), age);
  }
  if (p.trace_every_unit) return;

  DdTraceWindow& w = p.trace;
  if (!w.start) {
    w.start = now;
    w.min_age_ms = age;
    w.max_age_ms = age;
  }
  ++w.frames;
  w.bytes += unit_bytes;
  w.min_age_ms = std::min(w.min_age_ms, age);
  w.max_age_ms = std::max(w.max_age_ms, age);
  const core::Duration elapsed = now - *w.start;
  if (elapsed >= std::chrono::seconds(5)) {
    const double secs = std::chrono::duration<double>(elapsed).count();
    LOG_INFO(kSummaryTarget, "[DDTrace] {} frames / {:.0f} kbps over {:.1f}s, tail fn={} class={}, pts_age {}..{}ms",
             w.frames, static_cast<double>(w.bytes) * 8.0 / secs / 1000.0, secs, frame_number,
             frame_class, w.min_age_ms, w.max_age_ms);
    w = DdTraceWindow{};
  }
}

bool send_av1_temporal_unit(RtpStream& stream, Av1Packetiser& p, std::span<const uint8_t> unit,
                            uint8_t temporal_id, uint32_t timestamp, core::Instant captured_at) {
  const Av1UnitPlan unit_plan = prepare_av1_unit(p, unit);
  if (p.obus.empty()) return false;
  if (p.dd) advance_dd_state(*p.dd, unit_plan.keyframe, temporal_id);
  trace_av1_unit(p, unit_plan.keyframe, temporal_id, unit.size(), captured_at, stream.clock->now());

  plan_av1_packets(p.obus, p.plans);
  const size_t count = p.plans.size();
  for (size_t i = 0; i < count; ++i) {
    const bool first = i == 0;
    const bool last = i + 1 == count;
    std::optional<std::span<const uint8_t>> descriptor;
    if (p.dd) {
      write_dependency_descriptor(*p.dd, first, last, p.dd_bytes);
      descriptor = std::span<const uint8_t>(p.dd_bytes);
    }
    write_rtp_header(stream, p.packet, last, timestamp, descriptor);
    append_av1_payload(p.obus, p.plans[i], first && unit_plan.has_sequence_header, p.packet);
    send_rtp_packet(stream, p.packet);
  }
  return true;
}

}  // namespace vedur::capture::wire
