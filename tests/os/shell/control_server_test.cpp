#include "os/shell/headless/control_server.h"
#include "support/wait.h"
#include "support/gate.h"
#include "support/joined_thread.h"
#include "support/quiet.h"
#include "support/log_capture.h"
#include "unix_connect.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <tuple>

using namespace vedur;
using namespace vedur::os::shell;
using namespace vedur::os::shell::headless;
namespace fs = std::filesystem;

namespace {

using vedur::test::connect_to;

// The next line from the socket; empty when it closed or nothing came in time.
std::string read_line(int fd, std::string& buffer) {
  // Each byte is searched once: a long line is read in linear time.
  for (size_t from = 0;;) {
    size_t nl = buffer.find('\n', from);
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    from = buffer.size();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(std::chrono::milliseconds(vedur::test::kPatience).count())) <= 0) return "";
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    buffer.append(buf, static_cast<size_t>(n));
  }
}

void send_text(int fd, const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }

struct Dir {
  fs::path path = fs::temp_directory_path() / fmt::format("vedur-ctl-{}", ::getpid());
  Dir() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Dir() { fs::remove_all(path); }
};

}  // namespace

TEST(ControlServer, CarriesLinesBothWaysAndBroadcasts) {
  Dir dir;
  std::string path = (dir.path / "ctl.sock").string();
  auto server = ControlServer::start(
      path,
      [](const std::shared_ptr<Connection>& c, LineText text, LineHold) {
        const std::string line(text);  // a copy of its own
        (void)c->send_line("echo:" + line);
        if (line == "channel") {
          (void)c->send(7, ChannelMessage(nlohmann::json{{"k", 1}}));
          (void)c->send(8, ChannelMessage(Bytes{0, 1, 2, 255}));
        }
      },
      [](const std::shared_ptr<Connection>& c) { (void)c->send_line("hello"); });
  ASSERT_TRUE(server) << server.error();

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  int a = connect_to(path), b = connect_to(path);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  std::string ba, bb;
  EXPECT_EQ(read_line(a, ba), "hello");
  EXPECT_EQ(read_line(b, bb), "hello");

  send_text(a, "one\ntw");
  send_text(a, "o\r\n\nchannel\n");
  EXPECT_EQ(read_line(a, ba), "echo:one");
  EXPECT_EQ(read_line(a, ba), "echo:two") << "a line split over two writes, CR LF ending";
  EXPECT_EQ(read_line(a, ba), "echo:channel") << "empty lines are skipped";
  EXPECT_EQ(read_line(a, ba), R"({"type":"channel","channel":7,"value":{"k":1}})");
  EXPECT_EQ(read_line(a, ba), R"({"type":"channel","channel":8,"bytes":"AAEC/w=="})");

  (*server)->broadcast("to all");
  EXPECT_EQ(read_line(a, ba), "to all");
  EXPECT_EQ(read_line(b, bb), "to all");

  (*server)->stop();
  EXPECT_EQ(read_line(a, ba), "") << "stopping closes every connection";
  EXPECT_FALSE(fs::exists(path)) << "and removes the socket file";
  ::close(a);
  ::close(b);
}

// A client that has its greeting is on the broadcast list: an event the program sends once the
// greeting was read reaches it, however late the server's thread gets past the greeting. The
// connect handler lingers after greeting to widen that moment.
TEST(ControlServer, EveryBroadcastAfterTheGreetingReachesTheClient) {
  Dir dir;
  std::string path = (dir.path / "ctl.sock").string();
  auto server = ControlServer::start(
      path, [](const std::shared_ptr<Connection>&, LineText, LineHold) {},
      [](const std::shared_ptr<Connection>& c) {
        (void)c->send_line("hello");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      });
  ASSERT_TRUE(server) << server.error();
  int fd = connect_to(path);
  ASSERT_GE(fd, 0);
  std::string buffer;
  ASSERT_EQ(read_line(fd, buffer), "hello");
  (*server)->broadcast("after the greeting");
  EXPECT_EQ(read_line(fd, buffer), "after the greeting");
  ::close(fd);
}

TEST(ControlServer, ReplacesAStaleSocketButNothingElse) {
  Dir dir;
  auto noop = [](const std::shared_ptr<Connection>&, LineText, LineHold) {};
  std::string path = (dir.path / "ctl.sock").string();

  std::ofstream(dir.path / "file.sock") << "not a socket";
  auto refused = ControlServer::start((dir.path / "file.sock").string(), noop, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("is not a socket"), std::string::npos);

  auto first = ControlServer::start(path, noop, nullptr);
  ASSERT_TRUE(first);
  auto second = ControlServer::start(path, noop, nullptr);
  ASSERT_FALSE(second) << "a live server keeps its socket";
  EXPECT_NE(second.error().find("is in use"), std::string::npos);

  // A socket file left by a server that is gone is replaced.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  std::string stale_path = (dir.path / "stale.sock").string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, stale_path.data(), stale_path.size());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(stale);
  auto replaced = ControlServer::start(stale_path, noop, nullptr);
  EXPECT_TRUE(replaced) << replaced.error();
}

TEST(ControlServer, RefusesPeersOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Dir dir;
  fs::permissions(dir.path, fs::perms::all);
  std::string path = (dir.path / "ctl.sock").string();
  std::atomic<int> lines{0};
  auto server = ControlServer::start(
      path, [&](const std::shared_ptr<Connection>&, LineText, LineHold) { ++lines; },
      [](const std::shared_ptr<Connection>& c) { (void)c->send_line("hello"); });
  ASSERT_TRUE(server);
  ::chmod(path.c_str(), 0666);  // let the other user reach the socket: the peer check must hold

  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = connect_to(path);
    if (fd < 0) ::_exit(3);
    std::string buffer;
    (void)::send(fd, "line\n", 5, MSG_NOSIGNAL);
    ::_exit(read_line(fd, buffer).empty() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another user's connection is closed without a greeting";
  EXPECT_EQ(lines.load(), 0);
}

namespace {

// A server with a greeting and an echo handler, and clients of it.
struct EchoServer {
  Dir dir;
  std::string path = (dir.path / "ctl.sock").string();
  std::unique_ptr<ControlServer> server;
  std::atomic<int> handled{0};
  // Answers queued, and those whose hold (what an answer keeps alive) has not gone yet.
  std::shared_ptr<std::atomic<int>> answers = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> holds = std::make_shared<std::atomic<int>>(0);

  explicit EchoServer(ControlLimits limits = {}, core::Clock* clock = nullptr) {
    auto started = ControlServer::start(
        path,
        [this](const std::shared_ptr<Connection>& c, LineText text, LineHold) {
          const std::string line(text);  // a copy of its own
          ++handled;
          if (line.find("throw") != std::string::npos) throw std::runtime_error("boom");
          const bool held = line.rfind("held ", 0) == 0;
          if (held || line.rfind("answer ", 0) == 0) {
            // "answer N": one answer of N bytes; "held N": the same with a hold, as a clip's is.
            std::shared_ptr<void> hold;
            if (held) {
              ++*holds;
              hold = std::shared_ptr<void>(nullptr, [holds = holds](void*) { --*holds; });
            }
            const size_t size = std::stoul(line.substr(line.find(' ') + 1));
            auto sent = c->send_line(std::string(size, 'a'), std::move(hold));
            (void)c->send_line(sent ? "sent" : "refused: " + sent.error());
            ++*answers;
            return;
          }
          (void)c->send_line("echo:" + line.substr(0, 64));
        },
        [](const std::shared_ptr<Connection>& c) { (void)c->send_line("hello"); }, limits, clock);
    EXPECT_TRUE(started) << started.error();
    if (started) server = std::move(*started);
  }
  // The server's threads use the counters below: it stops before they go.
  ~EchoServer() { server.reset(); }
};

struct Client {
  int fd;
  std::string buffer;
  explicit Client(const std::string& path) : fd(connect_to(path)) {}
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  std::string line() { return read_line(fd, buffer); }
};

}  // namespace

TEST(ControlServer, AHandlerThatThrowsIsAnsweredAndTheServerGoesOn) {
  EchoServer s;
  Client c(s.path);
  EXPECT_EQ(c.line(), "hello");
  send_text(c.fd, "throw\n{\"id\":5,\"x\":1}\n");
  EXPECT_EQ(c.line(), R"({"type":"error","error":"control line failed: boom"})");
  EXPECT_EQ(c.line(), R"(echo:{"id":5,"x":1})");
  // A line whose id can be read without parsing has the failure answered under that id.
  send_text(c.fd, "{\"id\":\"a\",\"throw\":1}\n");
  EXPECT_EQ(c.line(), R"({"type":"reject","id":"a","error":"control line failed: boom"})");
}

TEST(ControlServer, OverLongLinesAreRefusedAndTheConnectionStays) {
  ControlLimits limits;
  limits.max_line = 1000;
  EchoServer s(limits);
  Client c(s.path);
  EXPECT_EQ(c.line(), "hello");
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {R"({"id":42,"cmd":")" + std::string(5000, 'x') + "\"}",
       R"({"type":"reject","id":42,"error":"line longer than 1000 bytes"})"},
      {R"({ "id" : "k-1" , "cmd":")" + std::string(1500, 'x') + "\"}",
       R"({"type":"reject","id":"k-1","error":"line longer than 1000 bytes"})"},
      {R"({"cmd":")" + std::string(100'000, 'x') + "\"}",
       R"({"type":"error","error":"line longer than 1000 bytes"})"},
  };
  for (auto& k : cases) {
    send_text(c.fd, k.line + "\nafter\n");
    EXPECT_EQ(c.line(), k.reply);
    EXPECT_EQ(c.line(), "echo:after") << "the rest of the refused line is skipped, not the next";
  }
  send_text(c.fd, std::string(999, 'y') + "\n");
  EXPECT_EQ(c.line(), "echo:" + std::string(64, 'y')) << "a line at the limit is taken";
}

TEST(ControlServer, ALongLineArrivingInChunksIsSearchedOnce) {
  EchoServer s;
  Client c(s.path);
  EXPECT_EQ(c.line(), "hello");
  uint64_t before = s.server->stats().scanned_bytes;
  std::string chunk(4096, 'z');
  constexpr size_t kChunks = 2048;  // 8 MiB
  for (size_t i = 0; i < kChunks; ++i) send_text(c.fd, chunk);
  send_text(c.fd, "\n");
  EXPECT_EQ(c.line(), "echo:" + std::string(64, 'z'));
  uint64_t scanned = s.server->stats().scanned_bytes - before;
  EXPECT_LE(scanned, kChunks * chunk.size() + 1) << "every byte is searched for a line feed once";
}

