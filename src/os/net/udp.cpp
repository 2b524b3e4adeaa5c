#include "os/net/udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "os/sim/fault_plan.h"

namespace vedur::os::net {

namespace {

// A fault from the plan for a socket call, as the errno the call would have set.
std::optional<NetError> planned_fault(std::string_view call) {
  if (auto f = sim::fault(call); f && f->kind == sim::FaultKind::Fail) {
    return NetError{static_cast<int>(f->code)};
  }
  return std::nullopt;
}

int poll_ms(core::Duration timeout) {
  if (timeout <= core::Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

NetResult<bool> poll_fd(int fd, short events, core::Duration timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, poll_ms(timeout));
    if (r < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(NetError{errno});
    }
    return r > 0 && (p.revents & (events | POLLERR)) != 0;
  }
}

}  // namespace

// --- SocketAddr ------------------------------------------------------------------------------

SocketAddr::SocketAddr() {
  auto* s = reinterpret_cast<sockaddr_in*>(&storage_);
  s->sin_family = AF_INET;
  s->sin_addr.s_addr = htonl(INADDR_ANY);
  len_ = sizeof(sockaddr_in);
}

SocketAddr SocketAddr::any(bool v6) {
  SocketAddr a;
  if (v6) {
    std::memset(&a.storage_, 0, sizeof a.storage_);
    auto* s = reinterpret_cast<sockaddr_in6*>(&a.storage_);
    s->sin6_family = AF_INET6;
    s->sin6_addr = in6addr_any;
    a.len_ = sizeof(sockaddr_in6);
  } else {
    auto* s = reinterpret_cast<sockaddr_in*>(&a.storage_);
    s->sin_family = AF_INET;
    s->sin_addr.s_addr = htonl(INADDR_ANY);
    a.len_ = sizeof(sockaddr_in);
  }
  return a;
}

SocketAddr SocketAddr::from_native(const sockaddr* sa, socklen_t len) {
  SocketAddr a;
  std::memset(&a.storage_, 0, sizeof a.storage_);
  len = std::min<socklen_t>(len, sizeof a.storage_);
  std::memcpy(&a.storage_, sa, len);
  a.len_ = len;
  return a;
}

Result<SocketAddr> SocketAddr::parse(std::string_view text) {
  const auto bad = [&] { return Errf("invalid socket address \"{}\"", std::string(text)); };
  std::string_view host;
  std::string_view port_text;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return bad();
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon) return bad();
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  if (port_text.empty() || port_text.size() > 5) return bad();
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return bad();
  }

  SocketAddr a;
  std::memset(&a.storage_, 0, sizeof a.storage_);
  if (v6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&a.storage_);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(static_cast<uint16_t>(port));
    std::string h(host);
    if (auto pct = h.find('%'); pct != std::string::npos) {
      std::string scope = h.substr(pct + 1);
      h.resize(pct);
      unsigned id = if_nametoindex(scope.c_str());
      if (id == 0) {
        auto [e, err] = std::from_chars(scope.data(), scope.data() + scope.size(), id);
        if (err != std::errc() || e != scope.data() + scope.size() || scope.empty()) return bad();
      }
      s->sin6_scope_id = id;
    }
    if (inet_pton(AF_INET6, h.c_str(), &s->sin6_addr) != 1) return bad();
    a.len_ = sizeof(sockaddr_in6);
  } else {
    auto* s = reinterpret_cast<sockaddr_in*>(&a.storage_);
    s->sin_family = AF_INET;
    s->sin_port = htons(static_cast<uint16_t>(port));
    std::string h(host);
    if (inet_pton(AF_INET, h.c_str(), &s->sin_addr) != 1) return bad();
    a.len_ = sizeof(sockaddr_in);
  }
  return a;
}

bool SocketAddr::is_v6() const { return storage_.ss_family == AF_INET6; }

uint16_t SocketAddr::port() const {
  if (is_v6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
}

std::string SocketAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_v6()) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&storage_);
    inet_ntop(AF_INET6, &s->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, port());
  }
  const auto* s = reinterpret_cast<const sockaddr_in*>(&storage_);
  inet_ntop(AF_INET, &s->sin_addr, buf, sizeof buf);
  return fmt::format("{}:{}", buf, port());
}

