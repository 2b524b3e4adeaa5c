#pragma once
// The live audio stream's RTP sender: one Opus frame per packet on its own connected UDP
// socket, SRTP when keyed, and a sender report at most every 2 s. No pacing, retransmission,
// header extension or feedback on this path.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "capture/wire/srtp.h"
#include "core/clock.h"
#include "os/net/udp.h"

namespace vedur::capture::wire {

inline constexpr uint32_t kAudioFrameTicks = 960;  // 20 ms at 48 kHz
inline constexpr size_t kAudioPacketCapacity = 1512;

struct AudioRtpSender {
  SrtpContextPtr srtp;                      // used only when srtp_state is present
  std::optional<SrtpSendState> srtp_state;  // present when SRTP is on
  core::Instant last_sr{};
  uint32_t sr_ssrc = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;  // Opus payload bytes
  std::optional<core::Instant> last_send;
  std::shared_ptr<os::net::UdpSocket> socket;
  std::vector<uint8_t> buffer;
  uint32_t ssrc = 0;
  uint32_t timestamp = 0;  // 48 kHz
  uint16_t seq = 0;
  uint8_t payload_type = 0;

  core::Clock* clock = nullptr;
  std::vector<uint8_t> sr_buffer;
  // Frames dropped so far by a failed protection or send; each kind is logged at its first
  // failure and every 300th, so a dead network does not flood the log.
  uint64_t srtp_failures = 0;
  uint64_t send_failures = 0;
};

// A sender on a connected socket: timestamp and counts 0, a random first sequence number, the
// first frame brings a sender report; SRTP on when `srtp` is given.
AudioRtpSender make_audio_rtp_sender(std::shared_ptr<os::net::UdpSocket> socket, uint32_t ssrc,
                                     uint8_t payload_type, SrtpContextPtr srtp,
                                     core::Clock& clock = core::system_clock());

// Sends one Opus frame (and a sender report when 2 s have passed). Failures are counted, logged
// at the first and every 300th of their kind, and the frame is dropped; the timestamp advances
// by one frame either way.
void send_audio_rtp(AudioRtpSender& sender, std::span<const uint8_t> opus_frame);

}  // namespace vedur::capture::wire