TEST(ControlServer, AnswersToAClientThatDoesNotReadAreBoundedAndFreed) {
  ControlLimits limits;
  limits.max_output = 1 << 20;
  limits.max_output_total = 3 << 20;
  limits.event_backlog = 64 << 10;
  EchoServer s(limits);
  Client reader(s.path), idle_a(s.path), idle_b(s.path);
  EXPECT_EQ(reader.line(), "hello");

  // One answer larger than a connection may hold is refused; the connection stays.
  send_text(reader.fd, "answer 2000000\n");
  EXPECT_EQ(reader.line(),
            "refused: an answer of 2000001 bytes is larger than a control connection carries "
            "(1048576 bytes)");
  // Events are skipped for clients that are behind: a megabyte-sized flood stays small.
  std::string event(4096, 'e');
  for (int i = 0; i < 2000; ++i) s.server->broadcast(event);
  EXPECT_LE(s.server->stats().output_bytes, 3 * (limits.event_backlog + 2 * event.size()));
  // The reader catches up (the answer to a line of its own comes after every event queued
  // for it before), then learns how many events it missed.
  send_text(reader.fd, "caught up?\n");
  int received = 0;
  for (std::string l = reader.line(); l != "echo:caught up?"; l = reader.line()) {
    ASSERT_EQ(l, event);
    ++received;
  }
  s.server->broadcast("last");
  std::string notice = reader.line();
  ASSERT_EQ(notice.rfind(R"({"type":"dropped","events":)", 0), 0u) << notice;
  int dropped = std::stoi(notice.substr(notice.find(':', 10) + 1));
  EXPECT_EQ(received + dropped, 2000);
  EXPECT_EQ(reader.line(), "last");

  // Answers a client asked for but does not read: past its own limit it is dropped, and what
  // was queued for it is released.
  // (On a busy machine the server may drop it before all its lines are sent: its writes then fail.)
  const std::string ask = "answer 65536\n";
  for (int i = 0; i < 40; ++i) {
    if (::send(idle_a.fd, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size())) break;
  }
  EXPECT_TRUE(vedur::test::eventually([&] { return s.server->stats().connections != 3; }));
  EXPECT_EQ(s.server->stats().connections, 2u) << "the client that does not read is dropped";
  EXPECT_LE(s.server->stats().output_bytes, 2 * (limits.event_backlog + 2 * event.size()));
}

