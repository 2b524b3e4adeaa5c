// The probe of an X display's first answer, against small servers on loopback: one that
// answers the connection setup, one that closes it, one that takes the connection and never
// answers, and none at all; and display texts the probe does not try.
#include "os/input/x11_probe.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace vedur::os::input {
namespace {

using namespace std::chrono_literals;

}  // namespace

void PrintTo(X11Probe probe, std::ostream* os) {
  static constexpr const char* kNames[] = {"Answered", "Unreached", "Silent", "Aborted"};
  *os << kNames[static_cast<int>(probe)];
}

namespace {

enum class Peer { Answers, Closes, Silent };

// A server on a loopback TCP port: display "127.0.0.1:N" is port 6000 + N. It takes one
// connection and does what it is told with it; `setup` holds what the client sent first.
class ProbePeer {
 public:
  explicit ProbePeer(Peer kind) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A port from 6000 up, so that it is some display's.
    for (uint16_t port = 16000; port < 26000 && display_.empty(); ++port) {
      addr.sin_port = htons(port);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        display_ = "127.0.0.1:" + std::to_string(port - 6000);
      }
    }
    if (display_.empty() || ::listen(fd_, 4) != 0) return;
    if (kind == Peer::Silent) return;  // the system takes the connection; nobody reads it
    server_ = std::thread([this, kind] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (kind == Peer::Answers) {
        std::array<unsigned char, 12> got{};
        size_t have = 0;
        while (have < got.size()) {
          const ssize_t n = ::read(c, got.data() + have, got.size() - have);
          if (n <= 0) break;
          have += size_t(n);
        }
        setup_.assign(got.begin(), got.begin() + long(have));
        // A reply's fixed part: "failed", reason length 0, protocol 11.0, no more data.
        const unsigned char reply[8] = {0, 0, 11, 0, 0, 0, 0, 0};
        (void)!::write(c, reply, sizeof reply);
      }
      ::close(c);
    });
  }
  ~ProbePeer() {
    if (server_.joinable()) {
      // A server still waiting for its connection is let go.
      ::shutdown(fd_, SHUT_RDWR);
      server_.join();
    }
    ::close(fd_);
  }
  const std::string& display() const { return display_; }
  // What the client sent first (read by the answering server once it has answered).
  std::vector<unsigned char> setup() {
    if (server_.joinable()) server_.join();
    return setup_;
  }

 private:
  int fd_ = -1;
  std::string display_;
  std::thread server_;
  std::vector<unsigned char> setup_;
};

TEST(X11Probe, ADisplayIsTriedForItsFirstAnswer) {
  struct Row {
    const char* name;
    Peer peer;
    std::chrono::milliseconds bound;
    X11Probe want;
  };
  const Row rows[] = {
      {"answers the setup", Peer::Answers, test::kPatience, X11Probe::Answered},
      {"closes the connection", Peer::Closes, test::kPatience, X11Probe::Answered},
      // The bound is what ends this wait; a short one keeps the test short.
      {"takes the connection and never answers", Peer::Silent, 100ms, X11Probe::Silent},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ProbePeer peer(r.peer);
    ASSERT_FALSE(peer.display().empty()) << "no loopback port";
    const X11ProbeResult result = probe_x11_display(peer.display(), r.bound);
    EXPECT_EQ(result.outcome, r.want);
    if (r.peer == Peer::Answers) {
      // Kept open for the library's own connection: a server whose last client leaves resets.
      EXPECT_TRUE(result.connection.open());
      // A connection setup as the X protocol writes one: byte order "l", protocol 11.0, no
      // authorisation name or data.
      EXPECT_EQ(peer.setup(), (std::vector<unsigned char>{'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
  }
}

TEST(X11Probe, AWaitForASilentDisplayEndsWhenAborted) {
  ProbePeer peer(Peer::Silent);
  ASSERT_FALSE(peer.display().empty()) << "no loopback port";
  const int abort_fd = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(abort_fd, 0);
  std::thread aborter([abort_fd] {
    const uint64_t one = 1;
    (void)!::write(abort_fd, &one, sizeof one);
  });
  // Only the abort can end this wait before the patience.
  EXPECT_EQ(probe_x11_display(peer.display(), test::kPatience, abort_fd).outcome, X11Probe::Aborted);
  aborter.join();
  ::close(abort_fd);
}

TEST(X11Probe, WhatCannotBeReachedOrNamedIsLeftToTheLibrary) {
  // A port nothing listens on: its display is no display.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string closed;
  for (uint16_t port = 26000; port < 36000 && closed.empty(); ++port) {
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) closed = "127.0.0.1:" + std::to_string(port - 6000);
  }
  ASSERT_FALSE(closed.empty());
  // Bound but not listening: a connection is refused.
  for (const std::string& display : {closed, std::string(""), std::string("/tmp/launch/socket:0"),
                                     std::string("host::0"), std::string("no-colon"), std::string(":x"),
                                     std::string(":1x")}) {
    SCOPED_TRACE(display);
    EXPECT_EQ(probe_x11_display(display, test::kPatience).outcome, X11Probe::Unreached);
  }
  ::close(fd);
}

// A local display is its socket under /tmp/.X11-unix, as the X library finds it.
TEST(X11Probe, ALocalDisplayIsItsSocketFile) {
  namespace fs = std::filesystem;
  const fs::path dir = "/tmp/.X11-unix";
  std::error_code ec;
  fs::create_directories(dir, ec);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string display;
  fs::path path;
  for (int n = 4200 + int(::getpid() % 1000); n < 6200 && display.empty(); ++n) {
    path = dir / ("X" + std::to_string(n));
    if (fs::exists(path)) continue;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) display = ":" + std::to_string(n);
  }
  if (display.empty()) GTEST_SKIP() << "no socket can be made in " << dir;
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_EQ(probe_x11_display(display, 100ms).outcome, X11Probe::Silent) << display;
  EXPECT_EQ(probe_x11_display(display + ".0", 100ms).outcome, X11Probe::Silent) << "with a screen number";
  EXPECT_EQ(probe_x11_display("unix" + display, 100ms).outcome, X11Probe::Silent) << "the host named unix";
  ::close(fd);
  fs::remove(path);
  EXPECT_EQ(probe_x11_display(display, test::kPatience).outcome, X11Probe::Unreached) << "once the server has gone";
}

}  // namespace
}  // namespace vedur::os::input
