#include "os/shell/plugins/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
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

#include "core/log.h"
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

// What the listener answers a launch, one byte, once.
constexpr uint8_t kAck = 1;        // the event loop has taken the arguments
constexpr uint8_t kBusy = 2;       // as many launches as may wait are waiting already: try again
constexpr uint8_t kEnding = 3;     // the program is ending and did not take them: wait for the lock
constexpr uint8_t kWithdrawn = 4;  // withdrawn as the launch asked: never taken
constexpr uint8_t kBusyBytes = 5;  // as many bytes as may wait are waiting already: try again
// What a launch sends once it stops waiting: withdraw the arguments unless they are taken.
constexpr uint8_t kWithdraw = 1;

const char* const kSingleInstanceTarget = "app_lib::os::shell::single_instance";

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

void set_send_timeout(int fd, core::Duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One byte to a peer that waits for it; a peer that has gone does not hear it.
void answer(int fd, uint8_t byte) { (void)::send(fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL); }

// What a launch reads from the running instance by a deadline: its answer, or that the
// connection closed unanswered, or nothing yet.
struct Heard {
  enum { Answer, Closed, Nothing } kind;
  uint8_t byte = 0;
};

Heard read_answer(int fd, std::chrono::steady_clock::time_point until) {
  for (;;) {
    uint8_t byte = 0;
    ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    if (n == 1) return {Heard::Answer, byte};
    if (n == 0) return {Heard::Closed};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {Heard::Closed};
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return {Heard::Nothing};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
  }
}

HandOver outcome_of(uint8_t byte) {
  switch (byte) {
    case kAck:
      return {HandOver::Delivered, ""};
    case kBusy:
      return {HandOver::Busy, fmt::format("the running instance is busy: the arguments of {} launches are "
                                          "waiting for it already",
                                          kMaxWaitingHandovers)};
    case kBusyBytes:
      return {HandOver::Busy, fmt::format("the running instance is busy: the arguments waiting for it already "
                                          "leave no room for these ({} MiB in all at most)",
                                          kMaxWaitingHandoverBytes >> 20)};
    case kEnding:
      return {HandOver::Ending, "the running instance is ending"};
    case kWithdrawn:
      return {HandOver::Withdrawn, "the running instance had not taken the arguments; they were withdrawn"};
    default:
      return {HandOver::NotTaken, "the running instance did not take the arguments"};
  }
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

HandOver hand_over(const std::string& socket_path, const std::vector<std::string>& items, core::Duration wait) {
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
  const auto until = std::chrono::steady_clock::now() + wait;
  // The listener gives a peer kPeerDeadline to send it all, and drops it then.
  set_send_timeout(fd, kPeerDeadline + std::chrono::seconds(1));
  uint32_t size = static_cast<uint32_t>(frame.size());
  char header[4];
  for (int i = 0; i < 4; ++i) header[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  const bool sent = write_all(fd, header, 4) && write_all(fd, frame.data(), frame.size());
  // A listener that will not read it all may have answered before it closed (the program ending).
  Heard heard = read_answer(fd, sent ? until : std::chrono::steady_clock::time_point{});
  if (heard.kind == Heard::Nothing && sent) {
    // Still waiting for the event loop: withdraw them, and hear whether the loop was first.
    (void)::send(fd, &kWithdraw, 1, MSG_NOSIGNAL);
    heard = read_answer(fd, std::chrono::steady_clock::now() + kWithdrawalAnswerBound);
    if (heard.kind == Heard::Nothing) {
      ::close(fd);
      return {HandOver::Unknown, "the running instance did not say whether it had taken the arguments"};
    }
  }
  ::close(fd);
  if (heard.kind != Heard::Answer) return {HandOver::NotTaken, "the running instance did not take the arguments"};
  return outcome_of(heard.byte);
}

namespace detail {

// The listening socket and what serving needs; owned together by the plugin and its thread.
struct Listener {
  int fd = -1;
  int wake_fd = -1;  // written when the listener is to stop
  std::string socket_path;
  SecondInstanceCallback callback;
  std::weak_ptr<AppCore> app;
  core::StopFlag stop = core::make_stop_flag();
  // The hand-overs queued for the event loop and not decided yet, and their bytes.
  struct Waiting {
    std::mutex mutex;
    size_t handovers = 0;
    size_t bytes = 0;
  };
  std::shared_ptr<Waiting> waiting = std::make_shared<Waiting>();

  // Takes the socket's name away, once: no launch finds this listener from then on. Done while
  // the lock is still held, so it never takes away the name of a successor's socket.
  void unlink_once() {
    if (fd >= 0 && !unlinked.exchange(true)) ::unlink(socket_path.c_str());
  }
  void wake() {
    if (wake_fd >= 0) (void)::eventfd_write(wake_fd, 1);
  }
  ~Listener() {
    unlink_once();
    if (fd >= 0) ::close(fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

 private:
  std::atomic<bool> unlinked{false};
};

}  // namespace detail

namespace {

using Waiting = detail::Listener::Waiting;

// A descriptor closed with its last owner (the hand-over task may be dropped unrun).
struct OwnedFd {
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() { ::close(fd); }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int fd;
};

// A hand-over queued for the event loop whose launch waits for what becomes of it. It is decided
// once, by whichever comes first: the loop taking it, the exit dropping it, or the launch
// withdrawing it (or going away). The one that decides answers the launch and counts the
// hand-over out of what waits.
class Pending {
 public:
  enum State { Queued, Taken, Ended, Withdrawn };

  Pending(std::shared_ptr<OwnedFd> conn, size_t bytes, std::shared_ptr<Waiting> waiting)
      : conn_(std::move(conn)), bytes_(bytes), waiting_(std::move(waiting)) {}
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  // Nothing is left undecided: a hand-over nobody decided ends with the program.
  ~Pending() { (void)settle(Ended); }

  // False when it was decided already. A launch that went away is not said to have withdrawn.
  bool decide(State to, bool gone = false) {
    if (!settle(to)) return false;
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since_);
    if (to == Ended) {
      LOG_INFO(kSingleInstanceTarget,
               "[Exit] a second launch's arguments were not taken, as the program is ending: the launch was told to "
               "wait for it to end and start in its place");
    } else if (to == Withdrawn && gone) {
      LOG_INFO(kSingleInstanceTarget,
               "a second launch went away after its arguments had waited {} ms for the event loop, which had not "
               "taken them; they are not handed on",
               waited.count());
    } else if (to == Withdrawn) {
      LOG_INFO(kSingleInstanceTarget,
               "a second launch withdrew its arguments after they had waited {} ms for the event loop, which had "
               "not taken them",
               waited.count());
    }
    return true;
  }
  bool queued() const { return state_.load() == Queued; }
  int fd() const { return conn_->fd; }

 private:
  bool settle(State to) {
    int expected = Queued;
    if (!state_.compare_exchange_strong(expected, to)) return false;
    answer(conn_->fd, to == Taken ? kAck : to == Withdrawn ? kWithdrawn : kEnding);
    std::lock_guard lock(waiting_->mutex);
    --waiting_->handovers;
    waiting_->bytes -= bytes_;
    return true;
  }

  std::shared_ptr<OwnedFd> conn_;
  size_t bytes_;
  std::shared_ptr<Waiting> waiting_;
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
  std::atomic<int> state_{Queued};
};

// A peer whose hand-over is still being read.
struct Peer {
  std::shared_ptr<OwnedFd> conn;
  std::chrono::steady_clock::time_point deadline;
  std::string bytes;
};

// Whether an exit is asked for (or the application is gone): nothing is queued from then on.
bool ending(const detail::Listener& l) {
  auto core = l.app.lock();
  return !core || core->exit_asked.load();
}

// A whole hand-over from a peer. Queued for the event loop, it is answered once it is decided
// (see Pending); otherwise it is answered at once: ending once an exit is asked for, busy when
// as much waits for the loop as may, and not at all when it is malformed (the connection closes).
std::shared_ptr<Pending> deliver(const detail::Listener& l, const std::shared_ptr<OwnedFd>& conn,
                                 std::string_view frame) {
  auto items = decode_handover(frame);
  if (!items || items->empty()) return nullptr;
  auto core = l.app.lock();
  if (!core || core->exit_asked.load()) {
    answer(conn->fd, kEnding);
    return nullptr;
  }
  std::string cwd = std::move(items->front());
  std::vector<std::string> args(std::make_move_iterator(items->begin() + 1),
                                std::make_move_iterator(items->end()));
  // What waits for the loop is bounded: one hand-over more is answered busy, and its launch tries
  // again while its time lasts.
  size_t handovers = 0;
  size_t bytes = 0;
  {
    std::lock_guard lock(l.waiting->mutex);
    if (l.waiting->handovers >= kMaxWaitingHandovers) {
      answer(conn->fd, kBusy);
      return nullptr;
    }
    if (l.waiting->bytes + frame.size() > kMaxWaitingHandoverBytes) {
      answer(conn->fd, kBusyBytes);
      return nullptr;
    }
    handovers = ++l.waiting->handovers;
    bytes = l.waiting->bytes += frame.size();
  }
  auto pending = std::make_shared<Pending>(conn, frame.size(), l.waiting);
  LOG_DEBUG(kSingleInstanceTarget,
            "a second launch's arguments wait for the event loop (hand-overs waiting: {}, with {} bytes)", handovers,
            bytes);
  std::weak_ptr<AppCore> weak = core;
  const bool posted = AppHandle(core).run_on_main_thread_or(
      [weak, pending, callback = l.callback, args = std::move(args), cwd = std::move(cwd)] {
        auto core = weak.lock();
        // Asked to end: the launch starts as the instance once this one has ended.
        if (!core || core->exit_asked.load() || core->exiting) {
          (void)pending->decide(Pending::Ended);
          return;
        }
        if (!pending->decide(Pending::Taken)) return;  // withdrawn, or dropped by the exit first
        if (callback) callback(AppHandle(core), args, cwd);
      },
      // Dropped unrun as the loop ended.
      [pending] { (void)pending->decide(Pending::Ended); });
  if (!posted) return nullptr;  // decided already
  return pending;
}

enum class ReadOutcome { More, Done, Queued };

// Reads what a peer has sent so far: more to come, done with (answered, malformed, too large, or
// gone), or its hand-over queued (`queued` holds it).
ReadOutcome read_peer(const detail::Listener& l, Peer& peer, std::shared_ptr<Pending>& queued) {
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::recv(peer.conn->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadOutcome::More;
    if (n <= 0) return ReadOutcome::Done;
    peer.bytes.append(buf, static_cast<size_t>(n));
    if (peer.bytes.size() < 4) continue;
    const size_t size = get_u32(peer.bytes, 0);
    if (size > kMaxHandoverBytes) return ReadOutcome::Done;
    if (peer.bytes.size() < 4 + size) continue;
    const size_t after = peer.bytes.size() - 4 - size;
    if (after > 1) return ReadOutcome::Done;
    if (after == 1) {
      // The launch stopped waiting before its hand-over was read: nothing of it is queued.
      answer(peer.conn->fd, kWithdrawn);
      return ReadOutcome::Done;
    }
    queued = deliver(l, peer.conn, std::string_view(peer.bytes).substr(4));
    return queued ? ReadOutcome::Queued : ReadOutcome::Done;
  }
}

// A launch whose hand-over waits has sent something (its withdrawal) or gone away: either way,
// unless the loop or the exit has decided it, it is withdrawn.
void hear_waiting(Pending& pending) {
  uint8_t byte = 0;
  ssize_t n;
  do {
    n = ::recv(pending.fd(), &byte, 1, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  (void)pending.decide(Pending::Withdrawn, /*gone=*/n != 1);
}

// The program is ending (or the listener stops with it): every launch it serves hears so, and
// starts as the instance once this one has ended.
void end_all(const detail::Listener& l, std::vector<Peer>& peers, std::vector<std::shared_ptr<Pending>>& waiting) {
  for (auto& p : peers) answer(p.conn->fd, kEnding);
  peers.clear();
  for (auto& w : waiting) (void)w->decide(Pending::Ended);
  waiting.clear();
  for (;;) {
    int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) break;
    answer(fd, kEnding);
    ::close(fd);
  }
}

void serve(const std::shared_ptr<detail::Listener>& l) {
  std::vector<Peer> peers;                         // hand-overs being read
  std::vector<std::shared_ptr<Pending>> waiting;  // hand-overs queued, their launches waiting
  while (!core::stop_requested(l->stop)) {
    const bool exit_asked = ending(*l);
    if (exit_asked) end_all(*l, peers, waiting);
    auto now = std::chrono::steady_clock::now();
    std::erase_if(peers, [&](const Peer& p) { return p.deadline <= now; });
    std::erase_if(waiting, [](const std::shared_ptr<Pending>& w) { return !w->queued(); });
    int wait_ms = 200;  // an exit asked for is seen by then
    for (const auto& p : peers) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now).count();
      wait_ms = std::min<int>(wait_ms, static_cast<int>(left));
    }
    std::vector<pollfd> fds;
    fds.push_back({l->wake_fd, POLLIN, 0});
    fds.push_back({l->fd, POLLIN, 0});
    for (const auto& p : peers) fds.push_back({p.conn->fd, POLLIN, 0});
    for (const auto& w : waiting) fds.push_back({w->fd(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), std::max(wait_ms, 0)) <= 0) continue;
    if (core::stop_requested(l->stop)) break;

    const size_t first_waiting = 2 + peers.size();
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (fds[first_waiting + i].revents != 0) hear_waiting(*waiting[i]);
    }
    std::vector<Peer> next;
    for (size_t i = 0; i < peers.size(); ++i) {
      if (fds[i + 2].revents == 0) {
        next.push_back(std::move(peers[i]));
        continue;
      }
      std::shared_ptr<Pending> queued;
      switch (read_peer(*l, peers[i], queued)) {
        case ReadOutcome::More:
          next.push_back(std::move(peers[i]));
          break;
        case ReadOutcome::Queued:
          waiting.push_back(std::move(queued));
          break;
        case ReadOutcome::Done:
          break;
      }
    }
    peers = std::move(next);
    if ((fds[1].revents & POLLIN) == 0) continue;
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
  // The listener stops with the program's exit (or with the plugin).
  end_all(*l, peers, waiting);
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
  // starting may not listen yet, one that is busy may have too much waiting already, and one
  // that is ending takes nothing: try both again until the holder takes the arguments or lets go
  // of the lock. Every hand-over tried is followed by another look at the lock before giving up.
  const auto began = std::chrono::steady_clock::now();
  auto deadline = began + kSecondLaunchBound;
  std::optional<HandOver> last;
  bool told_ending = false;
  // Once told the holder is ending, the lock is what matters: a hand-over (its whole frame
  // again) is tried only now and then, in case the exit was kept from going ahead.
  auto next_hand_over = began;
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
    const auto now = std::chrono::steady_clock::now();
    if (last && now >= deadline) {
      if (told_ending) {
        return Errf("single instance: the running instance is ending, and had not ended {} s after it said so",
                    std::chrono::duration_cast<std::chrono::seconds>(kEndingWait).count());
      }
      if (last->outcome == HandOver::Busy) {
        return Errf("single instance: {}, all the {} s this launch tried", last->detail,
                    std::chrono::duration_cast<std::chrono::seconds>(kSecondLaunchBound).count());
      }
      return Errf("single instance: the running instance does not answer at {}: {}", socket_path, last->detail);
    }
    if (now < next_hand_over) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    last = hand_over(socket_path, items, std::chrono::duration_cast<core::Duration>(deadline - now));
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    switch (last->outcome) {
      case HandOver::Delivered:
        return std::optional<int>{0};
      case HandOver::Failed:
        return Errf("single instance: {}", last->detail);
      case HandOver::Withdrawn:
        return Errf("single instance: the running instance is busy: it had not taken the arguments when this launch "
                    "stopped waiting ({} s), so they were withdrawn, and it will not get them",
                    waited.count());
      case HandOver::Unknown:
        return Errf("single instance: {} when this launch stopped waiting ({} s) and withdrew them", last->detail,
                    waited.count());
      case HandOver::Ending:
        // Its exit ends it within its own bound, which began before it said so.
        if (!told_ending) deadline = std::chrono::steady_clock::now() + kEndingWait;
        told_ending = true;
        next_hand_over = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        break;
      case HandOver::NoListener:
      case HandOver::NotTaken:
      case HandOver::Busy:
        break;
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
  l->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  l->socket_path = socket_path;
  l->callback = callback_;
  l->app = app.self;
  listener_ = l;
  auto t = core::Thread::spawn("single-instance", [l] { serve(l); },
                               core::ThreadOptions{0, l->stop, [w = std::weak_ptr(l)] {
                                                     if (auto l = w.lock()) l->wake();
                                                   }});
  if (!t) return Errf("single instance: {}", t.error());
  thread_ = std::move(*t);
  return Ok();
}

void SingleInstancePlugin::stop() {
  if (!listener_) return;
  listener_->unlink_once();  // while the lock is held
  core::request_stop(listener_->stop);
  listener_->wake();
  if (thread_.joinable() &&
      !thread_.join_until(std::chrono::steady_clock::now() + std::chrono::seconds(2))) {
    thread_.detach();  // it holds the listener until it ends, and closes it then
  }
  listener_.reset();
}

void SingleInstancePlugin::on_exit(const AppHandle&) { stop(); }

}  // namespace vedur::os::shell::plugins