// Waits (a minute at most) until `cond` holds.
template <class F>
bool within_a_minute(F cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A line whose handler keeps its hold (a raw body going on to a call) stays counted among the
// received lines, so reading pauses past the limit until the hold goes.
namespace {

// A server whose received lines' budget is 64 KiB and whose handler keeps the hold of every
// line starting "keep" or "mute" (as a call keeps its raw body's) until release(); it answers
// each line "handled N", but those starting "mute".
struct KeepingServer {
  Dir dir;
  std::string path = (dir.path / "ctl.sock").string();
  std::mutex m;
  std::vector<LineHold> kept;
  std::optional<size_t> kept_when_next_handled;  // holds kept when a line not kept was handled
  std::vector<std::string> handled;  // the first 16 bytes of every line handled, in order
  std::unique_ptr<ControlServer> server;

  explicit KeepingServer(core::Clock* clock = nullptr) {
    ControlLimits limits;
    limits.max_pending_lines = 64 << 10;
    auto started = ControlServer::start(
        path,
        [this](const std::shared_ptr<Connection>& c, LineText text, LineHold hold) {
          const std::string line(text);  // a copy of its own
          {
            std::lock_guard lock(m);
            handled.push_back(line.substr(0, 16));
            if (line.rfind("keep", 0) == 0 || line.rfind("mute", 0) == 0) {
              kept.push_back(std::move(hold));
            } else {
              kept_when_next_handled = kept.size();
            }
          }
          if (line.rfind("mute", 0) != 0) (void)c->send_line(fmt::format("handled {}", line.size()));
        },
        nullptr, limits, clock);
    EXPECT_TRUE(started) << started.error();
    if (started) server = std::move(*started);
  }
  // The server's threads use what is above: it stops before that goes.
  ~KeepingServer() { server.reset(); }
  void release() {
    std::lock_guard lock(m);
    kept.clear();
  }
};

// A line past the budget of a KeepingServer.
const std::string kKeptLine = "keep" + std::string(99'996, 'k') + "\n";

}  // namespace

TEST(ControlServer, AKeptLineHoldKeepsTheLineCounted) {
  KeepingServer s;
  ASSERT_TRUE(s.server);
  Client a(s.path);
  send_text(a.fd, kKeptLine);
  EXPECT_EQ(a.line(), "handled 100000");
  EXPECT_EQ(s.server->stats().pending_bytes, 100'000u) << "the kept line still counts";
  // Past the limit: the next line waits until the hold goes (a moment is given to a server
  // that would read it anyway).
  send_text(a.fd, "next\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  s.release();
  EXPECT_EQ(a.line(), "handled 4");
  {
    std::lock_guard lock(s.m);
    EXPECT_EQ(s.kept_when_next_handled, 0u) << "the next line was read only once the hold had gone";
  }
  // The handled line's own hold goes once its handler has returned.
  EXPECT_TRUE(within_a_minute([&] { return s.server->stats().pending_bytes == 0; }));
}

// A client that sends its last lines and goes (a page's quit, a script's one call) has them
// handled, whatever the server does meanwhile: a write to it that finds it gone (an event), or
// reading that waits while it goes and then takes what it sent over several rounds, whether the
// server writes to it meanwhile (and so finds it gone) or only sees it hang up.
TEST(ControlServer, WhatAClientSentBeforeItWentIsHandled) {
  const std::string big(30'000, 'b');
  struct Row {
    const char* name;
    std::string last;  // sent after a kept line has stopped reading, just before the client goes
    bool event;        // an event is written to it once it has gone, before reading goes on
  } rows[] = {
      {"a last line, and an event written to the gone client", "quit\n", true},
      // Lines kept until the next release: reading stops with the budget spent, the client's
      // end already seen, and goes on only once they go.
      {"more than the received lines' budget", "keep1" + big + "\nkeep2" + big + "\nkeep3" + big + "\nkeep4" + big +
                                                   "\nkeep5" + big + "\nquit",
       false},
      // The same, none of them answered: nothing written finds the client gone.
      {"more than the received lines' budget, nothing answered",
       "mute1" + big + "\nmute2" + big + "\nmute3" + big + "\nmute4" + big + "\nmute5" + big + "\nmute6", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    KeepingServer s;
    ASSERT_TRUE(s.server);
    {
      Client c(s.path);
      send_text(c.fd, kKeptLine);
      ASSERT_EQ(c.line(), "handled 100000");  // reading now waits until the kept line goes
      send_text(c.fd, r.last);
    }  // the client goes
    if (r.event) {
      // Written at once: the socket says the client has gone.
      s.server->broadcast("an event");
      ASSERT_TRUE(vedur::test::eventually([&] { return s.server->stats().output_bytes == 0; }));
    }
    std::vector<std::string> want = {"keep" + std::string(12, 'k')};
    for (size_t at = 0; at < r.last.size();) {
      const size_t nl = std::min(r.last.find('\n', at), r.last.size());
      want.push_back(r.last.substr(at, std::min<size_t>(nl - at, 16)));
      at = nl + 1;
    }
    EXPECT_TRUE(within_a_minute([&] {
      s.release();
      std::lock_guard lock(s.m);
      return s.handled.size() >= want.size();
    }));
    std::lock_guard lock(s.m);
    EXPECT_EQ(s.handled, want);
  }
}

// A line sent with a hold keeps it until the line has been written to the client, or until the
// connection closes with the line unsent.
TEST(ControlServer, ALinesHoldLastsUntilItIsWrittenOrDropped) {
  Dir dir;
  std::string path = (dir.path / "ctl.sock").string();
  std::mutex m;
  std::weak_ptr<void> hold_seen;
  std::atomic<int> sent{0};
  auto server = ControlServer::start(
      path,
      [&](const std::shared_ptr<Connection>& c, LineText text, LineHold) {
        const std::string line(text);  // a copy of its own
        // As the program's holds are: nothing but what their deleter gives back.
        std::shared_ptr<void> hold(nullptr, [](void*) {});
        {
          std::lock_guard lock(m);
          hold_seen = hold;
        }
        // Far larger than a socket's buffer (about 200 KiB unless a program asks for more, and
        // the server does not): most of it waits in the connection, which alone keeps the hold.
        (void)c->send_line(std::string(std::stoul(line), 'x'), std::move(hold));
        ++sent;
      },
      nullptr);
  ASSERT_TRUE(server) << server.error();
  auto seen = [&] {
    std::lock_guard lock(m);
    return hold_seen;
  };
  constexpr size_t kLine = 16u << 20;
  {
    Client reader(path);
    send_text(reader.fd, std::to_string(kLine) + "\n");
    ASSERT_TRUE(within_a_minute([&] { return sent == 1; }));
    EXPECT_FALSE(seen().expired()) << "the line is not written yet";
    EXPECT_EQ(reader.line().size(), kLine);
    EXPECT_TRUE(within_a_minute([&] { return seen().expired(); })) << "written: the hold goes";
  }
  {
    Client idle(path);
    send_text(idle.fd, std::to_string(kLine) + "\n");
    ASSERT_TRUE(within_a_minute([&] { return sent == 2; }));
    EXPECT_FALSE(seen().expired()) << "the line is not written yet";
  }
  EXPECT_TRUE(within_a_minute([&] { return seen().expired(); })) << "the client left: the hold goes";
}

TEST(ControlServer, AcceptBacksOffAtTheDescriptorLimit) {
  EchoServer s;
  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);  // made while there is room
  ASSERT_GE(client, 0);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> filler;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    filler.push_back(fd);
    if (filler.size() == 1) {
      rlimit low = old;
      low.rlim_cur = static_cast<rlim_t>(fd) + 8;  // a few more, then the process is full
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    }
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, s.path.data(), s.path.size());
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  uint64_t before = s.server->stats().accept_calls;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  uint64_t attempts = s.server->stats().accept_calls - before;
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_LT(attempts, 40u) << "the server tried to accept " << attempts << " times in a second";
  // With descriptors free again the waiting client is taken in.
  std::string buffer;
  EXPECT_EQ(read_line(client, buffer), "hello");
  ::close(client);
}

// The server's stop waits for a handler at work until its deadline, not for as long as the
// handler runs (the exit keeps its time whatever a handler does): then it names in the log what
// it stopped waiting for, and returns. No handler is called from then on; the one still running
// holds its owner while it runs, as the program's handlers do, so it ends safely after the server
// and the owner's other holders have gone.
TEST(ControlServer, StopWaitsForARunningHandlerUntilItsDeadlineAndNamesIt) {
  Dir dir;
  std::string path = (dir.path / "ctl.sock").string();
  core::VirtualClock clock(core::WallTime(std::chrono::seconds(1'700'000'000)), false);
  auto gate = std::make_shared<vedur::test::Gate>();
  vedur::test::OpenOnExit open_on_exit(*gate);
  struct Owner {};
  auto owner = std::make_shared<Owner>();
  std::weak_ptr<Owner> weak = owner;
  auto handled = std::make_shared<std::atomic<int>>(0);
  auto server = ControlServer::start(
      path,
      [weak, gate, handled](const std::shared_ptr<Connection>&, LineText, LineHold) {
        const std::shared_ptr<Owner> held = weak.lock();
        ++*handled;
        gate->enter();
      },
      nullptr, ControlLimits{}, &clock);
  ASSERT_TRUE(server) << server.error();
  int c = connect_to(path);
  send_text(c, "first\nsecond\n");
  ASSERT_TRUE(gate->wait_inside(1));
  vedur::test::LogCapture log(core::log::Level::Warn);
  const core::Instant deadline = clock.now() + std::chrono::seconds(2);
  std::atomic<bool> stopped{false};
  vedur::test::JoinedThread stopping(
      [&] {
        (*server)->stop(deadline);
        stopped = true;
      },
      [&] {
        gate->open();
        clock.advance(std::chrono::hours(1));
      });
  ASSERT_TRUE(vedur::test::settle());
  EXPECT_FALSE(stopped) << "the handler at work is waited for until the deadline";
  clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(vedur::test::eventually([&] { return stopped.load(); })) << "the stop keeps its deadline";
  stopping.join();
  const auto named = log.matching("stopped waiting for its handler of a line from connection");
  ASSERT_EQ(named.size(), 1u) << "what the stop stopped waiting for is in the log";
  EXPECT_NE(named[0].message.find("(5 bytes), at work for 2000 ms"), std::string::npos) << named[0].message;
  server->reset();
  owner.reset();
  EXPECT_FALSE(weak.expired()) << "the running handler holds its owner";
  gate->open();
  EXPECT_TRUE(vedur::test::eventually([&] { return weak.expired(); })) << "it lets go once it ends";
  ASSERT_TRUE(vedur::test::settle());
  EXPECT_EQ(handled->load(), 1) << "no handler is called once stop has returned";
  ::close(c);
}

TEST(ControlServer, ShortLinesAreNotHeldUpBehindALongOne) {
  Dir dir;
  std::string path = (dir.path / "ctl.sock").string();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ControlLimits limits;
  limits.bulk_line = 1000;
  auto server = ControlServer::start(
      path,
      [released](const std::shared_ptr<Connection>& c, LineText text, LineHold) {
        const std::string line(text);  // a copy of its own
        if (line.size() >= 1000) released.wait();  // a long line still being decoded
        (void)c->send_line(fmt::format("done {}", line.size()));
      },
      nullptr, limits);
  ASSERT_TRUE(server) << server.error();
  Client a(path), b(path);
  send_text(a.fd, std::string(5000, 'l') + "\n");
  send_text(b.fd, "short\n");
  EXPECT_EQ(b.line(), "done 5") << "another client's short line is answered meanwhile";
  send_text(a.fd, "next\n");
  EXPECT_EQ(a.line(), "done 4") << "and so is the same client's";
  release.set_value();
  EXPECT_EQ(a.line(), "done 5000");
}

namespace {

// A server whose handler keeps the order it took lines in and answers each with "done LINE";
// the lines of client "a" (they start with 'a') wait at a gate until the test opens it, as lines
// slow to parse would.
struct TurnsServer {
  Dir dir;
  std::string path = (dir.path / "ctl.sock").string();
  std::shared_ptr<vedur::test::Gate> gate = std::make_shared<vedur::test::Gate>();
  vedur::test::OpenOnExit open_on_exit{*gate};
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> order = std::make_shared<std::vector<std::string>>();
  std::unique_ptr<ControlServer> server;

  explicit TurnsServer(ControlLimits limits) {
    auto started = ControlServer::start(
        path,
        [gate = gate, mutex = mutex, order = order](const std::shared_ptr<Connection>& c, LineText line, LineHold) {
          std::string name(line.view().substr(0, line.view().find(' ')));
          {
            std::lock_guard lock(*mutex);
            order->push_back(name);
          }
          if (name[0] == 'a') gate->enter();
          (void)c->send_line("done " + name);
        },
        nullptr, limits);
    EXPECT_TRUE(started) << started.error();
    if (started) server = std::move(*started);
  }
  ~TurnsServer() {
    gate->open();
    server.reset();
  }
  std::vector<std::string> handled() {
    std::lock_guard lock(*mutex);
    return *order;
  }
  // Waits until the server has read `bytes` of lines not handled through yet.
  bool read_lines_of(size_t bytes) {
    return vedur::test::eventually([&] { return server->stats().pending_bytes == bytes; });
  }
};

// `count` lines named PREFIX1, PREFIX2, ..., each padded to `size` bytes with its line feed.
std::string named_lines(char prefix, int count, size_t size) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    std::string line = prefix + std::to_string(i) + " ";
    line.resize(size - 1, 'x');
    text += line + "\n";
  }
  return text;
}

}  // namespace

// One client's many lines and another's one, on either lane: the other client's line is handled
// while the first client's line at work is still held up (a lane has a second thread), and the
// first client's next lines wait for the one at work (a connection's lines go one at a time).
TEST(ControlServer, AnotherClientsLineIsHandledWhileOneClientsLineIsHeldUp) {
  for (size_t size : {size_t{64}, size_t{4096}}) {
    SCOPED_TRACE(size == 64 ? "short lines" : "long lines");
    ControlLimits limits;
    limits.bulk_line = 1000;
    TurnsServer s(limits);
    ASSERT_TRUE(s.server);
    Client a(s.path), b(s.path);
    send_text(a.fd, named_lines('a', 20, size));
    ASSERT_TRUE(s.gate->wait_inside(1));
    ASSERT_TRUE(s.read_lines_of(20 * (size - 1))) << "every line of a is read";
    send_text(b.fd, named_lines('b', 1, size));
    // Read: waiting, or handled already.
    ASSERT_TRUE(vedur::test::eventually(
        [&] { return s.server->stats().pending_bytes == 21 * (size - 1) || s.handled().size() == 2; }));
    ASSERT_TRUE(vedur::test::settle());
    ASSERT_EQ(s.handled(), (std::vector<std::string>{"a1", "b1"}))
        << "b's line is handled beside a's held one, and a's next lines wait for it";
    EXPECT_EQ(b.line(), "done b1");
    s.gate->open();
    for (int i = 1; i <= 20; ++i) EXPECT_EQ(a.line(), "done a" + std::to_string(i)) << "a's lines keep their order";
  }
}

// With one thread on the lane, the connections take turns there: a line of another client waits
// for the one line of the flood at work, not for the flood.
TEST(ControlServer, OneThreadOfALaneTakesTheConnectionsInTurn) {
  ControlLimits limits;
  limits.line_threads = 1;
  TurnsServer s(limits);
  ASSERT_TRUE(s.server);
  Client a(s.path), b(s.path), c(s.path);
  send_text(a.fd, named_lines('a', 50, 32));
  ASSERT_TRUE(s.gate->wait_inside(1));
  ASSERT_TRUE(s.read_lines_of(50 * 31));
  send_text(b.fd, named_lines('b', 2, 32));
  ASSERT_TRUE(s.read_lines_of(52 * 31));
  send_text(c.fd, named_lines('c', 1, 32));
  ASSERT_TRUE(s.read_lines_of(53 * 31));
  s.gate->open();
  EXPECT_EQ(b.line(), "done b1");
  EXPECT_EQ(b.line(), "done b2");
  EXPECT_EQ(c.line(), "done c1");
  for (int i = 1; i <= 50; ++i) ASSERT_EQ(a.line(), "done a" + std::to_string(i));
  std::vector<std::string> handled = s.handled();
  handled.resize(6);
  EXPECT_EQ(handled, (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "a3"}));
}

namespace {

// A server whose received lines' budget is 256 KiB and whose longest line is 32 KiB, so that a
// connection's share of the budget is 160 KiB (less one longest line and one read of 64 KiB).
// Its handler holds the lines of clients "a" and "f" (they start with 'a' or 'f') until release():
// at a gate (a line slow to handle), or by keeping their holds (calls whose raw bodies count
// until they are answered). A line starting 'k' keeps its hold until let_go_k(), whichever way the
// others are held. Every line is answered "done NAME".
struct ShareServer {
  enum class Holds { AtTheGate, KeptHolds };
  static constexpr size_t kBudget = size_t{256} << 10;
  static constexpr size_t kShare = kBudget - (size_t{32} << 10) - (size_t{64} << 10);
  struct Shared {
    vedur::test::Gate gate;
    std::mutex mutex;
    bool keeping = true;
    std::vector<LineHold> kept;
    std::vector<LineHold> kept_k;
  };
  Dir dir;
  std::string path = (dir.path / "ctl.sock").string();
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::unique_ptr<ControlServer> server;

  explicit ShareServer(Holds holds) {
    ControlLimits limits;
    limits.max_pending_lines = kBudget;
    limits.max_line = size_t{32} << 10;
    auto started = ControlServer::start(
        path,
        [shared = shared, holds](const std::shared_ptr<Connection>& c, LineText line, LineHold hold) {
          std::string name(line.view().substr(0, line.view().find(' ')));
          if (name[0] == 'k') {
            std::lock_guard lock(shared->mutex);
            shared->kept_k.push_back(std::move(hold));
          }
          if (name[0] == 'a' || name[0] == 'f') {
            if (holds == Holds::AtTheGate) {
              shared->gate.enter();
            } else {
              std::lock_guard lock(shared->mutex);
              if (shared->keeping) shared->kept.push_back(std::move(hold));
            }
          }
          (void)c->send_line("done " + name);
        },
        nullptr, limits);
    EXPECT_TRUE(started) << started.error();
    if (started) server = std::move(*started);
  }
  ~ShareServer() {
    release();
    server.reset();
  }
  void release() {
    shared->gate.open();
    std::vector<LineHold> kept;  // let go outside the lock
    std::lock_guard lock(shared->mutex);
    shared->keeping = false;
    kept.swap(shared->kept);
    kept.insert(kept.end(), shared->kept_k.begin(), shared->kept_k.end());
    shared->kept_k.clear();
  }
  // Lets go of the holds of the lines starting 'k', here on the caller's thread.
  void let_go_k() {
    std::vector<LineHold> kept;
    {
      std::lock_guard lock(shared->mutex);
      kept.swap(shared->kept_k);
    }
  }
};

// What the socket holds now, without waiting.
std::string in_socket_now(int fd) {
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

}  // namespace

// One client sends more lines than the whole budget of received lines, and its handler holds
// them (slow to handle, or calls not answered yet): it is read only up to its share, and another
// client's line is read and handled meanwhile. Once the first client's lines go, it is read on at
// once, not when the reader's poll next gives up waiting: once the process is quiet, every line of
// it has been read and answered.
TEST(ControlServer, OneClientsHeldLinesFillOnlyItsShareOfTheReceivedLines) {
  for (auto holds : {ShareServer::Holds::AtTheGate, ShareServer::Holds::KeptHolds}) {
    SCOPED_TRACE(holds == ShareServer::Holds::AtTheGate ? "held at the handler" : "their holds kept");
    ShareServer s(holds);
    ASSERT_TRUE(s.server);
    Client a(s.path), b(s.path);
    constexpr int kLines = 48;  // 8 KiB each: half as much again as the budget
    const std::string flood = named_lines('a', kLines, 8192);
    // Its writes wait while it is not read.
    vedur::test::JoinedThread sender([&] { (void)::send(a.fd, flood.data(), flood.size(), MSG_NOSIGNAL); },
                                     [&] { s.release(); });
    ASSERT_TRUE(vedur::test::eventually([&] { return s.server->stats().pending_bytes >= ShareServer::kShare; }));
    ASSERT_TRUE(vedur::test::settle());
    ASSERT_LT(s.server->stats().pending_bytes, ShareServer::kBudget) << "a is not read past its share";
    send_text(b.fd, named_lines('b', 1, 8192));
    EXPECT_EQ(b.line(), "done b1") << "b's line is read and handled while a's are held";
    ASSERT_TRUE(vedur::test::settle());
    s.release();
    ASSERT_TRUE(vedur::test::settle());
    a.buffer += in_socket_now(a.fd);
    EXPECT_EQ(std::count(a.buffer.begin(), a.buffer.end(), '\n'), kLines) << "a is read on at once";
    for (int i = 1; i <= kLines; ++i) ASSERT_EQ(a.line(), "done a" + std::to_string(i)) << "a is read on";
    sender.join();
  }
}

// Two clients' held lines fill the whole budget of received lines between them: a third client,
// holding no line, is still read, and its call handled.
TEST(ControlServer, ClientsThatFillTheWholeBudgetLeaveAnotherClientsNextLineRead) {
  ShareServer s(ShareServer::Holds::KeptHolds);
  ASSERT_TRUE(s.server);
  Client a(s.path), f(s.path), b(s.path);
  constexpr int kLines = 48;  // 8 KiB each: each client's half as much again as the budget
  const std::string flood_a = named_lines('a', kLines, 8192), flood_f = named_lines('f', kLines, 8192);
  vedur::test::JoinedThread sender_a([&] { (void)::send(a.fd, flood_a.data(), flood_a.size(), MSG_NOSIGNAL); },
                                     [&] { s.release(); });
  vedur::test::JoinedThread sender_f([&] { (void)::send(f.fd, flood_f.data(), flood_f.size(), MSG_NOSIGNAL); },
                                     [&] { s.release(); });
  ASSERT_TRUE(vedur::test::eventually([&] { return s.server->stats().pending_bytes >= ShareServer::kBudget; }));
  ASSERT_TRUE(vedur::test::settle());
  send_text(b.fd, named_lines('b', 1, 8192));
  EXPECT_EQ(b.line(), "done b1") << "b's line is read and handled while the budget is full";
  s.release();
  for (int i = 1; i <= kLines; ++i) ASSERT_EQ(a.line(), "done a" + std::to_string(i)) << "a is read on";
  for (int i = 1; i <= kLines; ++i) ASSERT_EQ(f.line(), "done f" + std::to_string(i)) << "f is read on";
  sender_a.join();
  sender_f.join();
}

// The lines one client holds fill the whole budget of received lines, and another client's call
// keeps its line (a raw body until it is answered), so that client's next line waits in its
// socket. Once that call lets its line go, the next line is read at once: the reader is woken then,
// not when its poll next gives up waiting. (Once the process is quiet, the next line has been read
// and answered; a reader that was not woken is still asleep in its poll.) Three times over.
TEST(ControlServer, AClientLettingGoOfItsLineIsReadAtOnceWhileOthersKeepTheBudgetFull) {
  ShareServer s(ShareServer::Holds::KeptHolds);
  ASSERT_TRUE(s.server);
  Client a(s.path), f(s.path), b(s.path);
  constexpr int kLines = 48;  // 8 KiB each: each client's half as much again as the budget
  const std::string flood_a = named_lines('a', kLines, 8192), flood_f = named_lines('f', kLines, 8192);
  vedur::test::JoinedThread sender_a([&] { (void)::send(a.fd, flood_a.data(), flood_a.size(), MSG_NOSIGNAL); },
                                     [&] { s.release(); });
  vedur::test::JoinedThread sender_f([&] { (void)::send(f.fd, flood_f.data(), flood_f.size(), MSG_NOSIGNAL); },
                                     [&] { s.release(); });
  ASSERT_TRUE(vedur::test::eventually([&] { return s.server->stats().pending_bytes >= ShareServer::kBudget; }));
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const std::string kept = "k" + std::to_string(round), next = "b" + std::to_string(round);
    send_text(b.fd, kept + " keeps its line\n");
    ASSERT_EQ(b.line(), "done " + kept) << "b's call is read while it holds no line";
    send_text(b.fd, next + "\n");
    ASSERT_TRUE(vedur::test::settle());
    ASSERT_TRUE(b.buffer.empty());
    ASSERT_EQ(in_socket_now(b.fd), "") << "b's next line waits while its call keeps its line";
    s.let_go_k();
    ASSERT_TRUE(vedur::test::settle());
    ASSERT_EQ(in_socket_now(b.fd), "done " + next + "\n") << "b's next line is read once its call let go of its line";
    ASSERT_GE(s.server->stats().pending_bytes, ShareServer::kBudget) << "the others still fill the budget";
  }
  s.release();
  for (int i = 1; i <= kLines; ++i) ASSERT_EQ(a.line(), "done a" + std::to_string(i));
  for (int i = 1; i <= kLines; ++i) ASSERT_EQ(f.line(), "done f" + std::to_string(i));
  sender_a.join();
  sender_f.join();
}

// Three clients' held lines fill the budget of received lines, each below its share,
// and a fourth client's call keeps its line, so that client's next line waits in its socket. Once
// some of the held lines go and the budget has room again, the next line is read at once, not when
// the reader's poll next gives up waiting.
TEST(ControlServer, AClientWaitingForAFullBudgetIsReadAtOnceWhenItHasRoomAgain) {
  ShareServer s(ShareServer::Holds::KeptHolds);
  ASSERT_TRUE(s.server);
  Client b(s.path), a(s.path), f(s.path), g(s.path);
  const std::string kept = "ab keeps its line" + std::string(47, '.');  // kept with a's lines
  send_text(b.fd, kept + "\n");
  ASSERT_EQ(b.line(), "done ab");
  size_t pending = kept.size();
  // 96 KiB, 96 KiB and 64 KiB: read whole, one after the other.
  for (auto [client, prefix, lines] : {std::tuple{&a, 'a', 12}, std::tuple{&f, 'f', 12}, std::tuple{&g, 'k', 8}}) {
    send_text(client->fd, named_lines(prefix, lines, 8192));
    pending += size_t{8191} * static_cast<size_t>(lines);  // the line feeds are not counted
    ASSERT_TRUE(vedur::test::eventually([&] { return s.server->stats().pending_bytes == pending; }))
        << s.server->stats().pending_bytes << " of " << pending;
  }
  ASSERT_GE(pending, ShareServer::kBudget) << "the budget is full";
  send_text(b.fd, "bnext\n");
  ASSERT_TRUE(vedur::test::settle());
  ASSERT_EQ(in_socket_now(b.fd), "") << "b's next line waits while the budget is full";
  s.let_go_k();  // g's lines
  ASSERT_TRUE(vedur::test::settle());
  EXPECT_EQ(in_socket_now(b.fd), "done bnext\n") << "b's next line is read once the budget has room";
}

// Partly received lines of three clients overflow their budget (160 KiB, the longest line
// 128 KiB, so a line's share is 32 KiB): the line refused is the one past its share, the long
// one, not the short line whose bytes came last; and a long line whose own bytes overflow the
// budget is refused itself, not the other long one.
TEST(ControlServer, APartlyReceivedLineWithinItsShareIsNotRefusedForAnothersLongOne) {
  ControlLimits limits;
  limits.max_partial_lines = size_t{160} << 10;
  limits.max_line = size_t{128} << 10;
  EchoServer s(limits);
  Client a(s.path), b(s.path), c(s.path);
  for (Client* client : {&a, &b, &c}) ASSERT_EQ(client->line(), "hello");
  const std::string refused =
      R"({"type":"error","error":"the control socket is receiving 163840 bytes of lines already; send this line again later"})";
  auto partly = [&](size_t bytes) {
    return vedur::test::eventually([&] { return s.server->stats().partial_bytes == bytes; });
  };

  send_text(a.fd, std::string(size_t{120} << 10, 'a'));
  ASSERT_TRUE(partly(size_t{120} << 10));
  send_text(c.fd, std::string(size_t{24} << 10, 'c'));
  ASSERT_TRUE(partly(size_t{144} << 10));
  send_text(b.fd, std::string(size_t{20} << 10, 'b'));
  EXPECT_EQ(a.line(), refused) << "the line past its share is refused";
  ASSERT_TRUE(partly(size_t{44} << 10)) << "b's bytes are taken";
  send_text(b.fd, "\n");
  EXPECT_EQ(b.line(), "echo:" + std::string(64, 'b'));
  send_text(c.fd, "\n");
  EXPECT_EQ(c.line(), "echo:" + std::string(64, 'c'));
  send_text(a.fd, "rest of the refused line\nagain\n");
  EXPECT_EQ(a.line(), "echo:again") << "a's connection stays";

  send_text(a.fd, std::string(size_t{120} << 10, 'A'));
  ASSERT_TRUE(partly(size_t{120} << 10));
  send_text(b.fd, std::string(size_t{48} << 10, 'B'));
  EXPECT_EQ(b.line(), refused) << "a line past its share is refused when its own bytes overflow the budget";
  send_text(a.fd, "\n");
  EXPECT_EQ(a.line(), "echo:" + std::string(64, 'A')) << "the other long line is read whole";
}

namespace {

// Address space of a process, in bytes.
[[maybe_unused]] size_t address_space(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmSize:") {
      size_t kb = 0;
      in >> kb;
      return kb * 1024;
    }
    in.ignore(4096, '\n');
  }
  return 0;
}

}  // namespace

// A large line arriving while memory is short: the server stops reading that client (its
// writes wait) instead of dropping it, and takes the line once memory is back. The server runs
// in a child process whose address space is capped: the line's buffer grows to 32 MiB, not to
// 64 MiB, until the cap is lifted (a buffer grows in place: its old pages are not kept beside it).
TEST(ControlServer, ALargeLineWaitsOutAShortageOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own mappings do not live under an address space cap";
#else
  Dir dir;
  std::string path = (dir.path / "ctl.sock").string();
  int ready[2], quit[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(quit), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(quit[1]);
    auto server = ControlServer::start(
        path,
        [](const std::shared_ptr<Connection>& c, LineText text, LineHold) {
          const std::string line(text);  // a copy of its own
          (void)c->send_line(fmt::format("got {}", line.size()));
        },
        nullptr);
    if (!server) ::_exit(2);
    if (::write(ready[1], "r", 1) != 1) ::_exit(3);
    char b;
    (void)::read(quit[0], &b, 1);  // until the test ends
    ::_exit(0);
  }
  ::close(quit[0]);
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  Client c(path);
  ASSERT_GE(c.fd, 0);
  send_text(c.fd, "warm\n");  // every server thread has touched the allocator
  ASSERT_EQ(c.line(), "got 4");

  // Room for a buffer of 32 MiB, not for one of 64 MiB.
  rlimit cap{address_space(child) + (48u << 20), RLIM_INFINITY};
  ASSERT_EQ(::prlimit(child, RLIMIT_AS, &cap, nullptr), 0);
  constexpr size_t kLine = 48u << 20;
  std::string line(kLine, 'x');
  line.push_back('\n');
  std::atomic<size_t> sent{0};
  std::atomic<int> send_error{0};
  // Left early, the test closes the connection: the stalled send fails and the thread ends.
  vedur::test::JoinedThread sender([&] {
    while (sent < line.size()) {
      size_t chunk = std::min<size_t>(line.size() - sent, 64 << 10);  // progress is seen
      ssize_t n = ::send(c.fd, line.data() + sent, chunk, MSG_NOSIGNAL);
      if (n <= 0) {
        send_error = n < 0 ? errno : -1;
        return;
      }
      sent += static_cast<size_t>(n);
    }
  }, [&] { ::shutdown(c.fd, SHUT_RDWR); });
  // Wait until the client's writes stall short of the whole line.
  size_t last = 0;
  auto still_since = std::chrono::steady_clock::now();
  auto deadline = still_since + std::chrono::seconds(60);
  while (send_error == 0 && sent < line.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (sent != last) {
      last = sent;
      still_since = std::chrono::steady_clock::now();
    } else if (last >= (16u << 20) &&
               std::chrono::steady_clock::now() - still_since > std::chrono::milliseconds(500)) {
      break;
    }
  }
  size_t stalled_at = sent;
  EXPECT_EQ(send_error.load(), 0) << "the server dropped the client after " << stalled_at
                                  << " bytes: " << std::strerror(send_error.load());
  EXPECT_LT(stalled_at, line.size()) << "the memory cap was never reached";
  cap.rlim_cur = RLIM_INFINITY;
  ASSERT_EQ(::prlimit(child, RLIMIT_AS, &cap, nullptr), 0);
  sender.join();
  EXPECT_EQ(sent.load(), line.size());
  EXPECT_EQ(c.line(), fmt::format("got {}", kLine)) << "the line is taken once memory is back";
  send_text(c.fd, "after\n");
  EXPECT_EQ(c.line(), "got 5") << "and the connection stays";

  ::close(quit[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  ::close(ready[1]);
#endif
}

// --- the idle limit, on the server's clock ---------------------------------------------------

namespace {

using namespace std::chrono_literals;

core::VirtualClock idle_clock() { return core::VirtualClock(core::WallTime(std::chrono::seconds(1'700'000'000)), false); }

// Waits until the server's IO thread has gone through a whole round begun after this call, so
// what it decides at the clock's present instant has been decided. An empty line sent on
// `poke` (a connection of its own) wakes the thread for a round at once; it is passed over.
void server_looked(ControlServer& server, int poke = -1) {
  const uint64_t begun = server.stats().rounds;
  for (uint64_t round = begun + 1; round <= begun + 2; ++round) {
    if (poke >= 0) {
      ASSERT_EQ(::send(poke, "\n", 1, MSG_NOSIGNAL), 1);
    }
    ASSERT_TRUE(vedur::test::eventually([&] { return server.stats().rounds >= round; }));
  }
}

// Takes `n` bytes from the socket, waiting for them; fewer when the server closes it first
// (`ended` is set then).
size_t take(int fd, size_t n, bool& ended) {
  std::vector<char> buf(64u << 10);
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(std::chrono::milliseconds(vedur::test::kPatience).count())) <= 0) break;
    ssize_t r = ::recv(fd, buf.data(), std::min(buf.size(), n - got), 0);
    if (r <= 0) {
      ended = true;
      break;
    }
    got += static_cast<size_t>(r);
  }
  return got;
}

// Reads what the socket holds now without waiting; answers the bytes read, and sets `ended`
// once the server has closed the connection.
size_t drain(int fd, bool& ended) {
  size_t got = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) ended = true;
    return got;
  }
}

// Whether the server closes the connection (whatever it still sends first is read and passed
// over).
bool closed_by_server(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(std::chrono::milliseconds(vedur::test::kPatience).count())) <= 0) return false;
    bool ended = false;
    if (drain(fd, ended) == 0 && !ended) return false;  // an error: not a close
    if (ended) return true;
  }
}

// What a client's answer line and the line after it ("sent") come to.
size_t answer_bytes(size_t answer) { return answer + 1 + std::string("sent\n").size(); }

// An echo server on a virtual clock, a client of it and a connection that pokes it (both
// greeted, so neither has an answer waiting).
struct ClockedServer {
  core::VirtualClock clock = idle_clock();
  EchoServer s;
  Client c;
  Client poker;

  explicit ClockedServer(ControlLimits limits = {}) : s(limits, &clock), c(s.path), poker(s.path) {
    EXPECT_EQ(c.line(), "hello");
    EXPECT_EQ(poker.line(), "hello");
  }
  ControlServer::Stats stats() const { return s.server->stats(); }
  // Moves the clock, and waits until the server has looked at that instant.
  void advance(core::Duration by) {
    clock.advance(by);
    server_looked(*s.server, poker.fd);
  }
  // Asks for "answer N" or "held N" (`times` times at once) and waits until every line is queued.
  void ask(const std::string& what, int times = 1) {
    const int before = *s.answers;
    std::string lines;
    for (int i = 0; i < times; ++i) lines += what + "\n";
    send_text(c.fd, lines);
    ASSERT_TRUE(vedur::test::eventually([&] { return *s.answers == before + times; }));
  }
  // The client's connection still answers (whatever was queued before is passed over).
  void expect_answered() {
    send_text(c.fd, "still there?\n");
    std::string l;
    while (!(l = c.line()).empty() && l != "echo:still there?") {
    }
    EXPECT_EQ(l, "echo:still there?");
  }
};

}  // namespace

