#pragma once
// A receiver for an Opus audio RTP stream (RFC 3550, RFC 7587) on a real UDP socket on the
// loopback interface: it unprotects SRTP/SRTCP with libsrtp2 when keyed, reads the RTP headers,
// tells sender reports apart, and decodes the Opus payloads in sequence order with libopus
// (loss concealment for missing packets) to 48 kHz stereo. Independent of the product's code.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "rtp_reader.h"

namespace vedur_peers {

class SrtpPeer;

class OpusRtpReceiver {
 public:
  struct Received {
    RtpPacket packet;
    std::chrono::steady_clock::time_point at;
  };
  struct Report {
    uint32_t ssrc = 0;
    uint32_t rtp_timestamp = 0;
    uint32_t packet_count = 0;
    uint32_t octet_count = 0;
  };

  // Binds 127.0.0.1 (or ::1) on an ephemeral port. With `srtp_master` (30 bytes of key and
  // salt) every datagram must unprotect.
  OpusRtpReceiver(bool ipv6, std::optional<std::vector<uint8_t>> srtp_master);
  ~OpusRtpReceiver();
  OpusRtpReceiver(const OpusRtpReceiver&) = delete;
  OpusRtpReceiver& operator=(const OpusRtpReceiver&) = delete;

  uint16_t port() const { return port_; }

  // Waits up to `timeout` for at least `count` audio packets in all; answers how many came.
  size_t wait_for_packets(size_t count, std::chrono::milliseconds timeout);
  size_t packet_count() const;

  std::vector<Received> packets() const;
  std::vector<Report> reports() const;
  // Decoded audio of packets [first, last) in arrival order, 48 kHz stereo interleaved.
  std::vector<float> pcm(size_t first, size_t last) const;
  uint64_t srtp_failures() const { return srtp_failures_.load(); }
  uint64_t decode_failures() const { return decode_failures_.load(); }
  // Whether everything that reached the socket has been taken in (over loopback a datagram is
  // in the socket when the sender's call returns).
  bool drained() const;
  // Datagrams the kernel dropped at the socket because its receive buffer was full.
  uint64_t socket_drops() const;

 private:
  void run();
  void take(std::vector<uint8_t> datagram);

  int fd_ = -1;
  uint16_t port_ = 0;
  bool ipv6_ = false;
  // Held while a datagram is read and taken in.
  mutable std::mutex reading_;
  std::unique_ptr<SrtpPeer> srtp_;
  std::atomic<bool> stop_{false};
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Received> packets_;
  std::vector<Report> reports_;
  std::vector<std::vector<float>> decoded_;  // one entry per packet: concealment + frame
  void* decoder_ = nullptr;
  std::optional<uint16_t> last_seq_;
  std::atomic<uint64_t> srtp_failures_{0};
  std::atomic<uint64_t> decode_failures_{0};
};

}  // namespace vedur_peers
