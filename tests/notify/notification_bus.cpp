#include "notification_bus.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace vedur::notify::peers {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// As long as the tests wait for anything that must happen (tests/support/wait.h).
constexpr auto kPeerBound = vedur::test::kPatience;

std::string peer_script() { return std::string(VEDUR_FIXTURES) + "/../peers/notification_server.py"; }

bool write_peer_line(int fd, const std::string& line) {
  const std::string l = line + "\n";
  size_t done = 0;
  while (done < l.size()) {
    const ssize_t n = ::write(fd, l.data() + done, l.size() - done);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

json parse_peer_answer(const std::optional<std::string>& line) {
  if (!line) return nullptr;
  return json::parse(*line, nullptr, false);
}

}  // namespace

bool notification_peers_available() {
  return ::access("/usr/bin/dbus-daemon", X_OK) == 0 &&
         std::system("/usr/bin/python3 -c 'import dbus, dbus.mainloop.glib; from gi.repository import GLib' </dev/null "
                     ">/dev/null 2>&1") == 0;
}

json PeerChild::ask(const std::string& cmd) {
  if (!send(cmd)) return nullptr;
  return parse_peer_answer(line());
}

ServerControl::~ServerControl() { ::close(fd_); }

json ServerControl::ask(const std::string& cmd) {
  if (!write_peer_line(fd_, cmd)) return nullptr;
  return parse_peer_answer(vedur::test::read_line(fd_, buf_, std::chrono::steady_clock::now() + kPeerBound));
}

OnDemandBus::OnDemandBus(bool with_server) {
  dir_ = fs::temp_directory_path() / ("vedur_on_demand_bus_" + std::to_string(::getpid()));
  fs::remove_all(dir_);
  fs::create_directories(dir_ / "services");
  fs::create_directories(dir_ / "control");
  fs::permissions(dir_, fs::perms::owner_all);
  std::ofstream(dir_ / "bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:dir="
      << dir_.string()
      << "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <servicedir>"
      << (dir_ / "services").string()
      << "</servicedir>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
  if (with_server) {
    std::ofstream(dir_ / "services" / "org.freedesktop.Notifications.service")
        << "[D-BUS Service]\n"
           "Name=org.freedesktop.Notifications\n"
           "Exec=/usr/bin/python3 "
        << peer_script() << " --control-dir " << (dir_ / "control").string() << "\n";
  }
  daemon_ = std::make_unique<PeerChild>(std::vector<std::string>{
      "/usr/bin/dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--print-address=1"});
  if (!daemon_->started()) return;
  if (auto address = daemon_->line()) address_ = *address;
}

OnDemandBus::~OnDemandBus() {
  // Every server the bus started and that still runs is asked to end; each also ends with its
  // bus connection.
  for (int n = 1; started(n); ++n) {
    if (const int fd = connect_control(n); fd >= 0) (void)ServerControl(fd).ask("quit");
  }
  daemon_.reset();
  fs::remove_all(dir_);
}

bool OnDemandBus::started(int n) const {
  return fs::exists(dir_ / "control" / ("server-" + std::to_string(n) + ".sock"));
}

int OnDemandBus::connect_control(int n) const {
  const fs::path path = dir_ / "control" / ("server-" + std::to_string(n) + ".sock");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

std::unique_ptr<ServerControl> OnDemandBus::server(int n) const {
  const auto deadline = std::chrono::steady_clock::now() + kPeerBound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (const int fd = connect_control(n); fd >= 0) return std::make_unique<ServerControl>(fd);
    std::this_thread::sleep_for(10ms);
  }
  return nullptr;
}

bool OnDemandBus::wait_until_unowned() const {
  GError* error = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!conn) {
    ADD_FAILURE() << "the private bus: " << (error ? error->message : "failed");
    g_clear_error(&error);
    return false;
  }
  bool unowned = false;
  const auto deadline = std::chrono::steady_clock::now() + kPeerBound;
  while (!unowned && std::chrono::steady_clock::now() < deadline) {
    GVariant* reply = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.freedesktop.Notifications"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply) {
      gboolean owned = TRUE;
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
      unowned = !owned;
    }
    if (!unowned) std::this_thread::sleep_for(10ms);
  }
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
  return unowned;
}

}  // namespace vedur::notify::peers
