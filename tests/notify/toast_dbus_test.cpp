// Toasts on a Linux desktop's notification server: a notification server written in Python
// (tests/peers/notification_server.py) on a private dbus-daemon receives what the program
// sends; its clicks come back, and a click forged by another connection does not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "notify/identity.h"
#include "notify/toast.h"
#include "notify/toast_xml.h"
#include "os/notify/action_centre.h"
#include "os/notify/activation.h"
#include "os/notify/dbus_notifications.h"

namespace vedur::notify {
namespace {

namespace fs = std::filesystem;
namespace nt = os::notify;
using nlohmann::json;

// A child process with a pipe to its standard input and one from its standard output.
class PeerChild {
 public:
  explicit PeerChild(std::vector<std::string> argv) {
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
  ~PeerChild() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  void send(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(::write(to_, l.data(), l.size()), ssize_t(l.size()));
  }
  // The next line, or none when nothing comes within the bound.
  std::optional<std::string> line(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, size_t(n));
    }
  }
  json ask(const std::string& cmd) {
    send(cmd);
    auto l = line();
    if (!l) return nullptr;
    return json::parse(*l, nullptr, false);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

bool peer_can_run() {
  return ::access("/usr/bin/dbus-daemon", X_OK) == 0 &&
         std::system("/usr/bin/python3 -c 'import dbus, dbus.mainloop.glib; from gi.repository import GLib' "
                     ">/dev/null 2>&1") == 0;
}

class ToastDbus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer_can_run()) GTEST_SKIP() << "needs dbus-daemon and python3-dbus (scripts/install-deps)";
    dir_ = fs::temp_directory_path() / ("vedur_toast_dbus_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
    daemon_ = std::make_unique<PeerChild>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=unix:dir=" + dir_.string()});
    ASSERT_TRUE(daemon_->started());
    auto address = daemon_->line();
    ASSERT_TRUE(address) << "the bus did not start";
    address_ = *address;
    server_ = std::make_unique<PeerChild>(std::vector<std::string>{
        "/usr/bin/python3", std::string(VEDUR_FIXTURES) + "/../peers/notification_server.py", address_});
    auto ready = server_->line(std::chrono::seconds(20));
    ASSERT_TRUE(ready) << "the notification server did not start";
    server_owner_ = json::parse(*ready)["owner"];
    auto backend = nt::DbusNotifications::connect(address_);
    ASSERT_TRUE(backend) << backend.error();
    backend_ = *backend;
    nt::set_toast_backend(backend_);
    activator_registered().store(false);
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    nt::set_protocol_launcher([this](const std::string& url) {
      std::lock_guard lock(opened_mutex_);
      opened_.push_back(url);
      return Ok();
    });
  }
  void TearDown() override {
    nt::set_protocol_launcher(nullptr);
    nt::set_toast_backend(nt::ActionCentre::global());
    backend_.reset();
    server_.reset();
    daemon_.reset();
    fs::remove_all(dir_);
  }
  static void settle_toasts() {
    for (int i = 0; i < 5000 && toast_threads_in_flight() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void post(const std::string& title, const std::string& body, std::optional<std::string> tag, bool suppress,
            std::optional<std::string> context = std::nullopt) {
    post_toast(title, body, std::move(context), std::nullopt, std::nullopt, std::move(tag), suppress, 1);
    settle_toasts();
  }
  json calls() { return server_->ask("dump")["calls"]; }
  std::vector<std::string> opened() {
    std::lock_guard lock(opened_mutex_);
    return opened_;
  }
  bool wait_clicks(uint64_t n) {
    for (int i = 0; i < 5000 && backend_->clicks_delivered() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return backend_->clicks_delivered() >= n;
  }

  fs::path dir_;
  std::string address_;
  std::string server_owner_;
  std::unique_ptr<PeerChild> daemon_;
  std::unique_ptr<PeerChild> server_;
  std::shared_ptr<nt::DbusNotifications> backend_;
  std::mutex opened_mutex_;
  std::vector<std::string> opened_;
};

TEST_F(ToastDbus, TheServerReceivesTheArgumentsWithTheBodyEscaped) {
  EXPECT_EQ(backend_->server_owner(), server_owner_);
  post("Ann <admin>", "<b>hi</b> & 'bye'", "chat-1", false, "r 1");
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]["app_name"], "Vedur");
  EXPECT_EQ(c[0]["replaces_id"], 0);
  EXPECT_EQ(c[0]["summary"], "Ann <admin>");
  EXPECT_EQ(c[0]["body"], "&lt;b&gt;hi&lt;/b&gt; &amp; 'bye'");
  EXPECT_EQ(c[0]["actions"], json::array({"default", "Open"}));
  EXPECT_EQ(c[0]["hints"]["urgency"], 1);
  EXPECT_EQ(c[0]["expire_timeout"], -1);
}

TEST_F(ToastDbus, ATagReplacesUpdatesInPlaceAndCloses) {
  post("one", "b1", "t", false);
  post("two", "b2", "t", false);   // replaces
  post("three", "b3", "t", true);  // update in place
  post("other", "b", "u", false);  // another tag: another notification
  auto c = calls();
  ASSERT_EQ(c.size(), 4u);
  const int first = c[0]["id"];
  EXPECT_EQ(c[1]["replaces_id"], first);
  EXPECT_EQ(c[1]["id"], first);
  EXPECT_EQ(c[2]["replaces_id"], first);
  EXPECT_EQ(c[2]["summary"], "three");
  EXPECT_EQ(c[2]["body"], "b3");
  EXPECT_EQ(c[3]["replaces_id"], 0);
  EXPECT_NE(c[3]["id"], first);

  clear_toast("t");
  settle_toasts();
  auto d = server_->ask("dump");
  EXPECT_EQ(d["closed"], json::array({first}));
  EXPECT_EQ(d["open"], json::array({c[3]["id"]}));

  // Gone from the server: a suppressed update posts anew, quietly.
  post("four", "b4", "t", true);
  c = calls();
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[4]["replaces_id"], 0);
  EXPECT_EQ(c[4]["hints"]["urgency"], 0);
  // Closed by the user: the next update of that tag posts anew too.
  const int fourth = c[4]["id"];
  server_->ask("close " + std::to_string(fourth));
  for (int i = 0; i < 200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  post("five", "b5", "t", true);
  c = calls();
  ASSERT_EQ(c.size(), 6u);
  EXPECT_EQ(c[5]["replaces_id"], 0);
}

TEST_F(ToastDbus, OnlyTheServersClicksOnOurToastsAreTaken) {
  post("a", "b", "x", false, "first");
  post("c", "d", "y", false, "second");
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  const int first = c[0]["id"], second = c[1]["id"];
  // A forged click from another connection, and a click on an id that is not ours.
  EXPECT_EQ(server_->ask("forge " + std::to_string(first))["forged"], first);
  EXPECT_EQ(server_->ask("click 999")["clicked"], 999);
  // Then the server's own click on the second toast.
  EXPECT_EQ(server_->ask("click " + std::to_string(second))["clicked"], second);
  ASSERT_TRUE(wait_clicks(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(backend_->clicks_delivered(), 1u);
  EXPECT_EQ(opened(), std::vector<std::string>{"vedur://notification?context=second"});
  // The first toast is still ours to click.
  EXPECT_EQ(server_->ask("click " + std::to_string(first))["clicked"], first);
  ASSERT_TRUE(wait_clicks(2));
  EXPECT_EQ(opened().back(), "vedur://notification?context=first");
  // A toast is clicked once.
  server_->ask("click " + std::to_string(first));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(backend_->clicks_delivered(), 2u);
}

TEST_F(ToastDbus, TheWindowShellChoosesTheServerWhereOneAnswers) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved_text = saved ? saved : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  EXPECT_EQ(nt::select_toast_backend("", true), "the session's notification server " + server_owner_);
  EXPECT_EQ(nt::toast_backend()->name(), "linux");
  EXPECT_EQ(nt::select_toast_backend("", false), "the simulated action centre") << "headless: simulated";
  EXPECT_EQ(nt::select_toast_backend("sim", true), "the simulated action centre (chosen)");
  EXPECT_EQ(nt::select_toast_backend("linux", false), "the session's notification server " + server_owner_);
  // The chosen backend is the one posts go to.
  post("via the choice", "b", std::nullopt, false);
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]["summary"], "via the choice");
  nt::set_toast_backend(nt::ActionCentre::global());
  if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_text.c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(ToastDbusChoice, WithoutABusTheChoiceFallsBackOrIsRefused) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved_text = saved ? saved : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vedur-bus", 1);
  EXPECT_EQ(nt::select_toast_backend("", true), "the simulated action centre");
  EXPECT_EQ(nt::toast_backend()->name(), "sim");
  EXPECT_EQ(nt::select_toast_backend("linux", false).rfind("none (the session bus: ", 0), 0u);
  EXPECT_EQ(nt::toast_backend()->name(), "none");
  nt::NotificationSetting s{};
  EXPECT_EQ(nt::toast_backend()->setting("x", &s), nt::kNoToastBackend);
  EXPECT_EQ(nt::select_toast_backend("sim", true), "the simulated action centre (chosen)");
  EXPECT_EQ(nt::toast_backend()->name(), "sim");
  if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_text.c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(ToastDbusChoice, BodyMarkupIsEscaped) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {{"a<b>c", "a&lt;b&gt;c"}, {"&amp;", "&amp;amp;"}, {"\"'", "\"'"}, {"", ""}};
  for (auto& r : rows) EXPECT_EQ(nt::escape_body_markup(r.in), r.out) << r.in;
}

}  // namespace
}  // namespace vedur::notify
