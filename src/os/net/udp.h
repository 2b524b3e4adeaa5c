#pragma once
// The UDP sockets of the media paths: a small port (send, receive, wait for writability) and its
// real implementation over POSIX sockets, IPv4 and IPv6. Media code holds a UdpSocket, so a
// test can hand it a socket that records datagrams instead of sending them.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "core/clock.h"
#include "core/result.h"

namespace vedur::os::net {

// An IPv4 or IPv6 socket address.
class SocketAddr {
 public:
  SocketAddr();

  // "1.2.3.4:5000" or "[::1]:5000" (a scope id such as "[fe80::1%eth0]:5000" is accepted).
  static Result<SocketAddr> parse(std::string_view text);
  // The any-address with port 0 of the given family: "0.0.0.0:0" or "[::]:0".
  static SocketAddr any(bool v6);
  // The any-address of the family of `peer`, for binding a socket that will talk to it.
  static SocketAddr any_for(const SocketAddr& peer) { return any(peer.is_v6()); }
  static SocketAddr from_native(const sockaddr* sa, socklen_t len);

  bool is_v6() const;
  uint16_t port() const;
  std::string to_string() const;

  const sockaddr* native() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t native_len() const { return len_; }

  friend bool operator==(const SocketAddr& a, const SocketAddr& b);

 private:
  sockaddr_storage storage_{};
  socklen_t len_ = 0;
};

// A failed socket call: the system's error number.
struct NetError {
  int code = 0;
  bool would_block() const;
  // "{message} (os error {code})".
  std::string text() const;
};

template <class T>
using NetResult = tl::expected<T, NetError>;

// The port the media senders use. Every call is non-blocking unless it names a timeout.
class UdpSocket {
 public:
  virtual ~UdpSocket() = default;
  // Sends one datagram to the connected peer; a full send buffer is a NetError whose
  // would_block() is true.
  virtual NetResult<size_t> send(std::span<const uint8_t> datagram) = 0;
  // Receives one datagram into `buffer` (a longer one is cut); an empty queue is would_block().
  virtual NetResult<size_t> recv(std::span<uint8_t> buffer) = 0;
  // Waits until a send would not block or the timeout passes; answers whether it is writable.
  virtual NetResult<bool> poll_writable(core::Duration timeout) = 0;
};

// A real UDP socket.
class PosixUdpSocket final : public UdpSocket {
 public:
  ~PosixUdpSocket() override;
  PosixUdpSocket(const PosixUdpSocket&) = delete;
  PosixUdpSocket& operator=(const PosixUdpSocket&) = delete;

  // Opens a UDP socket of the address's family and binds it there.
  static NetResult<std::unique_ptr<PosixUdpSocket>> bind(const SocketAddr& local);

  NetResult<void> connect(const SocketAddr& peer);
  NetResult<void> set_send_buffer(int bytes);
  NetResult<void> set_nonblocking(bool on);
  NetResult<SocketAddr> local_addr() const;

  NetResult<size_t> send(std::span<const uint8_t> datagram) override;
  NetResult<size_t> recv(std::span<uint8_t> buffer) override;
  NetResult<bool> poll_writable(core::Duration timeout) override;
  // Waits until a datagram can be received or the timeout passes.
  NetResult<bool> poll_readable(core::Duration timeout);
  // Receives one datagram with its sender's address.
  NetResult<std::pair<size_t, SocketAddr>> recv_from(std::span<uint8_t> buffer);
  // Sends to an address other than the connected one (an unconnected socket's send).
  NetResult<size_t> send_to(std::span<const uint8_t> datagram, const SocketAddr& to);

  int fd() const { return fd_; }

 private:
  explicit PosixUdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Binds a socket to the any-address of the peer's family, connects it to the peer and asks for
// the given send buffer size (a refusal of that is ignored). The error text names the step that
// failed: "bind: {}" or "connect: {}".
Result<std::unique_ptr<PosixUdpSocket>> open_connected_udp(const SocketAddr& peer,
                                                           int send_buffer_bytes);

}  // namespace vedur::os::net
