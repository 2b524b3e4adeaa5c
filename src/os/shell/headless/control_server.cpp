#include "os/shell/headless/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base64.h"

namespace vedur::os::shell::headless {

struct Waker {
  int fd = -1;
  Waker() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Waker() {
    if (fd >= 0) ::close(fd);
  }
  void wake() {
    uint64_t one = 1;
    ssize_t r = ::write(fd, &one, sizeof one);
    (void)r;
  }
  void drain() {
    uint64_t v;
    while (::read(fd, &v, sizeof v) > 0) {
    }
  }
};

// --- connection ----------------------------------------------------------------------------

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void Connection::flush_locked() {
  while (!out_.empty() && fd_ >= 0) {
    const std::string& front = out_.front();
    ssize_t n = ::send(fd_, front.data() + out_offset_, front.size() - out_offset_,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) closed_ = true;
      return;
    }
    out_offset_ += static_cast<size_t>(n);
    out_bytes_ -= static_cast<size_t>(n);
    if (out_offset_ == front.size()) {
      out_.pop_front();
      out_offset_ = 0;
    }
  }
}

Status Connection::send_line(std::string_view line) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Err("control connection is closed");
    std::string item;
    item.reserve(line.size() + 1);
    item.append(line);
    item.push_back('\n');
    out_bytes_ += item.size();
    out_.push_back(std::move(item));
    if (out_bytes_ > ControlServer::kMaxQueued) {
      closed_ = true;  // a reader this far behind is dropped
      wake = true;
    } else {
      flush_locked();
      wake = !out_.empty() || closed_;
    }
  }
  if (wake) waker_->wake();
  return Ok();
}

Status Connection::send(uint32_t channel_id, ChannelMessage message) {
  std::string line = fmt::format("{{\"type\":\"channel\",\"channel\":{},", channel_id);
  if (auto* bytes = std::get_if<Bytes>(&message)) {
    line += "\"bytes\":\"" + core::base64_encode(std::span<const uint8_t>(*bytes)) + "\"}";
  } else {
    line += "\"value\":" + dump_json(std::get<nlohmann::json>(message)) + "}";
  }
  return send_line(line);
}

// --- server --------------------------------------------------------------------------------

Result<std::unique_ptr<ControlServer>> ControlServer::start(std::string path, LineHandler on_line,
                                                            ConnectHandler on_connect) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return Errf("control socket path is empty or too long: {}", path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Errf("{} exists and is not a socket", path);
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 &&
                ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (live) return Errf("control socket {} is in use", path);
    ::unlink(path.c_str());
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errf("control socket: {}", std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return Errf("bind control socket {}: {}", path, std::strerror(e));
  }
  ::chmod(path.c_str(), 0600);
  if (::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Errf("listen on control socket {}: {}", path, std::strerror(e));
  }

  std::unique_ptr<ControlServer> server(new ControlServer());
  server->path_ = std::move(path);
  server->listen_fd_ = fd;
  server->waker_ = std::make_shared<Waker>();
  server->on_line_ = std::move(on_line);
  server->on_connect_ = std::move(on_connect);
  ControlServer* raw = server.get();
  auto thread = core::Thread::spawn("ctl-io", [raw] { raw->io_loop(); },
                                    core::ThreadOptions{0, server->stop_});
  if (!thread) {
    ::close(fd);
    ::unlink(server->path_.c_str());
    server->listen_fd_ = -1;
    return Errf("control socket thread: {}", thread.error());
  }
  server->thread_ = std::move(*thread);
  return server;
}

ControlServer::~ControlServer() { stop(); }

void ControlServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  core::request_stop(stop_);
  waker_->wake();
  if (thread_.joinable()) {
    auto joined = thread_.join_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    if (!joined) thread_.detach();
  }
}

void ControlServer::broadcast(std::string_view line) {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(conns_mutex_);
    conns = conns_;
  }
  for (auto& c : conns) (void)c->send_line(line);
}

void ControlServer::accept_all() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      ::close(fd);  // only the same user may drive the program
      continue;
    }
    std::shared_ptr<Connection> c(new Connection(fd, next_id_++, waker_));
    if (on_connect_) on_connect_(c);  // the greeting comes before any broadcast
    std::lock_guard lock(conns_mutex_);
    conns_.push_back(c);
  }
}

bool ControlServer::read_from(const std::shared_ptr<Connection>& c) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(c->fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (n == 0) return false;
    c->in_.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      size_t nl = c->in_.find('\n', start);
      if (nl == std::string::npos) break;
      std::string line = c->in_.substr(start, nl - start);
      start = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && on_line_) on_line_(c, std::move(line));
    }
    c->in_.erase(0, start);
    if (c->in_.size() > kMaxLine) {
      (void)c->send_line(R"({"type":"error","error":"line too long"})");
      return false;
    }
  }
}

void ControlServer::io_loop() {
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<Connection>> polled;
  while (!core::stop_requested(stop_)) {
    fds.clear();
    polled.clear();
    fds.push_back({waker_->fd, POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    {
      std::lock_guard lock(conns_mutex_);
      for (auto& c : conns_) {
        std::lock_guard cl(c->mutex_);
        if (c->closed_) continue;
        short events = POLLIN;
        if (!c->out_.empty()) events |= POLLOUT;
        fds.push_back({c->fd_, events, 0});
        polled.push_back(c);
      }
    }
    int r = ::poll(fds.data(), fds.size(), 200);
    if (r < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) waker_->drain();
    if (fds[1].revents & POLLIN) accept_all();
    for (size_t i = 0; i < polled.size(); ++i) {
      auto& c = polled[i];
      short rev = fds[i + 2].revents;
      if (rev & (POLLIN | POLLHUP | POLLERR)) {
        if (!read_from(c)) {
          std::lock_guard cl(c->mutex_);
          c->flush_locked();
          c->closed_ = true;
        }
      }
      if (rev & POLLOUT) {
        std::lock_guard cl(c->mutex_);
        c->flush_locked();
      }
    }
    // Close what has finished.
    std::lock_guard lock(conns_mutex_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      bool done = false;
      {
        std::lock_guard cl((*it)->mutex_);
        done = (*it)->closed_;
        if (done && (*it)->fd_ >= 0) {
          ::close((*it)->fd_);
          (*it)->fd_ = -1;
        }
      }
      it = done ? conns_.erase(it) : it + 1;
    }
  }
  std::lock_guard lock(conns_mutex_);
  for (auto& c : conns_) {
    std::lock_guard cl(c->mutex_);
    c->flush_locked();
    c->closed_ = true;
    if (c->fd_ >= 0) ::close(c->fd_);
    c->fd_ = -1;
  }
  conns_.clear();
  ::close(listen_fd_);
  listen_fd_ = -1;
  ::unlink(path_.c_str());
}

}  // namespace vedur::os::shell::headless