// The idle limit counts what the client takes, as its socket hands it over, not what the server
// writes: a socket takes a few hundred KiB whatever its client does and asks for more only once
// most of it has been read. So a client taking a little at a time stays, however long its
// answers last and whatever their size (the socket counts its memory, several times the bytes
// for small answers), and one taking nothing is dropped even when its answer is in its socket
// whole, told why after the whole lines it was sent.
TEST(ControlServer, AClientIsIdleOnlyWhileItTakesNothingOfAnAnswer) {
  struct Row {
    const char* name;
    size_t answer;        // bytes of the answer asked for
    int answers;          // how many of them, asked at once
    size_t take;          // what the client takes at each step (0: nothing)
    core::Duration every;  // between the steps
  } rows[] = {
      {"4 KiB every second", 256u << 10, 1, 4u << 10, 1s},
      {"16 KiB every 20 s", 256u << 10, 1, 16u << 10, 20s},
      {"64 KiB every 25 s", 256u << 10, 1, 64u << 10, 25s},
      {"16 KiB every 20 s of 300 answers of 900 bytes", 900, 300, 16u << 10, 20s},
      {"nothing of an answer larger than its socket holds", 4u << 20, 1, 0, 29s},
      {"nothing of an answer its socket holds whole", 1u << 10, 1, 0, 29s},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ClockedServer t;
    vedur::test::LogCapture log(core::log::Level::Warn);
    t.ask(fmt::format("answer {}", r.answer), r.answers);
    const size_t whole = answer_bytes(r.answer) * static_cast<size_t>(r.answers);
    bool ended = false;
    if (r.take == 0) {
      t.advance(r.every);
      EXPECT_EQ(t.stats().idle_drops, 0u) << "dropped before the idle limit";
      t.advance(30s - r.every);
      if (whole < (64u << 10)) {
        // Its socket holds the answer whole and room for one line more: the reason.
        EXPECT_EQ(t.c.line(), std::string(r.answer, 'a'));
        EXPECT_EQ(t.c.line(), "sent");
        EXPECT_EQ(t.c.line(),
                  R"({"type":"error","error":"nothing of the answers was taken for 30s; closing this connection"})");
      }
      EXPECT_TRUE(closed_by_server(t.c.fd));
      EXPECT_EQ(t.stats().idle_drops, 1u);
      const auto logged = log.matching("[ControlSocket] connection ");
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_NE(logged[0].message.find(" dropped by the idle limit: it took nothing of its answers for 30s; "),
                std::string::npos)
          << logged[0].message;
      EXPECT_TRUE(vedur::test::eventually([&] { return t.stats().output_bytes == 0; }))
          << "nothing stays queued for the dropped client: " << t.stats().output_bytes << " bytes";
      continue;
    }
    size_t got = 0;
    int steps = 0;
    while (got < whole && !ended) {
      t.clock.advance(r.every);
      got += take(t.c.fd, std::min(r.take, whole - got), ended);
      ++steps;
      server_looked(*t.s.server, t.poker.fd);
      if (t.stats().idle_drops != 0) {
        ADD_FAILURE() << "dropped after taking " << got << " bytes in " << steps << " steps";
        break;
      }
    }
    EXPECT_FALSE(ended);
    EXPECT_EQ(got, whole);
    EXPECT_GT(steps * r.every, 2 * ControlLimits{}.idle) << "the answer lasted well past the idle limit";
    t.expect_answered();
  }
}

