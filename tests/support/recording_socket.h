#pragma once
// A UDP socket for tests: it records every datagram with the (virtual) time it was sent, can
// refuse sends as a full buffer would, and hands out queued incoming datagrams.

#include <cerrno>
#include <deque>
#include <mutex>
#include <vector>

#include "core/clock.h"
#include "os/net/udp.h"

namespace vedur::test {

class RecordingSocket final : public os::net::UdpSocket {
 public:
  struct Sent {
    std::vector<uint8_t> bytes;
    core::Instant at;
  };

  explicit RecordingSocket(core::Clock& clock) : clock_(clock) {}

  os::net::NetResult<size_t> send(std::span<const uint8_t> datagram) override {
    std::lock_guard lock(mutex_);
    ++send_calls;
    if (would_block_next > 0) {
      --would_block_next;
      return tl::unexpected(os::net::NetError{EAGAIN});
    }
    if (fail_with != 0) return tl::unexpected(os::net::NetError{fail_with});
    sent.push_back({{datagram.begin(), datagram.end()}, clock_.now()});
    return datagram.size();
  }

  os::net::NetResult<size_t> recv(std::span<uint8_t> buffer) override {
    std::lock_guard lock(mutex_);
    if (incoming.empty()) return tl::unexpected(os::net::NetError{EAGAIN});
    auto d = std::move(incoming.front());
    incoming.pop_front();
    size_t n = std::min(d.size(), buffer.size());
    std::copy(d.begin(), d.begin() + static_cast<ptrdiff_t>(n), buffer.begin());
    return n;
  }

  // A poll on a full buffer takes its whole timeout.
  os::net::NetResult<bool> poll_writable(core::Duration timeout) override {
    ++polls;
    clock_.sleep_for(timeout);
    std::lock_guard lock(mutex_);
    return would_block_next == 0;
  }

  void queue_incoming(std::vector<uint8_t> d) {
    std::lock_guard lock(mutex_);
    incoming.push_back(std::move(d));
  }

  std::vector<Sent> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(sent, {});
  }

  std::vector<Sent> sent;
  std::deque<std::vector<uint8_t>> incoming;
  int would_block_next = 0;  // the next n sends find the buffer full
  int fail_with = 0;         // errno of every send after that (0: none)
  int send_calls = 0;
  int polls = 0;

 private:
  core::Clock& clock_;
  std::mutex mutex_;
};

}  // namespace vedur::test
