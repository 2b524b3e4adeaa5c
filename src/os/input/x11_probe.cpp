#include "os/input/x11_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace vedur::os::input {

namespace {

using ProbeClock = std::chrono::steady_clock;

// A display text taken apart.
struct X11DisplayName {
  bool local = false;  // a Unix socket of this machine
  std::string host;    // else the host to reach over TCP
  unsigned number = 0;
};

// The socket path of a local display.
std::string x11_local_socket_path(unsigned number) { return "/tmp/.X11-unix/X" + std::to_string(number); }

std::optional<X11DisplayName> parse_x11_display_name(std::string_view text) {
  if (text.empty() || text.front() == '/') return std::nullopt;  // a socket path: the library's business
  std::string_view protocol;
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (const size_t slash = text.find('/'); slash != std::string_view::npos && slash < colon) {
    protocol = text.substr(0, slash);
    text.remove_prefix(slash + 1);
  }
  const size_t sep = text.rfind(':');
  std::string_view host = text.substr(0, sep);
  std::string_view rest = text.substr(sep + 1);
  if (!host.empty() && host.back() == ':') return std::nullopt;  // DECnet ("host::0")
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  X11DisplayName out;
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 6) {
    out.number = out.number * 10 + unsigned(rest[digits] - '0');
    ++digits;
  }
  if (digits == 0 || (digits < rest.size() && rest[digits] != '.')) return std::nullopt;
  out.local = protocol == "unix" || protocol == "local" ||
              (protocol.empty() && (host.empty() || host == "unix"));
  if (!out.local) {
    if (host.empty()) host = "localhost";
    out.host = std::string(host);
  }
  return out;
}

enum class X11ProbeWait { Ready, TimedOut, Aborted };

