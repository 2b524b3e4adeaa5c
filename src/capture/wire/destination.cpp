#include "capture/wire/destination.h"

#include <fmt/format.h>

namespace vedur::capture::wire {

Result<os::net::SocketAddr> parse_ip_port(std::string_view ip, uint16_t port) {
  // Only an IPv6 address holds a colon; written bare, it gets the brackets that keep its colons
  // apart from the port's.
  const bool bare_v6 = ip.find(':') != std::string_view::npos && !ip.starts_with('[');
  return os::net::SocketAddr::parse(bare_v6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port));
}

}  // namespace vedur::capture::wire
