// Exiting on a desktop with a session bus: with now-playing reading the bus's media players and
// toasts going to the bus's notification server, the threads that hear the bus ("mpris-bus",
// "notify-dbus") end as soon as the program exits, instead of holding the exit until its
// bounded wait for threads gives up on them (which the program reports in its log).
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <set>
#include <string>

#include "notify/notification_bus.h"
#include "shell/process/exit_request.h"
#include "shell/process/vedur_process.h"
#include "support/wait.h"

namespace {

using namespace vedur::testing;
using nlohmann::json;
namespace peers = vedur::notify::peers;

// The names of the threads of process `pid` now.
std::set<std::string> thread_names_of(pid_t pid) {
  std::set<std::string> names;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return names;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(tasks + "/" + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  ::closedir(dir);
  return names;
}

TEST(DesktopBusExit, TheBusThreadsEndWithTheProgram) {
  if (!peers::notification_peers_available()) GTEST_SKIP() << "needs dbus-daemon and python3-dbus (scripts/install-deps)";
  for (const bool by_signal : {true, false}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "quit_now");
    peers::OnDemandBus bus;
    ASSERT_FALSE(bus.address().empty()) << "the bus did not start";
    peers::PeerChild player({"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "/usr/bin/python3",
                             std::string(VEDUR_SOURCE_DIR) + "/tests/peers/mpris_player.py", "spotify", "Playing",
                             "Night Drive", "Harbour Lights"});
    ASSERT_EQ(player.line(), "ready");

    VedurHome home;
    VedurProcess vedur(home, {"--headless"},
                       {{"VEDUR_TOASTS", "linux"},
                        {"VEDUR_MEDIA_BACKEND", "mpris"},
                        {"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    {
      ControlClient client(home.control_socket());
      // Now-playing hears the player on the bus, and the watcher subscribes to its changes.
      EXPECT_EQ(value(client.call("get_current_activity")),
                json({{"kind", "music"}, {"title", "Night Drive"}, {"artist", "Harbour Lights"}, {"app", "Spotify"}}));
      EXPECT_EQ(value(client.call("start_activity_watcher")), nullptr);
      // Once toasts go to the notification server the bus started, a toast reaches it.
      ASSERT_TRUE(vedur::test::eventually([&] {
        return slurp(home.log_file()).find("Notifications: toasts go to the session's notification server") !=
               std::string::npos;
      })) << slurp(home.log_file());
      EXPECT_EQ(value(client.call("show_notification", {{"title", "Ann"},
                                                        {"body", "hello"},
                                                        {"context", nullptr},
                                                        {"iconData", nullptr},
                                                        {"iconKey", nullptr},
                                                        {"tag", "chat"},
                                                        {"suppressPopup", false},
                                                        {"count", 1}})),
                nullptr);
      auto server = bus.server(1);
      ASSERT_TRUE(server) << "the program started no notification server";
      ASSERT_TRUE(vedur::test::eventually([&] { return server->ask("dump")["calls"].size() == 1; }));
      // Both threads run (a thread takes its name once it has started).
      for (const char* name : {"mpris-bus", "notify-dbus"}) {
        EXPECT_TRUE(vedur::test::eventually([&] { return thread_names_of(vedur.pid()).count(name) == 1; }))
            << name << " is not running";
      }
      request_exit(vedur, client, by_signal);
    }
    EXPECT_EQ(vedur.wait(), 0);
    const std::string log = slurp(home.log_file());
    EXPECT_EQ(log.find(kExitGaveUpOnThreads), std::string::npos) << log;
  }
}

}  // namespace