// Waits until `fd` has one of `events` (or an error or hang-up), the deadline passes, or
// `abort_fd` is readable; fd -1 waits for the deadline or the abort only.
X11ProbeWait x11_probe_wait(int fd, short events, ProbeClock::time_point deadline, int abort_fd) {
  for (;;) {
    const auto left = deadline - ProbeClock::now();
    if (left <= ProbeClock::duration::zero()) return X11ProbeWait::TimedOut;
    pollfd p[2];
    nfds_t n = 0;
    if (fd >= 0) p[n++] = pollfd{fd, events, 0};
    if (abort_fd >= 0) p[n++] = pollfd{abort_fd, POLLIN, 0};
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    const int got = ::poll(p, n, int(std::min<long long>(ms, 60'000)));
    if (got < 0 && errno != EINTR) return X11ProbeWait::TimedOut;
    if (got <= 0) continue;
    if (abort_fd >= 0 && p[n - 1].revents != 0) return X11ProbeWait::Aborted;
    if (fd >= 0 && p[0].revents != 0) return X11ProbeWait::Ready;
  }
}

struct X11ProbeSocket {
  int fd = -1;
  X11ProbeSocket() = default;
  X11ProbeSocket(const X11ProbeSocket&) = delete;
  X11ProbeSocket& operator=(const X11ProbeSocket&) = delete;
  ~X11ProbeSocket() {
    if (fd >= 0) ::close(fd);
  }
};

enum class X11Connect { Connected, Failed, TimedOut, Aborted };

// Connects `sock` (non-blocking) to the address; a connection still in progress is waited for.
X11Connect x11_probe_connect(X11ProbeSocket& sock, int family, const sockaddr* addr, socklen_t len,
                             ProbeClock::time_point deadline, int abort_fd) {
  sock.fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (sock.fd < 0) return X11Connect::Failed;
  for (;;) {
    if (::connect(sock.fd, addr, len) == 0) return X11Connect::Connected;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // A local server's queue of connections is full: try again shortly.
      const auto retry = std::min(deadline, ProbeClock::now() + std::chrono::milliseconds(20));
      if (x11_probe_wait(-1, 0, retry, abort_fd) == X11ProbeWait::Aborted) return X11Connect::Aborted;
      if (ProbeClock::now() >= deadline) return X11Connect::TimedOut;
      continue;
    }
    if (errno != EINPROGRESS) return X11Connect::Failed;
    switch (x11_probe_wait(sock.fd, POLLOUT, deadline, abort_fd)) {
      case X11ProbeWait::Aborted: return X11Connect::Aborted;
      case X11ProbeWait::TimedOut: return X11Connect::TimedOut;
      case X11ProbeWait::Ready: break;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return X11Connect::Failed;
    return X11Connect::Connected;
  }
}

// Connects to the display's socket: for a local display its abstract name first, then its file.
X11Connect x11_probe_connect_display(X11ProbeSocket& sock, const X11DisplayName& name,
                                     ProbeClock::time_point deadline, int abort_fd) {
  if (name.local) {
    const std::string path = x11_local_socket_path(name.number);
    for (const bool abstract : {true, false}) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const size_t offset = abstract ? 1 : 0;  // an abstract name starts with a zero byte
      std::memcpy(addr.sun_path + offset, path.data(), path.size());
      const auto len = socklen_t(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
      X11ProbeSocket attempt;
      const X11Connect got =
          x11_probe_connect(attempt, AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), len, deadline, abort_fd);
      if (got == X11Connect::Failed) continue;
      std::swap(sock.fd, attempt.fd);
      return got;
    }
    return X11Connect::Failed;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(6000 + name.number);
  if (::getaddrinfo(name.host.c_str(), port.c_str(), &hints, &found) != 0) return X11Connect::Failed;
  X11Connect got = X11Connect::Failed;
  for (addrinfo* a = found; a && got == X11Connect::Failed; a = a->ai_next) {
    X11ProbeSocket attempt;
    got = x11_probe_connect(attempt, a->ai_family, a->ai_addr, a->ai_addrlen, deadline, abort_fd);
    if (got != X11Connect::Failed) std::swap(sock.fd, attempt.fd);
  }
  ::freeaddrinfo(found);
  return got;
}

}  // namespace

X11ProbeConnection& X11ProbeConnection::operator=(X11ProbeConnection&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

X11ProbeConnection::~X11ProbeConnection() {
  if (fd_ >= 0) ::close(fd_);
}

X11ProbeResult probe_x11_display(std::string_view display, core::Duration bound, int abort_fd) {
  const auto name = parse_x11_display_name(display);
  if (!name) return {X11Probe::Unreached, {}};
  const auto deadline = bound == core::Duration::max() ? ProbeClock::time_point::max() : ProbeClock::now() + bound;
  X11ProbeSocket sock;
  switch (x11_probe_connect_display(sock, *name, deadline, abort_fd)) {
    case X11Connect::Failed: return {X11Probe::Unreached, {}};
    case X11Connect::TimedOut: return {X11Probe::Silent, {}};
    case X11Connect::Aborted: return {X11Probe::Aborted, {}};
    case X11Connect::Connected: break;
  }
  // The connection setup in least-significant-byte-first order: protocol 11.0, no
  // authorisation (the reply, whatever it says, is the answer looked for).
  static constexpr unsigned char kSetup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const ssize_t sent = ::send(sock.fd, kSetup, sizeof kSetup, MSG_NOSIGNAL);
  if (sent != ssize_t(sizeof kSetup)) return {X11Probe::Answered, {}};  // the server closed it already
  switch (x11_probe_wait(sock.fd, POLLIN, deadline, abort_fd)) {
    case X11ProbeWait::Ready: return {X11Probe::Answered, X11ProbeConnection(std::exchange(sock.fd, -1))};
    case X11ProbeWait::TimedOut: return {X11Probe::Silent, {}};
    case X11ProbeWait::Aborted: return {X11Probe::Aborted, {}};
  }
  return {X11Probe::Silent, {}};
}

namespace {

// Calls `visit(fd, inode)` for every socket of this process open now.
template <class Visit>
void for_each_open_socket(Visit&& visit) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    struct stat st {};
    if (::fstat(int(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    visit(int(fd), uint64_t(st.st_ino));
  }
  ::closedir(dir);
}

// Whether a connected socket's peer address is the display's: its socket file or abstract name
// for a local display, its TCP port otherwise.
bool x11_peer_is_display(int fd, const X11DisplayName& name) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  if (name.local) {
    if (peer.ss_family != AF_UNIX || len <= offsetof(sockaddr_un, sun_path)) return false;
    const auto& un = reinterpret_cast<const sockaddr_un&>(peer);
    std::string_view got(un.sun_path, len - offsetof(sockaddr_un, sun_path));
    if (!got.empty() && got.front() == '\0') {
      got.remove_prefix(1);  // an abstract name: exactly its length
    } else {
      got = got.substr(0, got.find('\0'));
    }
    return got == x11_local_socket_path(name.number);
  }
  const auto port = uint16_t(6000 + name.number);
  if (peer.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port) == port;
  if (peer.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port) == port;
  return false;
}

}  // namespace

std::vector<uint64_t> open_socket_inodes() {
  std::vector<uint64_t> out;
  for_each_open_socket([&](int, uint64_t inode) { out.push_back(inode); });
  std::sort(out.begin(), out.end());
  return out;
}

size_t shut_down_new_connections(std::string_view display, const std::vector<uint64_t>& open_before) {
  const auto name = parse_x11_display_name(display);
  if (!name) return 0;
  size_t shut = 0;
  for_each_open_socket([&](int fd, uint64_t inode) {
    if (std::binary_search(open_before.begin(), open_before.end(), inode)) return;
    if (!x11_peer_is_display(fd, *name)) return;
    if (::shutdown(fd, SHUT_RDWR) == 0) ++shut;
  });
  return shut;
}

}  // namespace vedur::os::input
