// However a test program ends (killed outright, a crash, std::terminate), the D-Bus peers it
// started end with it: the bus daemon, which would otherwise run on for good, and a peer on it.
// Each case runs in a forked child, a test program that starts the peers and then dies; this
// process then sees them gone.

#include <gtest/gtest.h>

#include <signal.h>

#include <exception>
#include <filesystem>
#include <string>

#include "notification_bus.h"
#include "support/started_children.h"
#include "support/wait.h"

namespace vedur::notify {
namespace {

namespace fs = std::filesystem;
using peers::PeerChild;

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

TEST(DbusPeers, EndWithTheTestProgramHoweverItEnds) {
  if (!peers::notification_peers_available()) GTEST_SKIP() << "needs dbus-daemon and python3-dbus (scripts/install-deps)";
  const fs::path dir = fs::temp_directory_path() / ("vedur_peers_end_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  for (const Ending& ending : kEndings) {
    SCOPED_TRACE(ending.name);
    const auto end = test::run_child_that_ends(2, [&](const auto& tell) {
      PeerChild daemon({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1",
                        "--address=unix:dir=" + dir.string()});
      const auto address = daemon.line();
      if (!address) return;
      PeerChild server({"/usr/bin/python3", std::string(VEDUR_FIXTURES) + "/../peers/notification_server.py", *address});
      if (!server.line()) return;  // its "ready"
      tell({daemon.pid(), server.pid()});
      ending.die();
    });
    ASSERT_EQ(end.started.size(), 2u) << "the child ended before it started its peers, wait status " << end.status;
    EXPECT_FALSE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == test::kOutlivedItsEnd) << "the child outlived its end";
    // No child of this process: each is seen gone, or left as a zombie for whichever process reaps
    // orphans.
    for (const pid_t peer : end.started) {
      EXPECT_TRUE(test::ends_with_its_starter(peer))
          << "peer (process " << peer << ") still runs after the test program that started it ended";
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vedur::notify
