#pragma once
// The media server's address as the page gives it: an IP address text and a port.

#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "os/net/udp.h"

namespace vedur::capture::wire {

// `ip` is an IPv4 address, or an IPv6 address with or without its brackets ("::1" and "[::1]"
// alike, a scope id allowed). The error is the address parser's.
Result<os::net::SocketAddr> parse_ip_port(std::string_view ip, uint16_t port);

}  // namespace vedur::capture::wire
