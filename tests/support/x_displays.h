#pragma once
// X displays for the tests of the binds' X11 source. A private X server (Xvfb) that a test can
// stop and resume, as a server that hangs does; and fake displays under /tmp/.X11-unix that take
// connections and leave them unanswered (any local user can make one): one that never answers,
// and one that answers only its first connection (a display that answers a probe and nothing
// after).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace vedur::test {

// A display number from `from` on with no socket under /tmp/.X11-unix and no server's lock file.
inline int unused_x_display_number(int from) {
  for (int n = from;; ++n) {
    const std::string number = std::to_string(n);
    const bool taken =
        std::filesystem::exists("/tmp/.X11-unix/X" + number) || std::filesystem::exists("/tmp/.X" + number + "-lock");
    if (!taken) return n;
  }
}

// A private X server (Xvfb); its display is empty when Xvfb is not installed or did not start.
class PrivateXServer {
 public:
  // On a display number of its own choosing, or on `number`.
  explicit PrivateXServer(std::optional<int> number = std::nullopt) {
    const char* xvfb = "/usr/bin/Xvfb";
    if (::access(xvfb, X_OK) != 0) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    const std::string name = number ? ":" + std::to_string(*number) : std::string();
    std::vector<const char*> argv = {xvfb};
    if (number) argv.push_back(name.c_str());
    for (const char* a : {"-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp"}) {
      argv.push_back(a);
    }
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, xvfb, nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) != 0) pid_ = -1;
    ::close(fds[1]);
    // The number is written once the server takes connections; a server that could not start
    // closes the pipe first.
    std::string written;
    pollfd p{fds[0], POLLIN, 0};
    while (pid_ > 0 && ::poll(&p, 1, int(std::chrono::milliseconds(kPatience).count())) > 0) {
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      written += c;
    }
    ::close(fds[0]);
    if (!written.empty()) display_ = ":" + written;
  }
  ~PrivateXServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  const std::string& display() const { return display_; }
  // Stops the server (SIGSTOP), and waits until it is stopped: it takes connections and answers
  // nothing until resumed.
  bool stop() {
    if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) return false;
    return eventually([&] {
      std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const size_t close = text.rfind(')');  // "pid (name) STATE ..."
      return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
    });
  }
  bool resume() { return pid_ > 0 && ::kill(pid_, SIGCONT) == 0; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A local display that takes connections and does not answer them; empty when no socket can be
// made under /tmp/.X11-unix.
class FakeXDisplay {
 public:
  enum class Answers {
    Never,
    FirstConnectionOnly,  // answers the first connection's setup (a refusal), then nothing
    SetupOnly,            // accepts every connection's setup, then answers no request
  };

  explicit FakeXDisplay(Answers answers) {
    const std::filesystem::path dir = "/tmp/.X11-unix";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    for (int n = 6200 + int(::getpid() % 1000); n < 8200 && display_.empty(); ++n) {
      const auto path = dir / ("X" + std::to_string(n));
      if (std::filesystem::exists(path)) continue;
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) continue;
      path_ = path;
      if (::listen(fd_, 16) == 0) display_ = ":" + std::to_string(n);
    }
    if (display_.empty() || ::pipe2(stop_, O_CLOEXEC) != 0) return;
    server_ = std::thread([this, answers] { serve(answers); });
  }
  ~FakeXDisplay() {
    if (server_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      server_.join();
    }
    for (int fd : {fd_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
    if (!path_.empty()) std::filesystem::remove(path_);
  }
  FakeXDisplay(const FakeXDisplay&) = delete;
  FakeXDisplay& operator=(const FakeXDisplay&) = delete;

  const std::string& display() const { return display_; }
  // Connections taken so far.
  int connections() const { return connections_.load(); }

 private:
  void serve(Answers answers) {
    std::vector<int> held;  // taken, and never answered
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
      if (p[1].revents != 0) break;
      if (p[0].revents == 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      const bool first = connections_.fetch_add(1) == 0;
      if (answers == Answers::FirstConnectionOnly && first) {
        (void)read_setup(c);
        // A reply's fixed part: "failed", reason length 0, protocol 11.0, no more data.
        const unsigned char reply[8] = {0, 0, 11, 0, 0, 0, 0, 0};
        (void)!::write(c, reply, sizeof reply);
        ::close(c);
        continue;
      }
      if (answers == Answers::SetupOnly && read_setup(c)) {
        const auto reply = accepted_setup();
        (void)!::write(c, reply.data(), reply.size());
      }
      held.push_back(c);
    }
    for (int c : held) ::close(c);
  }

  static bool read_exactly(int fd, unsigned char* data, size_t size) {
    for (size_t have = 0; have < size;) {
      const ssize_t n = ::read(fd, data + have, size - have);
      if (n <= 0) return false;
      have += size_t(n);
    }
    return true;
  }

  // A client's connection setup: its fixed part, then its authorisation name and data.
  static bool read_setup(int fd) {
    std::array<unsigned char, 12> setup{};
    if (!read_exactly(fd, setup.data(), setup.size()) || setup[0] != 'l') return false;
    const size_t name = setup[6] | size_t(setup[7]) << 8;
    const size_t data = setup[8] | size_t(setup[9]) << 8;
    std::vector<unsigned char> rest((name + 3) / 4 * 4 + (data + 3) / 4 * 4);
    return read_exactly(fd, rest.data(), rest.size());
  }

  // A server's acceptance of a connection (least significant byte first): one screen of
  // 640x480 at depth 24 with one true-colour visual, vendor "fake".
  static std::vector<unsigned char> accepted_setup() {
    std::vector<unsigned char> out;
    auto u8 = [&](unsigned v) { out.push_back(static_cast<unsigned char>(v)); };
    auto u16 = [&](unsigned v) { u8(v & 0xFF), u8(v >> 8 & 0xFF); };
    auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
    u8(1), u8(0), u16(11), u16(0), u16(29);  // success, protocol 11.0, 29 words follow
    u32(0), u32(0x00200000), u32(0x001FFFFF), u32(0);  // release, id base and mask, motion buffer
    u16(4), u16(0xFFFF), u8(1), u8(1);                  // vendor length, request size, screens, formats
    u8(0), u8(0), u8(32), u8(32), u8(8), u8(255), u32(0);
    for (char c : std::string("fake")) u8(static_cast<unsigned char>(c));
    u8(24), u8(32), u8(32), u8(0), u32(0);             // the pixmap format
    u32(0x100), u32(0x20), u32(0xFFFFFF), u32(0), u32(0);  // the screen: root, colormap, pixels, mask
    u16(640), u16(480), u16(170), u16(127), u16(1), u16(1), u32(0x21), u8(0), u8(0), u8(24), u8(1);
    u8(24), u8(0), u16(1), u32(0);                                        // its depth
    u32(0x21), u8(4), u8(8), u16(256), u32(0xFF0000), u32(0xFF00), u32(0xFF), u32(0);  // its visual
    return out;
  }

  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::filesystem::path path_;
  std::string display_;
  std::atomic<int> connections_{0};
  std::thread server_;
};

}  // namespace vedur::test
