#include "opus_rtp_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <opus/opus.h>

#include <condition_variable>
#include <stdexcept>

#include "loopback_udp.h"
#include "srtp_peer.h"

namespace vedur_peers {

OpusRtpReceiver::OpusRtpReceiver(bool ipv6, std::optional<std::vector<uint8_t>> srtp_master) {
  const LoopbackUdp udp = open_loopback_udp(ipv6);
  fd_ = udp.fd;
  port_ = udp.port;
  ipv6_ = ipv6;
  if (srtp_master) srtp_ = std::make_unique<SrtpPeer>(*srtp_master, SrtpPeer::Direction::Inbound);
  int err = 0;
  decoder_ = opus_decoder_create(48000, 2, &err);
  if (err != OPUS_OK) throw std::runtime_error("opus_decoder_create");
  thread_ = std::thread([this] { run(); });
}

OpusRtpReceiver::~OpusRtpReceiver() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  opus_decoder_destroy(static_cast<OpusDecoder*>(decoder_));
}

void OpusRtpReceiver::run() {
  std::vector<uint8_t> buf(2048);
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    std::lock_guard reading(reading_);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) continue;
    take(std::vector<uint8_t>(buf.begin(), buf.begin() + n));
  }
}

bool OpusRtpReceiver::drained() const {
  std::lock_guard reading(reading_);
  int waiting = 0;
  return ::ioctl(fd_, FIONREAD, &waiting) == 0 && waiting == 0;
}

uint64_t OpusRtpReceiver::socket_drops() const { return loopback_udp_drops(ipv6_, port_); }

void OpusRtpReceiver::take(std::vector<uint8_t> d) {
  if (d.size() < 8) return;
  const bool rtcp = d[1] == 200;  // a sender report (RFC 3550 section 6.4.1)
  if (srtp_) {
    int st = rtcp ? srtp_->unprotect_rtcp(d) : srtp_->unprotect_rtp(d);
    if (st != 0) {
      ++srtp_failures_;
      return;
    }
  }
  std::lock_guard lock(mutex_);
  if (rtcp) {
    if (d.size() < 28) return;
    auto u32 = [&](size_t at) {
      return uint32_t{d[at]} << 24 | uint32_t{d[at + 1]} << 16 | uint32_t{d[at + 2]} << 8 | d[at + 3];
    };
    reports_.push_back({u32(4), u32(16), u32(20), u32(24)});
    return;
  }
  std::string error;
  auto pkt = parse_rtp_packet(d, &error);
  if (!pkt) return;
  auto* dec = static_cast<OpusDecoder*>(decoder_);
  std::vector<float> out;
  std::vector<float> frame(5760 * 2);
  if (last_seq_) {
    const uint16_t missing = static_cast<uint16_t>(pkt->sequence - *last_seq_ - 1);
    for (uint16_t i = 0; i < missing && i < 50; ++i) {
      int got = opus_decode_float(dec, nullptr, 0, frame.data(), 960, 0);
      if (got > 0) out.insert(out.end(), frame.begin(), frame.begin() + got * 2);
    }
  }
  last_seq_ = pkt->sequence;
  int got = opus_decode_float(dec, pkt->payload.data(), static_cast<opus_int32>(pkt->payload.size()),
                              frame.data(), 5760, 0);
  if (got < 0) {
    ++decode_failures_;
  } else {
    out.insert(out.end(), frame.begin(), frame.begin() + got * 2);
  }
  decoded_.push_back(std::move(out));
  packets_.push_back({std::move(*pkt), std::chrono::steady_clock::now()});
  arrived_.notify_all();
}

size_t OpusRtpReceiver::wait_for_packets(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  arrived_.wait_for(lock, timeout, [&] { return packets_.size() >= count; });
  return packets_.size();
}

size_t OpusRtpReceiver::packet_count() const {
  std::lock_guard lock(mutex_);
  return packets_.size();
}

std::vector<OpusRtpReceiver::Received> OpusRtpReceiver::packets() const {
  std::lock_guard lock(mutex_);
  return packets_;
}

std::vector<OpusRtpReceiver::Report> OpusRtpReceiver::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

std::vector<float> OpusRtpReceiver::pcm(size_t first, size_t last) const {
  std::lock_guard lock(mutex_);
  std::vector<float> out;
  for (size_t i = first; i < last && i < decoded_.size(); ++i)
    out.insert(out.end(), decoded_[i].begin(), decoded_[i].end());
  return out;
}

}  // namespace vedur_peers
