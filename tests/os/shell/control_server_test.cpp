#include "os/shell/headless/control_server.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

using namespace vedur;
using namespace vedur::os::shell;
using namespace vedur::os::shell::headless;
namespace fs = std::filesystem;

namespace {

int connect_to(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The next line from the socket; empty when it closed or nothing came in time.
std::string read_line(int fd, std::string& buffer) {
  for (;;) {
    size_t nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return "";
    char buf[4096];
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
      [](const std::shared_ptr<Connection>& c, std::string line) {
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

TEST(ControlServer, ReplacesAStaleSocketButNothingElse) {
  Dir dir;
  auto noop = [](const std::shared_ptr<Connection>&, std::string) {};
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
      path, [&](const std::shared_ptr<Connection>&, std::string) { ++lines; },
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
