#pragma once
// The receiving socket of a test peer: UDP on the loopback address (IPv4 or IPv6) at a port
// the system picks, with a 4 MiB receive buffer so a burst of datagrams is not dropped; and
// what the kernel dropped at such a socket all the same.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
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

// Datagrams the kernel dropped at the UDP socket bound to the loopback address and `port`
// because its receive buffer was full (the reader did not read in time), from the kernel's table
// of UDP sockets: the local address and port in hex as the kernel prints them, the drops last.
inline uint64_t loopback_udp_drops(bool ipv6, uint16_t port) {
  char local[64];
  std::snprintf(local, sizeof local, "%s:%04X", ipv6 ? "00000000000000000000000001000000" : "0100007F", port);
  FILE* table = std::fopen(ipv6 ? "/proc/net/udp6" : "/proc/net/udp", "r");
  if (!table) return 0;
  uint64_t drops = 0;
  char line[512];
  while (std::fgets(line, sizeof line, table)) {
    char address[64] = {0};
    unsigned long long d = 0;
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ref pointer drops
    if (std::sscanf(line, " %*s %63s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu", address, &d) != 2) continue;
    if (std::strcmp(address, local) == 0) drops += d;
  }
  std::fclose(table);
  return drops;
}

}  // namespace vedur_peers