// Events never start the idle clock: a client that reads none of them stays, and an answer's
// clock starts when the answer is queued, whatever was queued before it. Nor do events queued
// behind an answer that was taken make it look untaken.
TEST(ControlServer, EventsNeverStartTheIdleClock) {
  struct Row {
    const char* name;
    core::Duration events_before;  // events queued, then the clock moves this far (none: -1 s)
    bool answer;                   // then an answer is asked for
    bool take_answer;              // and taken, without the events queued behind it
    bool dropped;                  // 30 s after the answer
  } rows[] = {
      {"events alone, none read", 0s, false, false, false},
      {"an answer 20 s after events, not taken", 20s, true, false, true},
      {"an answer taken, the events behind it not", -1s, true, true, false},
  };
  const std::string event(1024, 'e');
  auto flood = [&](ClockedServer& t) {
    for (int i = 0; i < 300; ++i) t.s.server->broadcast(event);  // more than a socket holds
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ClockedServer t;
    if (r.events_before >= 0s) {
      flood(t);
      t.advance(r.events_before);
    }
    if (r.answer) {
      t.ask("answer 1000");
      if (r.take_answer) {
        flood(t);
        bool ended = false;
        ASSERT_EQ(take(t.c.fd, answer_bytes(1000), ended), answer_bytes(1000));
      }
    }
    t.advance(29s);
    EXPECT_EQ(t.stats().idle_drops, 0u) << "dropped before the idle limit";
    t.advance(1s);
    if (r.dropped) {
      EXPECT_TRUE(closed_by_server(t.c.fd));
      EXPECT_EQ(t.stats().idle_drops, 1u);
      continue;
    }
    t.advance(60s);
    EXPECT_EQ(t.stats().idle_drops, 0u);
    t.expect_answered();  // after everything queued for it
  }
}

