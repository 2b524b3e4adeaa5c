#include "notification_bus.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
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

// Reads the next line from `fd` into `buf` (kept between calls); none at the deadline or the
// end of the stream.
std::optional<std::string> read_peer_line(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      std::string l = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return l;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, size_t(n));
  }
}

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

PeerChild::PeerChild(std::vector<std::string> argv) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  to_ = in[1];
  from_ = out[0];
}

PeerChild::~PeerChild() {
  if (to_ >= 0) ::close(to_);
  if (from_ >= 0) ::close(from_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

void PeerChild::send(const std::string& line) { ASSERT_TRUE(write_peer_line(to_, line)); }

std::optional<std::string> PeerChild::line(std::chrono::milliseconds bound) {
  return read_peer_line(from_, buf_, std::chrono::steady_clock::now() + bound);
}

json PeerChild::ask(const std::string& cmd) {
  send(cmd);
  return parse_peer_answer(line());
}

ServerControl::~ServerControl() { ::close(fd_); }

json ServerControl::ask(const std::string& cmd) {
  if (!write_peer_line(fd_, cmd)) return nullptr;
  return parse_peer_answer(read_peer_line(fd_, buf_, std::chrono::steady_clock::now() + kPeerBound));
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
