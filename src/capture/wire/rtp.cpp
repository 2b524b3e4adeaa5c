#include "capture/wire/rtp.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "core/log.h"
#include "core/random.h"

namespace vedur::capture::wire {

namespace {

constexpr std::string_view kNetTarget = "app_lib::capture::wire::net";
constexpr Duration kFrameAllowance = std::chrono::milliseconds(50);
constexpr Duration kPacerLastSleep = std::chrono::nanoseconds(49'000'001);
constexpr Duration kMinSleep = std::chrono::milliseconds(1);
constexpr Duration kWritablePoll = std::chrono::milliseconds(5);
constexpr Duration kReportInterval = std::chrono::seconds(2);
constexpr uint64_t kNtpUnixOffset = 2'208'988'800ULL;
constexpr std::string_view kNoSendState = "no SRTP send state for the stream's SSRC";

std::atomic<uint64_t> srtp_failures{0};

inline void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void push_be16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void push_be32(std::vector<uint8_t>& b, uint32_t v) {
  push_be16(b, static_cast<uint16_t>(v >> 16));
  push_be16(b, static_cast<uint16_t>(v));
}

// The pacer's loop; answers the instant it let the packet go.
Instant pace(RtpStream& s, size_t size);

void apply_pacer(RtpStream& s, uint32_t bps) {
  auto p = pacer_settings(bps);
  s.rate_bps = p.rate_bps;
  s.rate_bytes = p.rate_bytes;
  s.burst = p.burst;
  s.tokens = p.burst;
}

// The shared part of a new stream: histories, counters, instants, pacer with a full bucket.
RtpStream fresh_stream(std::shared_ptr<os::net::UdpSocket> socket, core::Clock& clock,
                       Instant start, uint32_t ssrc, uint8_t payload_type, uint32_t pacing_bps) {
  RtpStream s;
  s.ssrc = ssrc;
  s.payload_type = payload_type;
  s.seq = core::random_nonzero_u16();
  s.socket = std::move(socket);
  s.clock = &clock;
  s.start = start;
  s.twcc_history.resize(kTwccHistorySize);
  s.rtx_history.resize(kRtxHistorySize);
  s.rtx_scratch.reserve(1300);
  s.sr_scratch.reserve(28 + kSrtcpTrailerLen);
  const Instant now = clock.now();
  s.last_sr = now - kReportInterval;
  s.sr_ssrc = ssrc;
  s.last_refill = now;
  s.rtx_window_start = now;
  apply_pacer(s, pacing_bps);
  return s;
}

}  // namespace

PacerSettings pacer_settings(uint32_t bps) {
  const uint32_t r = std::max<uint32_t>(bps, 1);
  const double rate_bytes = static_cast<double>(uint64_t{r} * 5 / 2) * 0.125;
  return {r, rate_bytes, std::min(rate_bytes * 0.04, kMaxBurstBytes)};
}

RtpStream make_rtp_stream(std::shared_ptr<os::net::UdpSocket> socket, uint32_t ssrc,
                          uint8_t payload_type, core::Clock& clock) {
  return fresh_stream(std::move(socket), clock, clock.now(), ssrc, payload_type,
                      kDefaultPacingBps);
}

Result<RtpStream> connect_rtp_stream(const os::net::SocketAddr& peer, uint32_t ssrc,
                                     uint8_t payload_type, core::Clock& clock) {
  auto sock = os::net::open_connected_udp(peer, kMediaSendBuffer);
  if (!sock) return tl::unexpected(sock.error());
  if (auto nb = (*sock)->set_nonblocking(true); !nb) {
    return Errf("set non-blocking: {}", nb.error().text());
  }
  return make_rtp_stream(std::shared_ptr<os::net::UdpSocket>(std::move(*sock)), ssrc,
                         payload_type, clock);
}

RtpStream derive_rtp_stream(const RtpStream& base, uint32_t ssrc, uint8_t payload_type,
                            std::optional<uint32_t> rtx_ssrc) {
  RtpStream s = fresh_stream(base.socket, *base.clock, base.start, ssrc, payload_type,
                             base.rate_bps);
  s.srtp = base.srtp;
  if (rtx_ssrc && base.rtx) {
    s.rtx = RtxConfig{*rtx_ssrc, core::random_nonzero_u16(), base.rtx->rtx_payload_type};
  }
  if (s.srtp) {
    s.srtp_state = SrtpSendState::for_ssrc(ssrc);
    if (s.rtx) s.rtx_srtp_state = SrtpSendState::for_ssrc(s.rtx->rtx_ssrc);
  }
  return s;
}

void write_rtp_header(RtpStream& s, std::vector<uint8_t>& buf, bool marker, uint32_t timestamp,
                      std::optional<std::span<const uint8_t>> descriptor) {
  const bool with_dd = s.dd_ext_id != 0 && descriptor.has_value();
  const bool extended = s.twcc_ext_id != 0 || with_dd;
  buf.clear();
  buf.push_back(extended ? 0x90 : 0x80);
  buf.push_back(static_cast<uint8_t>((marker ? 0x80 : 0) | (s.payload_type & 0x7f)));
  push_be16(buf, s.seq);
  push_be32(buf, timestamp);
  push_be32(buf, s.ssrc);
  s.seq = static_cast<uint16_t>(s.seq + 1);
  if (s.seq == 0) ++s.seq_cycles;
  if (!extended) return;

  const size_t ext_start = buf.size();
  for (uint8_t b : {0x10, 0x00, 0x00, 0x00}) buf.push_back(b);
  if (s.twcc_ext_id != 0) {
    for (uint8_t b : {s.twcc_ext_id, uint8_t{2}, uint8_t{0}, uint8_t{0}}) buf.push_back(b);
  }
  if (with_dd) {
    const size_t n = std::min<size_t>(descriptor->size(), 255);
    buf.push_back(s.dd_ext_id);
    buf.push_back(static_cast<uint8_t>(n));
    buf.insert(buf.end(), descriptor->begin(), descriptor->begin() + static_cast<ptrdiff_t>(n));
  }
  while ((buf.size() - ext_start) % 4 != 0) buf.push_back(0);
  put_be16(buf.data() + ext_start + 2, static_cast<uint16_t>((buf.size() - ext_start - 4) / 4));
}

uint64_t extended_seq(const RtpStream& s, uint16_t seq) {
  const uint64_t next = (s.seq_cycles << 16) | s.seq;
  return next - static_cast<uint16_t>(s.seq - seq);
}

size_t rtp_header_length(std::span<const uint8_t> p) {
  if (p.empty()) return 0;
  size_t h = 12 + 4 * size_t{static_cast<uint8_t>(p[0] & 0x0F)};
  if ((p[0] & 0x10) && p.size() >= h + 4) h += 4 + 4 * ((size_t{p[h + 2]} << 8) | p[h + 3]);
  return std::min(h, p.size());
}

void note_srtp_failure(std::string_view error) {
  const uint64_t n = srtp_failures.fetch_add(1) + 1;
  if (thinned_failure(n)) {
    LOG_ERROR(kNetTarget, "[NativeCapture] SRTP failure (#{}): {}", n, error);
  }
}

uint64_t srtp_failure_count() { return srtp_failures.load(); }

namespace {

// Protects an outgoing packet in place with `transform` under `state`. False, with the failure
// counted, when it must not leave: no state (`no_state` says why) or the transform failed.
template <class Transform>
bool protect_or_drop(std::optional<SrtpSendState>& state, std::string_view no_state,
                     const SrtpContext& ctx, std::vector<uint8_t>& packet, Transform transform) {
  if (!state) {
    note_srtp_failure(no_state);
    return false;
  }
  if (auto r = transform(*state, ctx, packet); !r) {
    note_srtp_failure(r.error());
    return false;
  }
  return true;
}

}  // namespace

void send_rtp_packet(RtpStream& s, std::vector<uint8_t>& packet) {
  std::optional<uint16_t> stamped;
  if (s.twcc_ext_id != 0 && packet.size() >= 20) {
    put_be16(packet.data() + 18, s.twcc_seq);
    stamped = s.twcc_seq;
    s.twcc_seq = static_cast<uint16_t>(s.twcc_seq + 1);
  }
  s.packet_count += 1;
  s.octet_count += static_cast<uint32_t>(packet.size() - rtp_header_length(packet));

  if (packet.size() >= 4) {
    const uint16_t seq = static_cast<uint16_t>(packet[2] << 8 | packet[3]);
    RtxSlot& slot = s.rtx_history[seq & (kRtxHistorySize - 1)];
    if (slot.packet) {
      slot.packet->assign(packet.begin(), packet.end());
    } else {
      slot.packet.emplace(packet.begin(), packet.end());
    }
    slot.seq = seq;
    slot.ext_seq = extended_seq(s, seq);
    slot.frame_ts = s.frame_ts;
    slot.priority = s.priority;
  }

  // Media never leaves in the clear once SRTP is on.
  if (s.srtp && !protect_or_drop(s.srtp_state, kNoSendState, *s.srtp, packet, srtp_protect_rtp)) {
    return;
  }

  const Instant paced = pace(s, packet.size());
  if (stamped) {
    s.twcc_history[*stamped & (kTwccHistorySize - 1)] =
        TwccSlot{paced, *stamped, static_cast<uint32_t>(packet.size())};
  }
  send_datagram(*s.socket, packet, *s.clock, s.frame_wait);
}

void pace_packet(RtpStream& s, size_t size) { (void)pace(s, size); }

namespace {
Instant pace(RtpStream& s, size_t size) {
  const double need = static_cast<double>(size);
  Instant now;
  for (;;) {
    now = s.clock->now();
    const double elapsed = std::chrono::duration<double>(now - s.last_refill).count();
    s.tokens = std::min(s.tokens + std::max(elapsed, 0.0) * s.rate_bytes, s.burst);
    if (std::isnan(s.tokens)) s.tokens = s.burst;
    s.last_refill = now;

    const double deficit = need - s.tokens;
    if (deficit <= 0) break;
    // Waits past the frame's allowance are cut below anyway; keep the conversion in range.
    const double wait_s = std::min(deficit / s.rate_bytes, 1.0);
    const Duration wait(static_cast<int64_t>(std::llround(wait_s * 1e9)));
    if (wait <= Duration::zero() || std::isnan(wait_s)) break;
    if (s.frame_wait >= kPacerLastSleep) break;  // allowance spent: send regardless

    const Duration w = std::min(std::max(wait, kMinSleep), kFrameAllowance - s.frame_wait);
    const Instant before = s.clock->now();
    s.clock->sleep_until(before + w);
    s.frame_wait += s.clock->now() - before;
  }
  s.tokens = std::max(s.tokens - need, 0.0);
  return now;
}
}  // namespace

void send_datagram(os::net::UdpSocket& socket, std::span<const uint8_t> bytes, core::Clock& clock,
                   Duration& frame_wait) {
  if (bytes.size() > size_t{std::numeric_limits<int32_t>::max()}) {
    bytes = bytes.first(size_t{std::numeric_limits<int32_t>::max()});
  }
  for (int attempt = 1;; ++attempt) {
    auto r = socket.send(bytes);
    if (r || !r.error().would_block()) return;  // sent, or dropped on a hard error
    // A frame that has waited 50 ms gives up on a full send buffer; so does the fourth try.
    if (attempt == 4 || frame_wait >= kFrameAllowance) return;
    const Instant before = clock.now();
    (void)socket.poll_writable(kWritablePoll);
    frame_wait += clock.now() - before;
  }
}

std::optional<RtxSent> send_rtx_copy(RtpStream& s) {
  std::vector<uint8_t>& p = s.rtx_scratch;
  if (p.size() < 12) return std::nullopt;
  if (s.rtx) {
    const size_t h = rtp_header_length(p);
    const uint8_t osn[2] = {p[2], p[3]};
    p.insert(p.begin() + static_cast<ptrdiff_t>(h), osn, osn + 2);
    p[1] = static_cast<uint8_t>((p[1] & 0x80) | (s.rtx->rtx_payload_type & 0x7f));
    put_be16(p.data() + 2, s.rtx->rtx_seq);
    s.rtx->rtx_seq = static_cast<uint16_t>(s.rtx->rtx_seq + 1);
    put_be32(p.data() + 8, s.rtx->rtx_ssrc);
  }
  std::optional<uint16_t> stamped;
  if (s.twcc_ext_id != 0 && p.size() >= 20) {
    put_be16(p.data() + 18, s.twcc_seq);
    stamped = s.twcc_seq;
    s.twcc_seq = static_cast<uint16_t>(s.twcc_seq + 1);
  }
  const uint32_t payload_octets = static_cast<uint32_t>(p.size() - rtp_header_length(p));

  if (s.srtp) {
    // Without RTX there is no state to protect a same-SSRC resend with: it is refused rather
    // than sent in the clear.
    std::optional<SrtpSendState> without_rtx;
    if (!protect_or_drop(s.rtx ? s.rtx_srtp_state : without_rtx,
                         "same-SSRC retransmit refused under SRTP (enable RTX)", *s.srtp, p,
                         srtp_protect_rtp)) {
      return std::nullopt;
    }
  }
  const auto size = static_cast<uint32_t>(p.size());
  if (stamped) {
    s.twcc_history[*stamped & (kTwccHistorySize - 1)] = TwccSlot{s.clock->now(), *stamped, size};
  }
  send_datagram(*s.socket, p, *s.clock, s.frame_wait);
  if (!s.rtx) {
    s.packet_count += 1;
    s.octet_count += payload_octets;
  }
  return RtxSent{size, stamped};
}

uint32_t rtp_timestamp_at(const RtpStream& s, Instant at) {
  if (at <= s.start) return 0;
  const auto d = at - s.start;
  const auto secs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  const auto nanos = static_cast<uint64_t>((d - std::chrono::seconds(secs)).count());
  return static_cast<uint32_t>(secs * kRtpVideoClock + nanos * kRtpVideoClock / 1'000'000'000ULL);
}

void build_sender_report(std::vector<uint8_t>& out, uint32_t ssrc, core::WallTime wall,
                         uint32_t rtp_timestamp, uint32_t packet_count, uint32_t octet_count) {
  uint32_t ntp_secs = static_cast<uint32_t>(kNtpUnixOffset);
  uint32_t ntp_frac = 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
  if (ns >= 0) {
    const auto secs = static_cast<uint64_t>(ns / 1'000'000'000);
    const auto sub = static_cast<uint64_t>(ns % 1'000'000'000);
    ntp_secs = static_cast<uint32_t>(secs + kNtpUnixOffset);
    ntp_frac = static_cast<uint32_t>((sub << 32) / 1'000'000'000ULL);
  }
  out.clear();
  for (uint8_t b : {0x80, 0xC8, 0x00, 0x06}) out.push_back(b);
  push_be32(out, ssrc);
  push_be32(out, ntp_secs);
  push_be32(out, ntp_frac);
  push_be32(out, rtp_timestamp);
  push_be32(out, packet_count);
  push_be32(out, octet_count);
}

void send_sender_report(RtpStream& s) {
  const Instant now = s.clock->now();
  const uint32_t rtp_ts = rtp_timestamp_at(s, now);
  if (now - s.last_sr < kReportInterval) return;
  s.last_sr = now;

  std::vector<uint8_t>& sr = s.sr_scratch;
  build_sender_report(sr, s.sr_ssrc, s.clock->wall_now(), rtp_ts, s.packet_count, s.octet_count);
  if (s.srtp && !protect_or_drop(s.srtp_state, kNoSendState, *s.srtp, sr, srtcp_transform)) {
    return;
  }
  (void)s.socket->send(sr);
}

}  // namespace vedur::capture::wire