// While reading waits on the server (the received lines' budget is spent), a client's begun line
// gets nothing more because the server takes nothing, not because the client went quiet: its
// clock stands still, and the line is finished once reading goes on.
TEST(ControlServer, ABegunLinesClockStandsWhileTheServerIsNotReading) {
  core::VirtualClock clock = idle_clock();
  KeepingServer s(&clock);
  ASSERT_TRUE(s.server);
  Client c(s.path), poker(s.path);
  // A line past the budget whose handler keeps it, and the start of the next, in one write.
  send_text(c.fd, kKeptLine + "par");
  ASSERT_EQ(c.line(), "handled 100000");
  ASSERT_TRUE(vedur::test::eventually([&] { return s.server->stats().partial_bytes == 3; }));
  // The bytes are counted inside the round that read them, before that round judges its
  // clients: the clock moves only once a round begun after it has ended (one that found
  // reading paused).
  server_looked(*s.server, poker.fd);
  clock.advance(60s);
  server_looked(*s.server, poker.fd);
  EXPECT_EQ(s.server->stats().idle_drops, 0u) << "dropped while the server was not reading it";
  s.release();
  send_text(c.fd, "t\n");
  EXPECT_EQ(c.line(), "handled 4");
}

// An answer that holds memory others wait for (a clip on its way) must be taken at the minimum
// rate in every window of it: a client that trickles, or that takes a burst and then trickles,
// is dropped at the end of the window it fell short in, and the hold goes with what was queued.
// The same trickle of an answer that holds nothing stays. Here: 64 KiB/s over 30 s windows.
TEST(ControlServer, AHeldAnswerIsTakenAtTheMinimumRateOrItsClientIsDropped) {
  ControlLimits limits;
  limits.min_rate = 64u << 10;
  ASSERT_EQ(limits.rate_window, 30s);
  struct Row {
    const char* name;
    bool held;
    size_t first;  // taken at 10 s
    size_t then;   // taken every 10 s after
    int dropped_at;  // seconds; 0: stays (and takes the rest after 90 s)
  } rows[] = {
      {"takes twice the minimum", true, 1280u << 10, 1280u << 10, 0},
      {"trickles", true, 16u << 10, 16u << 10, 30},
      {"takes a burst, then trickles", true, 2560u << 10, 16u << 10, 60},
      {"trickles an answer that holds nothing", false, 16u << 10, 16u << 10, 0},
  };
  constexpr size_t kAnswer = 8u << 20;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ClockedServer t(limits);
    vedur::test::LogCapture log(core::log::Level::Warn);
    t.ask(fmt::format("{} {}", r.held ? "held" : "answer", kAnswer));
    const size_t whole = answer_bytes(kAnswer);
    size_t got = 0;
    bool ended = false;
    for (int at = 10; got < whole && !ended; at += 10) {
      // The server looks at the client's socket at each step before it takes (as it does several
      // times a second): what the client does in a step is seen within that step.
      t.advance(10s);
      const size_t step = at > 90 && r.dropped_at == 0 ? whole : at == 10 ? r.first : r.then;
      got += take(t.c.fd, std::min(step, whole - got), ended);
      server_looked(*t.s.server, t.poker.fd);
      if (at == r.dropped_at) {
        EXPECT_TRUE(closed_by_server(t.c.fd));
        EXPECT_EQ(t.stats().slow_drops, 1u);
        EXPECT_EQ(t.stats().idle_drops, 0u) << "it never stopped taking";
        EXPECT_TRUE(vedur::test::eventually([&] { return *t.s.holds == 0; })) << "the hold goes";
        EXPECT_TRUE(vedur::test::eventually([&] { return t.stats().output_bytes == 0; }));
        const auto logged = log.matching("[ControlSocket] connection ");
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].message.find(" dropped by the minimum pace: in 30s with its socket full "),
                  std::string::npos)
            << logged[0].message;
        break;
      }
      if (t.stats().slow_drops + t.stats().idle_drops != 0) {
        ADD_FAILURE() << "dropped at " << at << " s after taking " << got << " bytes";
        break;
      }
    }
    if (r.dropped_at != 0) continue;
    EXPECT_FALSE(ended);
    EXPECT_EQ(got, whole);
    EXPECT_EQ(*t.s.holds, 0);
    t.expect_answered();
  }
}

// When the output of all connections is full, the client that holds its share of it without
// taking it makes room for another's answer: one that has been the slow side for a whole window
// (30 s) at less than the least pace (here 32 KiB/s) is dropped once another client asks for more,
// and that answer goes; before its window is over, or when it takes at twice the pace, the other's
// long answer is refused as the output being full, and it stays. Here the output of all
// connections holds 13 MiB, and the first client's answer alone 12 MiB of it.
TEST(ControlServer, AClientHoldingAFullOutputUntakenMakesRoomForAnothersAnswer) {
  ControlLimits limits;
  limits.min_rate = 32u << 10;
  limits.max_output = (12u << 20) + (512u << 10);
  limits.max_output_total = 13u << 20;
  struct Row {
    const char* name;
    size_t taken_each_second;  // 0: 16 KiB every 10 s
    bool dropped;
  } rows[] = {
      {"takes 16 KiB every 10 s", 0, true},
      {"takes twice the least pace", 64u << 10, false},
  };
  constexpr size_t kHeld = 12u << 20;
  constexpr size_t kAsked = 6u << 20;
  // A long line by its first letter and its length, so a failure does not print megabytes.
  auto shown = [](const std::string& line) {
    return line.size() > 200 ? line.substr(0, 1) + " and " + std::to_string(line.size() - 1) + " more" : line;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClockedServer t(limits);
    vedur::test::LogCapture log(core::log::Level::Warn);
    Client other(t.s.path);
    EXPECT_EQ(other.line(), "hello");
    t.ask("answer " + std::to_string(kHeld));
    const std::string full = "refused: the control socket's output is full (13631488 bytes unsent)";
    bool ended = false;
    for (int second = 1; second <= 40; ++second) {
      t.advance(1s);
      const size_t step = row.taken_each_second != 0 ? row.taken_each_second : second % 10 == 0 ? 16u << 10 : 0;
      if (step > 0) take(t.c.fd, step, ended);
      server_looked(*t.s.server, t.poker.fd);
      if (second == 20) {
        // Behind for 20 s: not judged yet.
        send_text(other.fd, "answer " + std::to_string(kAsked) + "\n");
        EXPECT_EQ(shown(other.line()), full);
      }
    }
    ASSERT_FALSE(ended);
    send_text(other.fd, "answer " + std::to_string(kAsked) + "\n");
    const std::string answer = shown(other.line());
    if (!row.dropped) {
      EXPECT_EQ(answer, full);
      EXPECT_EQ(t.stats().output_drops, 0u);
      t.expect_answered();
      continue;
    }
    EXPECT_EQ(answer, "a and " + std::to_string(kAsked - 1) + " more");
    EXPECT_EQ(other.line(), "sent");
    EXPECT_EQ(t.stats().output_drops, 1u);
    EXPECT_TRUE(closed_by_server(t.c.fd));
    const auto logged = log.matching("[ControlSocket] connection ");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].message.find(" dropped by the full output: "), std::string::npos) << logged[0].message;
  }
}

// Making room in a full output closes the clients that hold their share of it without taking it,
// the one holding the most first, and no more of them than the answer asked for needs: here three
// such clients hold about 0.8, 2.8 and 6.8 MiB of the 13 MiB and another asks for 4 MiB, so the
// one holding the most is dropped and the other two stay (dropping the least first would close
// those two and leave it). Limits as above (32 KiB/s), each client taking 16 KiB every 10 s.
TEST(ControlServer, MakingRoomDropsTheClientHoldingTheMostFirstAndNoMoreThanItNeeds) {
  ControlLimits limits;
  limits.min_rate = 32u << 10;
  limits.max_output = 16u << 20;
  limits.max_output_total = 13u << 20;
  ClockedServer t(limits);
  vedur::test::LogCapture log(core::log::Level::Warn);
  Client small(t.s.path), middle(t.s.path), other(t.s.path);
  for (Client* c : {&small, &middle, &other}) ASSERT_EQ(c->line(), "hello");
  auto ask = [&](Client& c, size_t bytes) {
    const int before = *t.s.answers;
    send_text(c.fd, "answer " + std::to_string(bytes) + "\n");
    ASSERT_TRUE(vedur::test::eventually([&] { return *t.s.answers == before + 1; }));
  };
  ask(small, 1u << 20);
  ask(middle, 3u << 20);
  ask(t.c, 7u << 20);  // the one holding the most
  bool ended = false;
  for (int second = 1; second <= 40; ++second) {
    t.advance(1s);
    if (second % 10 == 0) {
      for (Client* c : {&small, &middle, &t.c}) take(c->fd, 16u << 10, ended);
    }
    server_looked(*t.s.server, t.poker.fd);
  }
  ASSERT_FALSE(ended);
  ASSERT_EQ(t.stats().output_drops + t.stats().idle_drops, 0u);
  ASSERT_GT(t.stats().output_bytes + (4u << 20), limits.max_output_total) << "the answer asked for needs room";
  send_text(other.fd, "answer " + std::to_string(4u << 20) + "\n");
  const std::string answer = other.line();
  EXPECT_EQ(answer.size(), 4u << 20) << answer.substr(0, 200);
  EXPECT_EQ(other.line(), "sent");
  ASSERT_EQ(t.stats().output_drops, 1u);
  EXPECT_EQ(log.matching(" dropped by the full output: ").size(), 1u);
  for (Client* c : {&small, &middle}) {
    send_text(c->fd, "still there?\n");
    std::string l;
    while (!(l = c->line()).empty() && l != "echo:still there?") {
    }
    EXPECT_EQ(l, "echo:still there?") << "a client holding less stays";
  }
  EXPECT_TRUE(closed_by_server(t.c.fd)) << "the one holding the most is dropped";
}

