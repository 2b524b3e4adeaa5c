// However a test program ends (killed outright, a crash, std::terminate), the D-Bus peers it
// started end with it: the bus daemon, which would otherwise run on for good, and a peer on it.
// Each case runs in a forked child, a test program that starts the peers and then dies; this
// process then sees them gone.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "notification_bus.h"
#include "support/started_children.h"
#include "support/wait.h"

namespace vedur::notify {
namespace {

namespace fs = std::filesystem;
using peers::PeerChild;

// Whether the process `pid` sleeps with no SIGKILL on its way: a peer the end of the test program
// did not end, and nothing will. One it ended is gone, or has the signal pending until it runs.
bool asleep_and_not_killed(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  bool asleep = false, killed = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("State:", 0) == 0) asleep = line.find("\tS (") != std::string::npos;
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
      const uint64_t mask = std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 16);
      if (mask & (uint64_t{1} << (SIGKILL - 1))) killed = true;
    }
  }
  return asleep && !killed;
}

struct Ending {
  const char* name;
  void (*die)();
};

// (A sanitizer's build reports a crash and exits instead of dying of the signal.)
const Ending kEndings[] = {
    {"killed outright", [] { ::raise(SIGKILL); }},
    {"a segmentation fault", [] { ::raise(SIGSEGV); }},
    {"std::terminate", [] { std::terminate(); }},
};

// The exit code of a child that outlived its end.
constexpr int kOutlived = 93;

TEST(DbusPeers, EndWithTheTestProgramHoweverItEnds) {
  if (!peers::notification_peers_available()) GTEST_SKIP() << "needs dbus-daemon and python3-dbus (scripts/install-deps)";
  const fs::path dir = fs::temp_directory_path() / ("vedur_peers_end_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  for (const Ending& ending : kEndings) {
    SCOPED_TRACE(ending.name);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0) << std::strerror(errno);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
      ::close(pipe_fds[0]);
      PeerChild daemon({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1",
                        "--address=unix:dir=" + dir.string()});
      const auto address = daemon.line();
      if (!address) ::_exit(90);
      PeerChild server({"/usr/bin/python3", std::string(VEDUR_FIXTURES) + "/../peers/notification_server.py", *address});
      if (!server.line()) ::_exit(91);  // its "ready"
      const std::array<pid_t, 2> started{daemon.pid(), server.pid()};
      if (::write(pipe_fds[1], started.data(), sizeof started) != ssize_t(sizeof started)) ::_exit(92);
      ending.die();
      ::_exit(kOutlived);  // not reached
    }
    ::close(pipe_fds[1]);
    std::array<pid_t, 2> started{};
    const ssize_t got = ::read(pipe_fds[0], started.data(), sizeof started);
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child) << std::strerror(errno);
    ASSERT_EQ(got, ssize_t(sizeof started)) << "the child ended before it started its peers, wait status " << status;
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == kOutlived) << "the child outlived its end";
    for (const pid_t peer : started) {
      // No child of this process: it is seen gone, or left as a zombie for whichever process
      // reaps orphans.
      // Looked at until it is gone, or sleeps on with no kill on its way (it would run for good).
      (void)test::eventually([&] { return !test::process_runs(peer) || asleep_and_not_killed(peer); });
      EXPECT_FALSE(test::process_runs(peer))
          << "peer (process " << peer << ") still runs after the test program that started it ended";
      if (test::process_runs(peer)) ::kill(peer, SIGKILL);  // not left behind by this test either
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vedur::notify
