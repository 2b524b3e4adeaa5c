#pragma once
// X displays for the tests of the binds' X11 source. A private X server (Xvfb) that a test can
// stop and resume, as a server that hangs does; and fake displays under /tmp/.X11-unix that take
// connections and leave them unanswered (any local user can make one): one that never answers,
// and one that answers only its first connection (a display that answers a probe and nothing
// after).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/started_children.h"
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
    std::vector<std::string> argv = {xvfb};
    if (number) argv.push_back(name);
    for (const char* a : {"-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp"}) {
      argv.push_back(a);
    }
    // No input of the test's: standard input is /dev/null.
    const int no_input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = start_ended_with_this_program(argv, no_input);
    if (no_input >= 0) ::close(no_input);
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
    no_longer_end_with_this_program(pid_);
    // A server that does not end on being asked is killed.
    int status = 0;
    if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; }, std::chrono::seconds(30))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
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

// A listening socket of a local display under /tmp/.X11-unix with a number no one uses; its
// display is empty when none could be made.
struct ListeningXSocket {
  ListeningXSocket() {
    const std::filesystem::path dir = "/tmp/.X11-unix";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    for (int n = 6200 + int(::getpid() % 1000); n < 8200 && display.empty(); ++n) {
      const auto candidate = dir / ("X" + std::to_string(n));
      if (std::filesystem::exists(candidate)) continue;
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, candidate.c_str(), sizeof addr.sun_path - 1);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) continue;
      path = candidate;
      if (::listen(fd, 16) == 0) display = ":" + std::to_string(n);
    }
  }
  ~ListeningXSocket() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) std::filesystem::remove(path);
  }
  ListeningXSocket(const ListeningXSocket&) = delete;
  ListeningXSocket& operator=(const ListeningXSocket&) = delete;

  int fd = -1;
  std::filesystem::path path;
  std::string display;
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
    fd_ = listening_.fd;
    if (listening_.display.empty() || ::pipe2(stop_, O_CLOEXEC) != 0) return;
    display_ = listening_.display;
    server_ = std::thread([this, answers] { serve(answers); });
  }
  ~FakeXDisplay() {
    if (server_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      server_.join();
    }
    for (int fd : {stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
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

  ListeningXSocket listening_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::string display_;
  std::atomic<int> connections_{0};
  std::thread server_;
};

// A display that passes every connection on to a local X server (`upstream`, such as ":5") and
// can stall as a server that hangs does: stalled, it passes nothing on either way, on any
// connection, until resumed (it still takes new connections and reads what comes, holding it).
// It can stall by itself at the next key grab (GrabKey) a client sends: what that client sent
// before the grab goes on, the grab and all after it wait. It can end every connection it
// passes on, at once (as a display that drops its clients), or each one whose client sends a
// key grab, or its n-th request, at that request (as a display that takes connections and drops
// them as soon as they are in use). Its display is empty when no socket can be made under /tmp/.X11-unix or
// `upstream` names no local display.
class XDisplayProxy {
 public:
  explicit XDisplayProxy(const std::string& upstream) {
    if (listening_.display.empty() || upstream.size() < 2 || upstream[0] != ':') return;
    upstream_path_ = "/tmp/.X11-unix/X" + upstream.substr(1, upstream.find('.') - 1);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    display_ = listening_.display;
    thread_ = std::thread([this] { serve(); });
  }
  ~XDisplayProxy() {
    if (thread_.joinable()) {
      ending_.store(true);
      poke();
      thread_.join();
    }
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }
  XDisplayProxy(const XDisplayProxy&) = delete;
  XDisplayProxy& operator=(const XDisplayProxy&) = delete;

  const std::string& display() const { return display_; }
  void stall_at_next_grab() { grab_stalls_.store(true); }
  // Ends every connection passed on now, both ways (the server ends the grabs its client
  // held), stalled or not; answers once they are closed.
  bool cut() {
    const int asked = cuts_asked_.fetch_add(1) + 1;
    poke();
    return eventually([&] { return cuts_made_.load() >= asked; });
  }
  // While on, a connection whose client sends a key grab is ended at it, both ways (the grab and
  // what follows are not passed on).
  void drop_at_grabs(bool on) { drop_at_grabs_.store(on); }
  // While `n` is above 0, a connection whose client sends its n-th request (after the connection
  // setup) is ended at it, both ways (that request and what follows are not passed on).
  void drop_at_request(int n) { drop_at_request_.store(n); }
  // When the connections ended at their grab were ended (on the steady clock), in order.
  std::vector<std::chrono::steady_clock::time_point> grab_drops() const {
    std::lock_guard lock(drops_mutex_);
    return grab_drops_;
  }
  // Key grab requests clients have sent so far (each key combination is grabbed with several
  // modifier sets, a request each).
  int grab_requests() const { return grab_requests_.load(); }
  void stall() {
    stalled_.store(true);
    poke();
  }
  void resume() {
    stalled_.store(false);
    poke();
  }
  bool stalled() const { return stalled_.load(); }
  // Connections taken so far, and those of them passed on and not closed yet.
  int connections() const { return connections_.load(); }
  int open_connections() const { return open_.load(); }

 private:
  static constexpr unsigned char kGrabKey = 33;

  struct Link {
    int client = -1, server = -1;
    std::string up, down;  // read from the client / the server, not passed on yet
    bool client_ended = false, server_ended = false;
    uint64_t passed_up = 0;  // bytes of the client's stream passed on to the server
    // The client's requests as far as they were read: what of the stream is not walked yet
    // (from the stream's byte `parse_at` on), and how much of the current request is to come.
    std::string parse;
    uint64_t parse_at = 0, skip = 0;
    bool setup_seen = false, little_endian = true;
    std::optional<uint64_t> held;  // where in the stream the grab that stalled the proxy begins
    bool dropped = false;          // ended at a request: nothing more is passed on
    int requests = 0;              // the client's requests seen so far
  };

  void poke() { (void)!::write(wake_[1], "x", 1); }

  static unsigned read16(const Link& l, size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(l.parse.data() + at);
    return l.little_endian ? b[0] | b[1] << 8 : b[1] | b[0] << 8;
  }
  static uint32_t read32(const Link& l, size_t at) {
    const uint32_t first = read16(l, at), second = read16(l, at + 2);
    return l.little_endian ? first | second << 16 : second | first << 16;
  }

  // Walks the client's requests that came since; a grab stalls the proxy when it is asked to.
  void scan(Link& l, size_t from) {
    l.parse.append(l.up, from);
    size_t at = 0;
    for (;;) {
      const size_t have = l.parse.size() - at;
      if (l.skip > 0) {
        const size_t step = size_t(std::min<uint64_t>(l.skip, have));
        at += step;
        l.skip -= step;
        if (l.skip > 0) break;
        continue;
      }
      if (!l.setup_seen) {  // byte order, 5 bytes, name and data lengths, 2 bytes, then both padded
        if (have < 12) break;
        l.little_endian = l.parse[at] == 'l';
        const size_t name = read16(l, at + 6), data = read16(l, at + 8);
        l.setup_seen = true;
        l.skip = 12 + (name + 3) / 4 * 4 + (data + 3) / 4 * 4;
        continue;
      }
      if (have < 4) break;  // opcode, a byte, the length in words (0: a 32-bit length follows)
      uint64_t words = read16(l, at + 2);
      if (words == 0) {
        if (have < 8) break;
        words = read32(l, at + 4);
      }
      if (++l.requests == drop_at_request_.load()) l.dropped = true;
      if (static_cast<unsigned char>(l.parse[at]) == kGrabKey) {
        grab_requests_.fetch_add(1);
        if (drop_at_grabs_.load() && !l.dropped) {
          // Nothing of it, or of what came before it unsent, reaches the server.
          l.dropped = true;
          std::lock_guard lock(drops_mutex_);
          grab_drops_.push_back(std::chrono::steady_clock::now());
        }
        if (!l.dropped && !stalled_.load() && grab_stalls_.exchange(false)) {
          l.held = l.parse_at + at;
          stalled_.store(true);
        }
      }
      l.skip = std::max<uint64_t>(words * 4, 4);
    }
    l.parse.erase(0, at);
    l.parse_at += at;
  }

  // What of `up` may go to the server now.
  size_t sendable(const Link& l) const {
    if (!stalled_.load()) return l.up.size();
    if (!l.held || *l.held <= l.passed_up) return 0;
    return size_t(std::min<uint64_t>(l.up.size(), *l.held - l.passed_up));
  }

  // Reads what `fd` has into `into`; false once it has ended.
  static bool read_into(int fd, std::string& into) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        into.append(buffer, size_t(n));
        continue;
      }
      return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
  }
  // Writes up to `size` bytes of `from` to `fd`; answers how many went, or none once it has ended.
  static std::optional<size_t> write_from(int fd, const std::string& from, size_t size) {
    if (size == 0) return 0;
    const ssize_t n = ::send(fd, from.data(), size, MSG_NOSIGNAL);
    if (n >= 0) return size_t(n);
    if (errno == EAGAIN || errno == EINTR) return 0;
    return std::nullopt;
  }

  int connect_upstream() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, upstream_path_.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
  }

  void close_link(Link& l) {
    ::close(l.client);
    ::close(l.server);
    open_.fetch_sub(1);
  }

  void serve() {
    std::vector<std::unique_ptr<Link>> links;
    while (!ending_.load()) {
      if (const int asked = cuts_asked_.load(); asked > cuts_made_.load()) {
        for (auto& l : links) close_link(*l);
        links.clear();
        cuts_made_.store(asked);
      }
      std::vector<pollfd> p = {{listening_.fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      for (auto& l : links) {
        if (!stalled_.load()) l->held.reset();
        const short to_client = !stalled_.load() && !l->down.empty() ? POLLOUT : 0;
        const short to_server = sendable(*l) > 0 ? POLLOUT : 0;
        // An end is not looked at again (it would be reported at every poll) until it is acted on.
        p.push_back({l->client_ended ? -1 : l->client, short(POLLIN | to_client), 0});
        p.push_back({l->server_ended ? -1 : l->server, short(POLLIN | to_server), 0});
      }
      if (::poll(p.data(), p.size(), -1) < 0 && errno != EINTR) break;
      char drained[64];
      while (::read(wake_[0], drained, sizeof drained) > 0) {
      }
      for (size_t i = 0; i < links.size(); ++i) {
        Link& l = *links[i];
        const short c = p[2 + 2 * i].revents, s = p[3 + 2 * i].revents;
        if (c & (POLLIN | POLLHUP | POLLERR)) {
          const size_t before = l.up.size();
          if (!read_into(l.client, l.up)) l.client_ended = true;
          scan(l, before);
        }
        if (l.dropped) continue;
        if (s & (POLLIN | POLLHUP | POLLERR)) {
          if (!read_into(l.server, l.down)) l.server_ended = true;
        }
        if (!l.server_ended) {
          if (auto sent = write_from(l.server, l.up, sendable(l))) {
            l.up.erase(0, *sent);
            l.passed_up += *sent;
          } else {
            l.server_ended = true;
          }
        }
        if (!stalled_.load() && !l.client_ended) {
          if (auto sent = write_from(l.client, l.down, l.down.size())) {
            l.down.erase(0, *sent);
          } else {
            l.client_ended = true;
          }
        }
      }
      // A connection either side has ended goes once the proxy passes things on again.
      std::erase_if(links, [&](const std::unique_ptr<Link>& l) {
        if (!l->dropped && (stalled_.load() || !(l->client_ended || l->server_ended))) return false;
        close_link(*l);
        return true;
      });
      if (p[0].revents & POLLIN) {
        const int client = ::accept4(listening_.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) continue;
        connections_.fetch_add(1);
        const int server = connect_upstream();
        if (server < 0) {
          ::close(client);
          continue;
        }
        auto l = std::make_unique<Link>();
        l->client = client;
        l->server = server;
        links.push_back(std::move(l));
        open_.fetch_add(1);
      }
    }
    for (auto& l : links) close_link(*l);
  }

  ListeningXSocket listening_;
  std::string upstream_path_;
  std::string display_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> ending_{false}, stalled_{false}, grab_stalls_{false}, drop_at_grabs_{false};
  std::atomic<int> connections_{0}, open_{0}, grab_requests_{0}, cuts_asked_{0}, cuts_made_{0}, drop_at_request_{0};
  mutable std::mutex drops_mutex_;
  std::vector<std::chrono::steady_clock::time_point> grab_drops_;
  std::thread thread_;
};

// Another client of a local X server (`display`, such as ":5"), speaking the protocol itself: it
// grabs a key on the root window, as a program that holds a shortcut does, and lets go of it; and
// it types a key as the user does (through the server's XTEST extension).
// Its calls answer false, with why(), when the server cannot be reached or does not answer. A
// server whose last client leaves resets and ends the connections made meanwhile: connect it
// while another client still is.
class XKeyGrabber {
 public:
  explicit XKeyGrabber(const std::string& display) {
    if (display.size() < 2 || display[0] != ':') {
      why_ = "not a local display: " + display;
      return;
    }
    const std::string path = "/tmp/.X11-unix/X" + display.substr(1, display.find('.') - 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      why_ = "cannot connect to " + path + ": " + std::strerror(errno);
      return;
    }
    // Least significant byte first, protocol 11.0, no authorisation.
    const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<unsigned char> head(8);
    if (!send_all(setup, sizeof setup) || !read_exactly(head.data(), head.size())) return;
    if (head[0] != 1) {
      why_ = "the server refused the connection";
      return;
    }
    std::vector<unsigned char> data(size_t(head[6] | head[7] << 8) * 4);
    if (!read_exactly(data.data(), data.size())) return;
    // After the fixed part (32 bytes): the vendor (padded to 4), the pixmap formats (8 bytes
    // each), then the first screen, which begins with its root window.
    if (data.size() < 32) {
      why_ = "a setup reply too short";
      return;
    }
    const size_t vendor = data[16] | data[17] << 8, formats = data[21];
    const size_t root_at = 32 + (vendor + 3) / 4 * 4 + 8 * formats;
    if (data.size() < root_at + 4) {
      why_ = "a setup reply too short";
      return;
    }
    root_ = le32(&data[root_at]);
  }
  ~XKeyGrabber() {
    if (fd_ >= 0) ::close(fd_);
  }
  XKeyGrabber(const XKeyGrabber&) = delete;
  XKeyGrabber& operator=(const XKeyGrabber&) = delete;

  // Grabs `keycode` with any modifiers held; true when the server granted it (false when another
  // client holds a grab of it, or the server could not be asked).
  bool grab(uint8_t keycode) {
    // GrabKey: owner events, 4 words, the window, AnyModifier, the key, both modes asynchronous.
    std::vector<unsigned char> r = {33, 1, 4, 0};
    put32(r, root_);
    r.insert(r.end(), {0x00, 0x80, keycode, 1, 1, 0, 0, 0});
    return request(r);
  }
  // Lets go of the grab of `keycode`; true once the server has done so.
  bool let_go(uint8_t keycode) {
    // UngrabKey: the key, 3 words, the window, AnyModifier.
    std::vector<unsigned char> r = {34, keycode, 3, 0};
    put32(r, root_);
    r.insert(r.end(), {0x00, 0x80, 0, 0});
    return request(r);
  }
  // Presses (or releases) `keycode` as the keyboard would; true once the server has done so.
  bool type_key(uint8_t keycode, bool press) {
    if (xtest_opcode_ == 0) {
      // QueryExtension "XTEST": 4 words, the name's length, then the name padded to a word.
      std::vector<unsigned char> q = {98, 0, 4, 0, 5, 0, 0, 0, 'X', 'T', 'E', 'S', 'T', 0, 0, 0};
      std::array<unsigned char, 32> reply{};
      if (!ask(q, reply)) return false;
      if (reply[8] == 0) {
        why_ = "the server has no XTEST extension";
        return false;
      }
      xtest_opcode_ = reply[9];
    }
    // FakeInput: 9 words; the event's type (KeyPress 2, KeyRelease 3) and key, the time (now),
    // then no window, position or device.
    std::vector<unsigned char> r = {xtest_opcode_, 2, 9, 0, static_cast<unsigned char>(press ? 2 : 3), keycode};
    r.resize(36, 0);
    return request(r);
  }
  const std::string& why() const { return why_; }

 private:
  static uint32_t le32(const unsigned char* b) { return b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24; }
  static void put32(std::vector<unsigned char>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }

  // Sends `r` and a round trip (GetInputFocus) after it; true when no error came before the
  // round trip's reply (events that come meanwhile are passed over).
  bool request(std::vector<unsigned char> r) {
    if (fd_ < 0 || root_ == 0) return false;
    r.insert(r.end(), {43, 0, 1, 0});
    if (!send_all(r.data(), r.size())) return false;
    bool error = false;
    for (;;) {
      unsigned char packet[32];
      if (!read_exactly(packet, sizeof packet)) return false;
      if (packet[0] == 0) {
        error = true;
        why_ = "the server answered error " + std::to_string(packet[1]);
      } else if (packet[0] == 1) {
        return !error;
      }
    }
  }

  // Sends `r`, a request with a reply, and reads that reply into `reply` (events that come
  // first are passed over); false on an error.
  bool ask(const std::vector<unsigned char>& r, std::array<unsigned char, 32>& reply) {
    if (fd_ < 0 || root_ == 0 || !send_all(r.data(), r.size())) return false;
    for (;;) {
      if (!read_exactly(reply.data(), reply.size())) return false;
      if (reply[0] == 0) {
        why_ = "the server answered error " + std::to_string(reply[1]);
        return false;
      }
      if (reply[0] == 1) return true;
    }
  }

  bool send_all(const unsigned char* data, size_t size) {
    for (size_t sent = 0; sent < size;) {
      const ssize_t n = ::send(fd_, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        why_ = std::string("send: ") + std::strerror(errno);
        return false;
      }
      sent += size_t(n);
    }
    return true;
  }
  bool read_exactly(unsigned char* data, size_t size) {
    for (size_t have = 0; have < size;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(std::chrono::milliseconds(kPatience).count())) <= 0) {
        why_ = "the server did not answer";
        return false;
      }
      const ssize_t n = ::read(fd_, data + have, size - have);
      if (n <= 0) {
        why_ = "the server closed the connection";
        return false;
      }
      have += size_t(n);
    }
    return true;
  }

  int fd_ = -1;
  uint32_t root_ = 0;
  unsigned char xtest_opcode_ = 0;  // none asked for yet
  std::string why_;
};

}  // namespace vedur::test
