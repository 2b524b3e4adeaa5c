#pragma once
// A bare control connection for process tests of clients that misbehave: it sends what it is
// told and reads only when asked (a client that never reads its answers holds them queued in
// the program).

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace vedur::testing {

class RawConnection {
 public:
  explicit RawConnection(const std::filesystem::path& socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket.string();
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof(addr.sun_path) - 1));
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "no control socket at " << path << ": " << std::strerror(errno);
    }
  }
  ~RawConnection() { close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send_all(const std::string& text) const {
    for (size_t sent = 0; sent < text.size();) {
      const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      sent += static_cast<size_t>(n);
    }
  }
  // Takes the greeting line, and nothing after it; false when it did not come in the patience.
  bool greeted() const {
    for (char c = 0; c != '\n';) {
      if (!readable() || ::recv(fd_, &c, 1, 0) != 1) return false;
    }
    return true;
  }
  // Takes what comes until `text` has come (and perhaps a little more); false when it did not
  // come within the patience, or the program closed the connection first.
  bool begun(const std::string& text) const {
    std::string seen;
    char buf[4096];
    while (seen.find(text) == std::string::npos) {
      if (!readable()) return false;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Whether something came for it within the patience (nothing of it is taken).
  bool readable() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, int(std::chrono::milliseconds(test::kPatience).count())) == 1;
  }
  // The next `n` bytes the program sends, waiting for them; fewer when the connection closes or
  // nothing more comes within the patience.
  std::string take(size_t n) const {
    std::string text;
    char buf[16384];
    while (text.size() < n && readable()) {
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - text.size()), 0);
      if (got <= 0) break;
      text.append(buf, static_cast<size_t>(got));
    }
    return text;
  }
  // Whether the program has read everything sent to it so far (none of it waits in the socket).
  bool all_read_by_the_program() const {
    int unread = 0;
    return ::ioctl(fd_, SIOCOUTQ, &unread) == 0 && unread == 0;
  }
  // What has come by now, taken without waiting.
  std::string available() const {
    std::string text;
    char buf[16384];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) text.append(buf, static_cast<size_t>(n));
    return text;
  }
  // Everything that comes until the program closes the connection, taken as fast as it comes
  // or at `bytes_per_second` at most (a client that reads slowly); what came when nothing more
  // comes within the patience.
  std::string until_closed(size_t bytes_per_second = 0) const {
    std::string text;
    char buf[16384];
    const auto start = std::chrono::steady_clock::now();
    while (readable()) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      if (bytes_per_second > 0) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(text.size() * 1'000'000 / bytes_per_second));
      }
    }
    return text;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The socket, for a client that polls several connections at once.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace vedur::testing
