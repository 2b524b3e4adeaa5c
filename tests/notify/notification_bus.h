#pragma once
// Peers for the toast tests on a Linux desktop: a private dbus-daemon and the notification
// server written in Python (tests/peers/notification_server.py). Either the test starts the
// server itself and talks to it over its standard input and output, or the bus starts it on
// demand from a .service file, as a desktop's bus does, and the test talks to each started
// server over the control socket that start opened.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/peer_process.h"
#include "support/wait.h"

namespace vedur::notify::peers {

// Whether dbus-daemon and python3 with its D-Bus module are here.
bool notification_peers_available();

// A peer the test starts, with its standard input and output on pipes (ended with the test
// program however it ends).
class PeerChild : public vedur::test::PeerProcess {
 public:
  using PeerProcess::PeerProcess;
  // Sends a command and answers the JSON line that answers it (null when none comes).
  nlohmann::json ask(const std::string& cmd);
};

// One connection to the control socket of a server the bus started.
class ServerControl {
 public:
  explicit ServerControl(int fd) : fd_(fd) {}
  ~ServerControl();
  ServerControl(const ServerControl&) = delete;
  ServerControl& operator=(const ServerControl&) = delete;
  // Sends a command and answers its JSON line (null when none comes in time).
  nlohmann::json ask(const std::string& cmd);

 private:
  int fd_;
  std::string buf_;
};

// A private session bus in a folder of its own that starts the notification server whenever
// a call is made to org.freedesktop.Notifications while no connection owns that name (or,
// made with `with_server` false, knows no server to start at all).
class OnDemandBus {
 public:
  explicit OnDemandBus(bool with_server = true);
  ~OnDemandBus();
  // Empty when the bus did not start.
  const std::string& address() const { return address_; }
  // The control socket of the n-th server the bus started (1: the first), once it listens;
  // none when it does not in time.
  std::unique_ptr<ServerControl> server(int n) const;
  // Whether the n-th server's control socket exists (that server was started).
  bool started(int n) const;
  // Waits until no connection owns the server's name.
  bool wait_until_unowned() const;

 private:
  // A connection to the n-th server's control socket; -1 when it does not listen now.
  int connect_control(int n) const;

  std::filesystem::path dir_;
  std::unique_ptr<PeerChild> daemon_;
  std::string address_;
};

}  // namespace vedur::notify::peers
