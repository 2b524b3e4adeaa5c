#include "capture/wire/audio_rtp.h"

#include <cmath>
#include <limits>

#include "capture/wire/rtp.h"
#include "core/log.h"
#include "core/math.h"
#include "core/random.h"

namespace vedur::capture::wire {

namespace {
constexpr std::string_view kTarget = "app_lib::capture::wire::audio_rtp";
constexpr core::Duration kGap = std::chrono::milliseconds(250);
constexpr core::Duration kAudioReportInterval = std::chrono::seconds(2);
}  // namespace

AudioRtpSender make_audio_rtp_sender(std::shared_ptr<os::net::UdpSocket> socket, uint32_t ssrc,
                                     uint8_t payload_type, SrtpContextPtr srtp,
                                     core::Clock& clock) {
  AudioRtpSender s;
  if (srtp) s.srtp_state = SrtpSendState::for_ssrc(ssrc);
  s.srtp = std::move(srtp);
  s.last_sr = clock.now() - kAudioReportInterval;
  s.sr_ssrc = ssrc;
  s.socket = std::move(socket);
  s.buffer.reserve(kAudioPacketCapacity);
  s.ssrc = ssrc;
  s.seq = core::random_nonzero_u16();
  s.payload_type = payload_type;
  s.clock = &clock;
  s.sr_buffer.reserve(28 + kSrtcpTrailerLen);
  return s;
}

void send_audio_rtp(AudioRtpSender& s, std::span<const uint8_t> opus_frame) {
  // 1. After a pause the timestamp follows wall time, and the packet carries the marker.
  const core::Instant now = s.clock->now();
  bool marker = false;
  if (s.last_send && now - *s.last_send > kGap) {
    const double gap_s = std::chrono::duration<double>(now - *s.last_send).count();
    const double ticks = core::clamp_checked(std::floor(gap_s * 48'000.0), 0.0, 4'294'967'295.0);
    const auto advance = static_cast<uint32_t>(ticks);
    if (advance > kAudioFrameTicks) s.timestamp += advance - kAudioFrameTicks;
    marker = true;
  }
  s.last_send = now;

  // 2. Sender report.
  if (now - s.last_sr >= kAudioReportInterval) {
    s.last_sr = now;
    build_sender_report(s.sr_buffer, s.sr_ssrc, s.clock->wall_now(), s.timestamp, s.packet_count,
                        s.octet_count);
    bool ok = true;
    if (s.srtp_state) ok = srtcp_transform(*s.srtp_state, *s.srtp, s.sr_buffer).has_value();
    if (ok) (void)s.socket->send(s.sr_buffer);
  }

  // 3. The packet.
  std::vector<uint8_t>& b = s.buffer;
  b.clear();
  b.push_back(0x80);
  b.push_back(static_cast<uint8_t>((marker ? 0x80 : 0) | (s.payload_type & 0x7f)));
  b.push_back(static_cast<uint8_t>(s.seq >> 8));
  b.push_back(static_cast<uint8_t>(s.seq));
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(s.timestamp >> shift));
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(s.ssrc >> shift));
  s.seq = static_cast<uint16_t>(s.seq + 1);
  b.insert(b.end(), opus_frame.begin(), opus_frame.end());

  // 4. Protection.
  if (s.srtp_state) {
    if (auto r = srtp_protect_rtp(*s.srtp_state, *s.srtp, b); !r) {
      if (thinned_failure(++s.srtp_failures)) {
        LOG_ERROR(kTarget, "[AudioRtp] SRTP protect failed, frame dropped (#{}): {}",
                  s.srtp_failures, r.error());
      }
      s.timestamp += kAudioFrameTicks;
      return;
    }
  }

  // 5. Send; 6. count and advance whether it went out or not.
  std::span<const uint8_t> datagram(b);
  if (datagram.size() > size_t{std::numeric_limits<int32_t>::max()}) {
    datagram = datagram.first(size_t{std::numeric_limits<int32_t>::max()});
  }
  if (auto sent = s.socket->send(datagram); !sent) {
    if (thinned_failure(++s.send_failures)) {
      LOG_ERROR(kTarget, "[AudioRtp] send failed, frame dropped (#{}): {}", s.send_failures,
                sent.error().text());
    }
  }
  s.packet_count += 1;
  s.octet_count += static_cast<uint32_t>(opus_frame.size());
  s.timestamp += kAudioFrameTicks;
}

}  // namespace vedur::capture::wire