bool operator==(const SocketAddr& a, const SocketAddr& b) {
  if (a.storage_.ss_family != b.storage_.ss_family || a.port() != b.port()) return false;
  if (a.is_v6()) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(&a.storage_);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(&b.storage_);
    return std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0 &&
           x->sin6_scope_id == y->sin6_scope_id;
  }
  const auto* x = reinterpret_cast<const sockaddr_in*>(&a.storage_);
  const auto* y = reinterpret_cast<const sockaddr_in*>(&b.storage_);
  return x->sin_addr.s_addr == y->sin_addr.s_addr;
}

// --- NetError --------------------------------------------------------------------------------

bool NetError::would_block() const { return code == EAGAIN || code == EWOULDBLOCK; }

std::string NetError::text() const {
  char buf[256];
  const char* msg = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, code);
}

// --- PosixUdpSocket --------------------------------------------------------------------------

PosixUdpSocket::~PosixUdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

NetResult<std::unique_ptr<PosixUdpSocket>> PosixUdpSocket::bind(const SocketAddr& local) {
  if (auto f = planned_fault("udp::bind")) return tl::unexpected(*f);
  int fd = ::socket(local.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return tl::unexpected(NetError{errno});
  std::unique_ptr<PosixUdpSocket> sock(new PosixUdpSocket(fd));
  if (::bind(fd, local.native(), local.native_len()) != 0) return tl::unexpected(NetError{errno});
  return sock;
}

NetResult<void> PosixUdpSocket::connect(const SocketAddr& peer) {
  if (auto f = planned_fault("udp::connect")) return tl::unexpected(*f);
  if (::connect(fd_, peer.native(), peer.native_len()) != 0) return tl::unexpected(NetError{errno});
  return {};
}

NetResult<void> PosixUdpSocket::set_send_buffer(int bytes) {
  if (auto f = planned_fault("udp::set_send_buffer")) return tl::unexpected(*f);
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
    return tl::unexpected(NetError{errno});
  }
  return {};
}

NetResult<void> PosixUdpSocket::set_nonblocking(bool on) {
  if (auto f = planned_fault("udp::set_nonblocking")) return tl::unexpected(*f);
  int flags = ::fcntl(fd_, F_GETFL, 0);
  if (flags < 0) return tl::unexpected(NetError{errno});
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd_, F_SETFL, flags) != 0) return tl::unexpected(NetError{errno});
  return {};
}

NetResult<SocketAddr> PosixUdpSocket::local_addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return tl::unexpected(NetError{errno});
  }
  return SocketAddr::from_native(reinterpret_cast<sockaddr*>(&ss), len);
}

NetResult<size_t> PosixUdpSocket::send(std::span<const uint8_t> datagram) {
  if (auto f = planned_fault("udp::send")) return tl::unexpected(*f);
  for (;;) {
    ssize_t n = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return tl::unexpected(NetError{errno});
  }
}

NetResult<size_t> PosixUdpSocket::send_to(std::span<const uint8_t> datagram,
                                          const SocketAddr& to) {
  for (;;) {
    ssize_t n = ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL, to.native(),
                         to.native_len());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return tl::unexpected(NetError{errno});
  }
}

NetResult<size_t> PosixUdpSocket::recv(std::span<uint8_t> buffer) {
  for (;;) {
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return tl::unexpected(NetError{errno});
  }
}

NetResult<std::pair<size_t, SocketAddr>> PosixUdpSocket::recv_from(std::span<uint8_t> buffer) {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0) {
      return std::pair{static_cast<size_t>(n),
                       SocketAddr::from_native(reinterpret_cast<sockaddr*>(&ss), len)};
    }
    if (errno == EINTR) continue;
    return tl::unexpected(NetError{errno});
  }
}

NetResult<bool> PosixUdpSocket::poll_writable(core::Duration timeout) {
  return poll_fd(fd_, POLLOUT, timeout);
}

NetResult<bool> PosixUdpSocket::poll_readable(core::Duration timeout) {
  return poll_fd(fd_, POLLIN, timeout);
}

Result<std::unique_ptr<PosixUdpSocket>> open_connected_udp(const SocketAddr& peer,
                                                           int send_buffer_bytes) {
  auto sock = PosixUdpSocket::bind(SocketAddr::any_for(peer));
  if (!sock) return Errf("bind: {}", sock.error().text());
  if (auto c = (*sock)->connect(peer); !c) return Errf("connect: {}", c.error().text());
  (void)(*sock)->set_send_buffer(send_buffer_bytes);
  return std::move(*sock);
}

}  // namespace vedur::os::net