// The full output's rule for the client that asks: one that takes its answers at the least pace
// or faster stays when its next answer finds the output of all connections full, however much of
// its own long answer is still queued (a long answer is refused as the output being full, a short
// one goes), and a slow one stays while the output is not full; one that has held its share of a
// full output for a whole window below the least pace is dropped when it asks for more, even a
// short answer, and the log says so. Limits as above (32 KiB/s, 13 MiB over all), but a connection
// may hold more than all of them together (its own bound is not what is judged here); where a row
// fills the output to the byte, another client asks for what is left of it.
TEST(ControlServer, AClientThatAsksIsDroppedForAFullOutputOnlyWhenItHoldsItsShareWithoutTakingIt) {
  ControlLimits limits;
  limits.min_rate = 32u << 10;
  limits.max_output = 16u << 20;
  limits.max_output_total = 13u << 20;
  struct Row {
    const char* name;
    size_t first;              // its answer, asked at the start
    size_t taken_each_second;  // 0: 16 KiB every 10 s
    bool filled;               // the output is full to 3 bytes when it asks
    std::string ask;           // after 40 s
    std::vector<std::string> then;  // the lines it reads after its first answer; none: dropped
  };
  const std::string four_mib = std::to_string(4u << 20);
  const Row rows[] = {
      {"takes twice the least pace, asks a long answer", 12u << 20, 64u << 10, false, "answer " + four_mib,
       {"refused: the control socket's output is full (13631488 bytes unsent)"}},
      {"takes twice the least pace, asks a short answer", 12u << 20, 64u << 10, true, "answer 10",
       {"aaaaaaaaaa", "sent"}},
      {"takes 16 KiB every 10 s of an output not full", 4u << 20, 0, false, "answer " + four_mib,
       {"a and " + std::to_string((4u << 20) - 1) + " more", "sent"}},
      {"takes 16 KiB every 10 s of a full output, asks a short answer", 12u << 20, 0, true, "answer 10", {}},
  };
  auto shown = [](const std::string& line) {
    return line.size() > 200 ? line.substr(0, 1) + " and " + std::to_string(line.size() - 1) + " more" : line;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClockedServer t(limits);
    vedur::test::LogCapture log(core::log::Level::Warn);
    Client filler(t.s.path);
    EXPECT_EQ(filler.line(), "hello");
    t.ask("answer " + std::to_string(row.first));
    // Another client's answer, queued (and written as far as its socket takes it) on its ask.
    auto other_asks = [&](size_t bytes) {
      const int before = *t.s.answers;
      send_text(filler.fd, "answer " + std::to_string(bytes) + "\n");
      ASSERT_TRUE(vedur::test::eventually([&] { return *t.s.answers == before + 1; }));
    };
    bool ended = false;
    for (int second = 1; second <= 40; ++second) {
      t.advance(1s);
      const size_t step = row.taken_each_second != 0 ? row.taken_each_second : second % 10 == 0 ? 16u << 10 : 0;
      if (step > 0) take(t.c.fd, step, ended);
      server_looked(*t.s.server, t.poker.fd);
      // More than its socket takes, and never taken: its socket stays full (and it is not idle
      // for long enough to be dropped).
      if (row.filled && second == 39) other_asks(1u << 20);
    }
    ASSERT_FALSE(ended);
    ASSERT_EQ(t.stats().output_drops + t.stats().idle_drops, 0u);
    if (row.filled) {
      // No client takes any more: what is queued stays as it is. The other client's answer and
      // its "sent" fill the output to 3 bytes short of its bound.
      other_asks(limits.max_output_total - 3 - t.stats().output_bytes - answer_bytes(0));
      ASSERT_EQ(t.stats().output_bytes, limits.max_output_total - 3);
    }
    t.ask(row.ask);
    if (row.then.empty()) {
      EXPECT_TRUE(closed_by_server(t.c.fd));
      EXPECT_EQ(t.stats().output_drops, 1u);
      const auto logged = log.matching("[ControlSocket] connection ");
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_NE(logged[0].message.find(" dropped by the full output: "), std::string::npos) << logged[0].message;
      continue;
    }
    // The rest of its first answer, then the answer to what it asked.
    const std::string rest = t.c.line();
    EXPECT_EQ(rest.find_first_not_of('a'), std::string::npos) << shown(rest);
    EXPECT_EQ(t.c.line(), "sent");
    for (const std::string& line : row.then) EXPECT_EQ(shown(t.c.line()), line);
    EXPECT_EQ(t.stats().output_drops, 0u);
    t.expect_answered();
  }
}

