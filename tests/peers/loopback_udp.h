#pragma once
// The receiving socket of a test peer: UDP on the loopback address (IPv4 or IPv6) at a port
// the system picks, with a 4 MiB receive buffer so a burst of datagrams is not dropped.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace vedur_peers {

struct LoopbackUdp {
  int fd = -1;
  uint16_t port = 0;
};

// Throws std::runtime_error when the socket cannot be made or bound.
inline LoopbackUdp open_loopback_udp(bool ipv6) {
  LoopbackUdp s;
  s.fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  if (s.fd < 0) throw std::runtime_error("socket");
  int big = 4 << 20;
  (void)::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  (void)::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  auto bind_failed = [&] {
    ::close(s.fd);
    throw std::runtime_error("bind");
  };
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) bind_failed();
    socklen_t len = sizeof a;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
    s.port = ntohs(a.sin6_port);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) bind_failed();
    socklen_t len = sizeof a;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
    s.port = ntohs(a.sin_port);
  }
  return s;
}

}  // namespace vedur_peers
