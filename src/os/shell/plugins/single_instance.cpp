#include "os/shell/plugins/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "os/fs/tree.h"

namespace vedur::os::shell::plugins {

namespace {

// What a user can do about `in_the_way`, which stands at the lock file `path`.
std::string lock_file_remedy(const std::string& path, const os::fs::FsError& in_the_way) {
  switch (in_the_way.code) {
    case ELOOP:
      return fmt::format(
          "Vedur never opens its single-instance lock through a link: remove or rename the link at {} (what it "
          "leads to is left alone), and Vedur makes its lock file anew at its next start.",
          path);
    case EISDIR:
      return fmt::format(
          "A folder stands at {}, where Vedur keeps its single-instance lock file: remove or rename that folder, "
          "and Vedur makes its lock file anew at its next start.",
          path);
    default:
      return fmt::format(
          "Something that is not a file stands at {}, where Vedur keeps its single-instance lock file: remove or "
          "rename it, and Vedur makes its lock file anew at its next start.",
          path);
  }
}

constexpr uint8_t kAck = 1;
constexpr uint8_t kBusy = 2;  // too much is waiting for the event loop already: try again

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t get_u32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}

Result<sockaddr_un> address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return Errf("socket path too long: {}", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

bool write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes (the socket has a receive timeout).
bool read_exact(int fd, char* out, size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void set_timeouts(int fd, core::Duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

std::string encode_handover(const std::vector<std::string>& items) {
  std::string out;
  put_u32(out, static_cast<uint32_t>(items.size()));
  for (const auto& item : items) {
    put_u32(out, static_cast<uint32_t>(item.size()));
    out += item;
  }
  return out;
}

Result<std::vector<std::string>> decode_handover(std::string_view frame) {
  if (frame.size() > kMaxHandoverBytes) return Err("hand-over too large");
  if (frame.size() < 4) return Err("hand-over cut short");
  uint32_t count = get_u32(frame, 0);
  if (count > kMaxHandoverItems) return Errf("hand-over has too many items ({})", count);
  std::vector<std::string> items;
  items.reserve(count);
  size_t at = 4;
  for (uint32_t i = 0; i < count; ++i) {
    if (frame.size() - at < 4) return Err("hand-over cut short");
    uint32_t len = get_u32(frame, at);
    at += 4;
    if (frame.size() - at < len) return Err("hand-over cut short");
    items.emplace_back(frame.substr(at, len));
    at += len;
  }
  if (at != frame.size()) return Err("hand-over has trailing bytes");
  return items;
}

HandOver hand_over(const std::string& socket_path, const std::vector<std::string>& items,
                   core::Duration timeout) {
  // The items are the working folder, the program's path and its arguments.
  if (items.size() > kMaxHandoverItems) {
    return {HandOver::Failed, fmt::format("there are too many arguments to hand over ({}, at most {})",
                                          items.size() - 2, kMaxHandoverItems - 2)};
  }
  std::string frame = encode_handover(items);
  if (frame.size() > kMaxHandoverBytes) return {HandOver::Failed, "the arguments are too long to hand over"};
  auto addr = address(socket_path);
  if (!addr) return {HandOver::Failed, addr.error()};
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {HandOver::Failed, fmt::format("socket: {}", std::strerror(errno))};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) {
    int e = errno;
    ::close(fd);
    return {HandOver::NoListener, std::strerror(e)};
  }
  set_timeouts(fd, timeout);
  uint32_t size = static_cast<uint32_t>(frame.size());
  char header[4];
  for (int i = 0; i < 4; ++i) header[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  char ack = 0;
  const bool answered = write_all(fd, header, 4) && write_all(fd, frame.data(), frame.size()) && read_exact(fd, &ack, 1);
  ::close(fd);
  if (answered && static_cast<uint8_t>(ack) == kBusy) {
    return {HandOver::NotTaken, fmt::format("the running instance is busy: the arguments of {} launches are "
                                            "waiting for it already",
                                            kMaxWaitingHandovers)};
  }
  if (!answered || static_cast<uint8_t>(ack) != kAck) {
    return {HandOver::NotTaken, "the running instance did not take the arguments"};
  }
  return {HandOver::Delivered, ""};
}

namespace detail {

// The listening socket and what serving needs; owned together by the plugin and its thread.
struct Listener {
  int fd = -1;
  std::string socket_path;
  SecondInstanceCallback callback;
  std::weak_ptr<AppCore> app;
  core::StopFlag stop = core::make_stop_flag();
  // The hand-overs queued for the event loop and not yet run or dropped, and their bytes.
  struct Waiting {
    std::mutex mutex;
    size_t handovers = 0;
    size_t bytes = 0;
  };
  std::shared_ptr<Waiting> waiting = std::make_shared<Waiting>();

  ~Listener() {
    if (fd >= 0) {
      ::close(fd);
      ::unlink(socket_path.c_str());
    }
  }
};

}  // namespace detail

namespace {

// A descriptor closed with its last owner (the hand-over task may be dropped unrun).
struct OwnedFd {
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() { ::close(fd); }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int fd;
};

struct Peer {
  std::shared_ptr<OwnedFd> conn;
  std::chrono::steady_clock::time_point deadline;
  std::string bytes;
};

// A whole hand-over from a peer: the arguments are queued for the event loop, and the peer hears
// its acknowledgement at once, however busy the loop is; the loop hands them on when it comes to
// them. Once an exit is asked for (or the loop has ended) the connection closes unacknowledged,
// and the second launch tries again until it can start as the running instance itself.
void deliver(const detail::Listener& l, const std::shared_ptr<OwnedFd>& conn, std::string_view frame) {
  auto items = decode_handover(frame);
  auto core = l.app.lock();
  if (!items || items->empty() || !core || core->exit_asked.load()) return;
  std::string cwd = std::move(items->front());
  std::vector<std::string> args(std::make_move_iterator(items->begin() + 1),
                                std::make_move_iterator(items->end()));
  // What waits for the loop is bounded: one hand-over more is answered busy, and its launch tries
  // again while its time lasts.
  {
    std::lock_guard lock(l.waiting->mutex);
    if (l.waiting->handovers >= kMaxWaitingHandovers ||
        l.waiting->bytes + frame.size() > kMaxWaitingHandoverBytes) {
      (void)::send(conn->fd, &kBusy, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
      return;
    }
    ++l.waiting->handovers;
    l.waiting->bytes += frame.size();
  }
  // Counted out when the task is run or dropped unrun.
  struct Counted {
    Counted(std::shared_ptr<detail::Listener::Waiting> w, size_t b) : waiting(std::move(w)), bytes(b) {}
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    std::shared_ptr<detail::Listener::Waiting> waiting;
    size_t bytes;
    ~Counted() {
      std::lock_guard lock(waiting->mutex);
      --waiting->handovers;
      waiting->bytes -= bytes;
    }
  };
  auto counted = std::make_shared<Counted>(l.waiting, frame.size());
  std::weak_ptr<AppCore> weak = core;
  AppHandle handle(core);
  const bool queued = handle.run_on_main_thread(
      [weak, counted, callback = l.callback, args = std::move(args), cwd = std::move(cwd)] {
        auto core = weak.lock();
        if (!core || core->exiting) return;
        if (callback) callback(AppHandle(core), args, cwd);
      });
  if (queued) (void)::send(conn->fd, &kAck, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Reads what a peer has sent so far; false when the peer is done with (complete, malformed,
// too large, or gone).
bool read_peer(const detail::Listener& l, Peer& peer) {
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::recv(peer.conn->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    peer.bytes.append(buf, static_cast<size_t>(n));
    if (peer.bytes.size() < 4) continue;
    uint32_t size = get_u32(peer.bytes, 0);
    if (size > kMaxHandoverBytes || peer.bytes.size() > 4 + size) return false;
    if (peer.bytes.size() == 4 + size) {
      deliver(l, peer.conn, std::string_view(peer.bytes).substr(4));
      return false;
    }
  }
}

void serve(const std::shared_ptr<detail::Listener>& l) {
  std::vector<Peer> peers;
  while (!core::stop_requested(l->stop)) {
    auto now = std::chrono::steady_clock::now();
    std::erase_if(peers, [&](const Peer& p) { return p.deadline <= now; });
    int wait_ms = 200;
    for (const auto& p : peers) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now).count();
      wait_ms = std::min<int>(wait_ms, static_cast<int>(left));
    }
    std::vector<pollfd> fds;
    fds.push_back({l->fd, POLLIN, 0});
    for (const auto& p : peers) fds.push_back({p.conn->fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), std::max(wait_ms, 0)) <= 0) continue;

    std::vector<Peer> next;
    for (size_t i = 0; i < peers.size(); ++i) {
      if (fds[i + 1].revents == 0 || read_peer(*l, peers[i])) next.push_back(std::move(peers[i]));
    }
    peers = std::move(next);
    if ((fds[0].revents & POLLIN) == 0) continue;
    for (;;) {
      int fd = ::accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) break;
      auto conn = std::make_shared<OwnedFd>(fd);
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
        continue;
      }
      if (peers.size() >= kMaxPeers) peers.erase(peers.begin());  // the oldest gives way
      peers.push_back(Peer{std::move(conn), std::chrono::steady_clock::now() + kPeerDeadline, {}});
    }
  }
}

}  // namespace

SingleInstancePlugin::~SingleInstancePlugin() {
  stop();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<std::optional<int>> SingleInstancePlugin::setup(AppCore& app) {
  auto dir = app.paths->runtime_dir();
  if (!dir) return Errf("single instance: {}", dir.error());
  std::string lock_path = (*dir / "instance.lock").string();
  std::string socket_path = (*dir / "instance.sock").string();

  std::vector<std::string> items;
  items.push_back(app.process.cwd);
  items.insert(items.end(), app.process.args.begin(), app.process.args.end());

  // Either take the lock and serve, or hand over to the holder. A holder that is still
  // starting may not listen yet, and one that is ending takes nothing: try both again until
  // the holder answers or lets go of the lock.
  const auto deadline = std::chrono::steady_clock::now() + kSecondLaunchBound;
  for (;;) {
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      const int e = errno;
      // A link or a folder at its name: say what stands there, and what to do about it.
      if (auto in_the_way = os::fs::in_the_way_of_file(lock_path)) {
        failure_hint_ = lock_file_remedy(lock_path, *in_the_way);
        return Errf("single instance: {}", in_the_way->text);
      }
      return Errf("single instance: open {}: {}", lock_path, std::strerror(e));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      lock_fd_ = fd;  // held for the life of the process
      if (auto s = listen(app, socket_path); !s) return tl::unexpected(s.error());
      return std::optional<int>{};
    }
    int e = errno;
    ::close(fd);
    if (e != EWOULDBLOCK) return Errf("single instance: lock {}: {}", lock_path, std::strerror(e));
    second_launch_ = true;  // from here on a failure is this launch's hand-over's
    auto left = deadline - std::chrono::steady_clock::now();
    HandOver h = hand_over(socket_path, items,
                           std::clamp<core::Duration>(
                               std::chrono::duration_cast<core::Duration>(left),
                               std::chrono::milliseconds(100), std::chrono::seconds(5)));
    if (h.outcome == HandOver::Delivered) return std::optional<int>{0};
    if (h.outcome == HandOver::Failed) return Errf("single instance: {}", h.detail);
    if (std::chrono::steady_clock::now() >= deadline) {
      return Errf("single instance: the running instance does not answer at {}: {}", socket_path,
                  h.detail);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool SingleInstancePlugin::failed_as_second_launch() const { return second_launch_; }

Status SingleInstancePlugin::listen(AppCore& app, const std::string& socket_path) {
  auto addr = address(socket_path);
  if (!addr) return tl::unexpected(addr.error());
  ::unlink(socket_path.c_str());  // left by an instance that ended without cleaning up
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errf("single instance: socket: {}", std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    return Errf("single instance: listen at {}: {}", socket_path, std::strerror(e));
  }
  auto l = std::make_shared<detail::Listener>();
  l->fd = fd;
  l->socket_path = socket_path;
  l->callback = callback_;
  l->app = app.self;
  listener_ = l;
  auto t = core::Thread::spawn("single-instance", [l] { serve(l); }, core::ThreadOptions{0, l->stop});
  if (!t) return Errf("single instance: {}", t.error());
  thread_ = std::move(*t);
  return Ok();
}

void SingleInstancePlugin::stop() {
  if (!listener_) return;
  core::request_stop(listener_->stop);
  if (thread_.joinable() &&
      !thread_.join_until(std::chrono::steady_clock::now() + std::chrono::seconds(2))) {
    thread_.detach();  // it holds the listener until it ends, and closes it then
  }
  listener_.reset();
}

void SingleInstancePlugin::on_exit(const AppHandle&) { stop(); }

}  // namespace vedur::os::shell::plugins