// A line begun and left unfinished for the idle limit drops its connection (told why); one
// finished in time is answered, and every byte that comes starts the limit again. Quiet
// between lines, a connection stays.
TEST(ControlServer, ALineLeftUnfinishedForTheIdleLimitDropsItsConnection) {
  struct Step {
    std::string send;
    std::string answer;   // the line that answers it ("": none)
    core::Duration then;  // how far the clock moves once the server has the bytes
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    bool dropped;  // after the last step
  } rows[] = {
      {"nothing more for 30 s", {{R"({"id":1,"cmd":"x)", "", 30s}}, true},
      {"nothing more for 30 s after more of it came", {{"ab", "", 20s}, {"cd", "", 30s}}, true},
      {"finished after 29 s", {{"par", "", 29s}, {"t\n", "echo:part", 0s}}, false},
      {"more of it every 20 s", {{"a", "", 20s}, {"b", "", 20s}, {"c", "", 20s}, {"d\n", "echo:abcd", 0s}}, false},
      {"quiet between lines", {{"one\n", "echo:one", 60s}, {"two\n", "echo:two", 0s}}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ClockedServer t;
    vedur::test::LogCapture log(core::log::Level::Warn);
    EchoServer& s = t.s;
    Client& c = t.c;
    size_t begun = 0;  // bytes of the unfinished line sent so far
    for (const Step& step : r.steps) {
      send_text(c.fd, step.send);
      const size_t nl = step.send.rfind('\n');
      begun = nl == std::string::npos ? begun + step.send.size() : step.send.size() - nl - 1;
      if (!step.answer.empty()) {
        ASSERT_EQ(c.line(), step.answer);
      }
      ASSERT_TRUE(vedur::test::eventually([&] { return s.server->stats().partial_bytes == begun; }));
      t.advance(step.then);
    }
    if (r.dropped) {
      EXPECT_EQ(c.line(), R"({"type":"error","error":"no more of the line came for 30s; closing this connection"})");
      const auto logged = log.matching("[ControlSocket] connection ");
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_NE(logged[0].message.find(" dropped by the idle limit: no more of its begun line came for 30s; "),
                std::string::npos)
          << logged[0].message;
      EXPECT_TRUE(closed_by_server(c.fd));
      EXPECT_EQ(s.server->stats().idle_drops, 1u);
      EXPECT_TRUE(vedur::test::eventually([&] { return s.server->stats().partial_bytes == 0; }))
          << "the begun line is freed";
    } else {
      EXPECT_EQ(s.server->stats().idle_drops, 0u);
      EXPECT_EQ(s.server->stats().connections, 2u);
      send_text(c.fd, "still there?\n");
      EXPECT_EQ(c.line(), "echo:still there?");
    }
  }
}

// Once the exit begins (finish_lines), a connection finishes the one long line it has begun and
// nothing else long: a line with a stand-in goes as its stand-in (and its hold goes at once),
// whether it was queued before the exit or during it, when other output waits ahead of it or
// when a client at the least pace (1 MiB/s) would not take it by the time the output must be
// written; only with nothing ahead and time enough does it go whole. Short lines without a
// stand-in go as they are; events and channel messages not begun are left out. So what the
// exit must still write fits, whatever was queued.
TEST(ControlServer, AtTheExitAConnectionFinishesOneLongLineAndTheRestGoShort) {
  Dir dir;
  std::string path = (dir.path / "ctl.sock").string();
  // Several times what a socket's buffer takes; 8 s at the least pace.
  const std::string pad(size_t{8} << 20, 'x');
  core::VirtualClock clock(core::WallTime(std::chrono::seconds(1'700'000'000)), false);
  std::mutex m;
  std::shared_ptr<Connection> conn;
  auto server = ControlServer::start(
      path,
      [&](const std::shared_ptr<Connection>& c, LineText, LineHold) {
        std::lock_guard lock(m);
        conn = c;
      },
      nullptr, ControlLimits{}, &clock);
  ASSERT_TRUE(server) << server.error();
  Client client(path);
  send_text(client.fd, "hello\n");
  ASSERT_TRUE(within_a_minute([&] {
    std::lock_guard lock(m);
    return conn != nullptr;
  }));
  auto held = [](std::weak_ptr<void>& seen) {
    std::shared_ptr<void> hold(nullptr, [](void*) {});
    seen = hold;
    return hold;
  };
  std::weak_ptr<void> begun_hold, replaced_hold;
  conn->send_event("event before");  // written at once: nothing is queued
  ASSERT_TRUE(conn->send_line("A" + pad, held(begun_hold), "short A"));  // the socket takes a part
  ASSERT_TRUE(conn->send_line("B" + pad, held(replaced_hold), "short B"));
  ASSERT_TRUE(conn->send_line("small C"));
  ASSERT_TRUE(conn->send(1, nlohmann::json("channel")));
  conn->send_event("event after");

  // 10 s to write what is owed: an 8 MiB line fits with nothing ahead of it.
  const core::Instant written_by = clock.now() + std::chrono::seconds(10);
  ASSERT_TRUE((*server)->finish_lines(clock.now() + std::chrono::seconds(3), written_by));
  EXPECT_TRUE(replaced_hold.expired()) << "what the replaced line kept goes at once";
  EXPECT_FALSE(begun_hold.expired()) << "the begun line is not written whole yet";
  ASSERT_TRUE(conn->send_line("D" + pad, nullptr, "short D"));  // output waits ahead of it
  conn->send_event("event during");

  // A long line by its first letter and its length, so a failure does not print megabytes.
  auto next = [&client] {
    const std::string line = client.line();
    return line.size() > 64 ? line.substr(0, 1) + " and " + std::to_string(line.size() - 1) + " more" : line;
  };
  const std::string whole = " and " + std::to_string(pad.size()) + " more";
  for (const std::string& want : std::vector<std::string>{"event before", "A" + whole, "short B", "small C", "short D"}) {
    EXPECT_EQ(next(), want);
  }
  EXPECT_TRUE(begun_hold.expired()) << "written whole: its hold goes";
  // Nothing is queued now: a long line that a client at the least pace takes in time goes whole,
  ASSERT_TRUE(conn->send_line("E" + pad, nullptr, "short E"));
  EXPECT_EQ(next(), "E" + whole);
  // and one it would not goes short.
  clock.advance(std::chrono::seconds(3));
  ASSERT_TRUE(conn->send_line("F" + pad, nullptr, "short F"));
  EXPECT_EQ(next(), "short F");
  (*server)->stop(written_by);
  EXPECT_EQ(next(), "") << "nothing more came before the connection closed";
}

// When the exit's time for answers runs out with output unwritten, the connection's end is
// logged with what it left unwritten and on whose side it waited: a client that took less than
// the least pace (1 MiB/s) of what its socket held, apart from one that took at that pace an
// answer begun before the exit with more left of it than that pace takes by then. Here the exit
// gives its answers 5 s, and the answers are 4 MiB and 16 MiB, several times what a socket takes.
TEST(ControlServer, AConnectionTheExitClosesWithAnswersUnwrittenIsLoggedWithWhoseSideItWaitedOn) {
  const struct Row {
    const char* name;
    size_t answer;
    size_t taken_each_second;
    const char* told;
    const char* not_told;
  } rows[] = {
      {"a client that takes nothing", 4u << 20, 0, " line(s) unwritten: its client had not taken what its socket held",
       "the rest of the answer it had begun"},
      {"a client at the least pace", 16u << 20, 1u << 20, "the rest of the answer it had begun",
       "had not taken what its socket held"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClockedServer t;
    vedur::test::LogCapture log(core::log::Level::Warn);
    t.ask("answer " + std::to_string(row.answer));
    // The socket is full once the server has looked again with output still queued.
    ASSERT_TRUE(vedur::test::eventually([&] {
      t.advance(std::chrono::milliseconds(1));
      return t.stats().output_bytes > 0 && t.stats().output_bytes < row.answer;
    }));
    const core::Instant written_by = t.clock.now() + std::chrono::seconds(5);
    ASSERT_TRUE(t.s.server->finish_lines(t.clock.now() + std::chrono::seconds(3), written_by));
    for (int second = 0; second < 5; ++second) {
      t.advance(std::chrono::seconds(1));
      bool ended = false;
      EXPECT_EQ(take(t.c.fd, row.taken_each_second, ended), row.taken_each_second);
    }
    EXPECT_FALSE(t.s.server->wait_written(written_by));
    // Only the connection with output left is named (the other has nothing to write).
    const auto logged = log.matching("[ControlSocket] connection ");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].message.find(" closes at the exit's end of answers with "), std::string::npos)
        << logged[0].message;
    EXPECT_NE(logged[0].message.find(row.told), std::string::npos) << logged[0].message;
    EXPECT_EQ(logged[0].message.find(row.not_told), std::string::npos) << logged[0].message;
  }
}

// What the exit lets go whole to a client is what is left of that client's budget once everything
// that must be written to it in any case is counted: the rest of its line begun, the short
// answers still owed to it (holds taken with their bytes at the exit), and what its socket holds
// unread, since it must take that first. Another client's output costs it nothing: neither a
// begun line larger than the whole budget, nor the room kept for that client's short answers,
// nor its long lines let go whole. The lines of each connection are queued before the exit, the
// first one begun (larger than what a socket takes), the client taking nothing until then.
TEST(ControlServer, AtTheExitWhatMustBeWrittenAnywayComesFirstInTheBudget) {
  struct Queued {
    char name;
    size_t bytes;
    bool stand_in = false;  // "short N" at the exit where the budget does not take it whole
  };
  struct Conn {
    std::vector<Queued> lines;
    uint64_t owed_at_exit = 0;  // the short answers still owed to it, in bytes
    std::string read;           // what its client reads, a long line as its name and "whole"
  };
  struct Row {
    const char* name;
    int seconds;  // the exit's time for its output: 1 MiB a second of budget
    std::vector<Conn> conns;
  };
  const std::vector<Row> rows = {
      {"it fits", 1, {{{{'F', 300u << 10}, {'Y', 600u << 10, true}}, 0, "F whole, Y whole"}}},
      {"another connection's line begun, and the room kept for its short answers", 10,
       {{{{'A', 12u << 20}}, 8u << 20, "A whole"}, {{{'X', 1u << 20}, {'Y', 2u << 20, true}}, 0, "X whole, Y whole"}}},
      {"its own line begun", 10, {{{{'A', 9u << 20}, {'Y', 2u << 20, true}}, 0, "A whole, short Y"}}},
      {"long lines of two connections, each taken by its own budget", 10,
       {{{{'F', 300u << 10}, {'A', 6u << 20, true}, {'B', 6u << 20, true}}, 0, "F whole, A whole, short B"},
        {{{'G', 300u << 10}, {'C', 6u << 20, true}}, 0, "G whole, C whole"}}},
      {"its socket's unread bytes", 1, {{{{'F', 300u << 10}, {'Y', 800u << 10, true}}, 0, "F whole, short Y"}}},
      {"the answers still owed", 1, {{{{'F', 300u << 10}, {'Y', 600u << 10, true}}, 300u << 10, "F whole, short Y"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Dir dir;
    std::string path = (dir.path / "ctl.sock").string();
    core::VirtualClock clock(core::WallTime(std::chrono::seconds(1'700'000'000)), false);
    std::mutex m;
    std::map<std::string, std::shared_ptr<Connection>> conns;  // by the first line each sent
    auto server = ControlServer::start(
        path,
        [&](const std::shared_ptr<Connection>& c, LineText text, LineHold) {
          const std::string line(text);  // a copy of its own
          std::lock_guard lock(m);
          conns.emplace(line, c);
        },
        nullptr, ControlLimits{}, &clock);
    ASSERT_TRUE(server) << server.error();
    std::vector<std::unique_ptr<Client>> clients;
    for (size_t i = 0; i < row.conns.size(); ++i) {
      clients.push_back(std::make_unique<Client>(path));
      send_text(clients.back()->fd, std::to_string(i) + "\n");
    }
    ASSERT_TRUE(within_a_minute([&] {
      std::lock_guard lock(m);
      return conns.size() == row.conns.size();
    }));
    std::vector<std::shared_ptr<void>> owed;
    for (size_t i = 0; i < row.conns.size(); ++i) {
      const auto& conn = conns.at(std::to_string(i));
      for (const Queued& q : row.conns[i].lines) {
        ASSERT_TRUE(conn->send_line(std::string(1, q.name) + std::string(q.bytes, 'x'), nullptr,
                                    q.stand_in ? std::string("short ") + q.name : std::string()));
      }
      if (row.conns[i].owed_at_exit > 0) owed.push_back(conn->hold(row.conns[i].owed_at_exit));
    }
    const core::Instant written_by = clock.now() + std::chrono::seconds(row.seconds);
    ASSERT_TRUE((*server)->finish_lines(clock.now() + std::chrono::seconds(3), written_by));
    owed.clear();
    for (size_t i = 0; i < row.conns.size(); ++i) {
      std::string read;
      for (size_t n = 0; n < row.conns[i].lines.size(); ++n) {
        const std::string line = clients[i]->line();
        read += (n > 0 ? ", " : "") + (line.size() > 64 ? line.substr(0, 1) + " whole" : line);
      }
      EXPECT_EQ(read, row.conns[i].read) << "connection " << i;
    }
    (*server)->stop(written_by);
  }
}

// A line is handed over in the buffer it was read into, whole, each byte in its place and its
// carriage return left out: one whose line feed ends what was read, and one followed by more lines
// in the same read (they go on in a buffer of their own); one over the line limit is refused (the
// connection stays), and the last one, which the client ends by shutting down its side, is handed
// over without a line feed.
// A line may be gigabytes: a handler copies it into a text of its own only by asking by name.
static_assert(!std::is_convertible_v<LineText, std::string>, "a line is never copied without a word");
static_assert(std::is_constructible_v<std::string, const LineText&> && std::is_convertible_v<LineText, std::string_view>);

TEST(ControlServer, ALongLineIsHandedOverWholeWhateverFollowsIt) {
  ControlLimits limits;
  limits.max_line = 1u << 20;
  Dir dir;
  const std::string path = (dir.path / "ctl.sock").string();
  // A line's size and a digest of its bytes.
  auto digest = [](std::string_view line) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char ch : line) h = (h ^ ch) * 1099511628211ull;
    return fmt::format("{} {:016x}", line.size(), h);
  };
  auto server = ControlServer::start(
      path, [&](const std::shared_ptr<Connection>& c, LineText line, LineHold) { (void)c->send_line(digest(line)); },
      nullptr, limits);
  ASSERT_TRUE(server) << server.error();
  auto patterned = [](size_t n, int seed) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + (i * 7 + seed) % 90);
    return s;
  };
  const std::string first = patterned(300u << 10, 1);
  const std::string last = patterned(200u << 10, 2);
  const std::string over = patterned((1u << 20) + 1, 3);
  const std::string second = patterned(100u << 10, 4);
  Client c(path);
  auto send_all = [&](const std::string& text) {
    for (size_t sent = 0; sent < text.size();) {
      const ssize_t n = ::send(c.fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      sent += static_cast<size_t>(n);
    }
  };
  // The first long line is answered before more is sent: what was read of it ends with it.
  send_all("short\n" + first + "\r\n");
  EXPECT_EQ(c.line(), digest("short"));
  EXPECT_EQ(c.line(), digest(first));
  send_all(second + "\r\nafter\n" + over + "\nnext\n" + last);
  ASSERT_EQ(::shutdown(c.fd, SHUT_WR), 0);
  std::multiset<std::string> got;
  for (int i = 0; i < 5; ++i) got.insert(c.line());
  const std::multiset<std::string> want = {digest(second), digest("after"),
                                           R"({"type":"error","error":"line longer than 1048576 bytes"})",
                                           digest("next"), digest(last)};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(vedur::test::eventually([&] { return (*server)->stats().partial_bytes == 0; }))
      << "nothing is left counted as partly received: " << (*server)->stats().partial_bytes;
}
