// Toasts on a Linux desktop's notification server: a notification server written in Python
// (tests/peers/notification_server.py) on a private dbus-daemon receives what the program
// sends; its clicks come back, and a click forged by another connection does not. A bus that
// starts the server on demand starts it for the first toast, and starts it again for the next
// toast after it went away.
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
#include "notification_bus.h"
#include "support/quiet.h"
#include "support/wait.h"

namespace vedur::notify {
namespace {

namespace fs = std::filesystem;
namespace nt = os::notify;
using nlohmann::json;

using peers::PeerChild;

// What every toast test on a bus shares: the backend under test, installed as the toasts'
// backend, and a protocol launcher that records the links clicks open.
class ToastDbusBase : public ::testing::Test {
 protected:
  void install(const std::string& address) {
    auto backend = nt::DbusNotifications::connect(address);
    ASSERT_TRUE(backend) << backend.error();
    backend_ = *backend;
    nt::set_toast_backend(backend_);
    activator_registered().store(false);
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
  }
  static void settle_toasts() { EXPECT_TRUE(vedur::test::eventually([] { return toast_threads_in_flight() == 0; })); }
  void post(const std::string& title, const std::string& body, std::optional<std::string> tag, bool suppress,
            std::optional<std::string> context = std::nullopt) {
    post_toast(title, body, std::move(context), std::nullopt, std::nullopt, std::move(tag), suppress, 1);
    settle_toasts();
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(opened_mutex_);
    return opened_;
  }
  bool wait_clicks(uint64_t n) {
    return vedur::test::eventually([&] { return backend_->clicks_delivered() >= n; });
  }

  std::shared_ptr<nt::DbusNotifications> backend_;
  std::mutex opened_mutex_;
  std::vector<std::string> opened_;
};

// A server the test starts itself on a private bus.
class ToastDbus : public ToastDbusBase {
 protected:
  void SetUp() override {
    if (!peers::notification_peers_available()) GTEST_SKIP() << "needs dbus-daemon and python3-dbus (scripts/install-deps)";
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
    auto ready = server_->line();
    ASSERT_TRUE(ready) << "the notification server did not start";
    server_owner_ = json::parse(*ready)["owner"];
    install(address_);
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    ToastDbusBase::TearDown();
    server_.reset();
    daemon_.reset();
    fs::remove_all(dir_);
  }
  json calls() { return server_->ask("dump")["calls"]; }

  fs::path dir_;
  std::string address_;
  std::string server_owner_;
  std::unique_ptr<PeerChild> daemon_;
  std::unique_ptr<PeerChild> server_;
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
  // Heard: the close of the cleared toast and this one.
  ASSERT_TRUE(vedur::test::eventually([&] { return backend_->signals_heard() == 2; }));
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
  // Heard from the server: 999 and the second toast (the forged click is not the server's).
  ASSERT_TRUE(vedur::test::eventually([&] { return backend_->signals_heard() == 2; }));
  ASSERT_TRUE(vedur::test::settle());
  EXPECT_EQ(backend_->clicks_delivered(), 1u);
  EXPECT_EQ(opened(), std::vector<std::string>{"vedur://notification?context=second"});
  // The first toast is still ours to click.
  EXPECT_EQ(server_->ask("click " + std::to_string(first))["clicked"], first);
  ASSERT_TRUE(wait_clicks(2));
  EXPECT_EQ(opened().back(), "vedur://notification?context=first");
  // A toast is clicked once.
  server_->ask("click " + std::to_string(first));
  ASSERT_TRUE(vedur::test::eventually([&] { return backend_->signals_heard() == 4; }));
  ASSERT_TRUE(vedur::test::settle());
  EXPECT_EQ(backend_->clicks_delivered(), 2u);
}

// The server's answer to Notify and its click reach the program on two threads: a click handled
// before the answer is recorded still opens its toast, once; a click on an id that the answer
// does not give is not taken.
TEST_F(ToastDbus, AClickThatOvertakesTheServersAnswerIsTakenOnce) {
  EXPECT_EQ(server_->ask("hold")["holding"], true);
  post_toast("early", "b", std::string("fast"), std::nullopt, std::nullopt, std::string("e"), false, 1);
  json c;
  ASSERT_TRUE(vedur::test::eventually([&] { return (c = calls()).size() == 1; }));
  const int id = c[0]["id"];
  EXPECT_EQ(server_->ask("click 999")["clicked"], 999);
  EXPECT_EQ(server_->ask("click " + std::to_string(id))["clicked"], id);
  // Both clicks were handled while the answer is still held.
  ASSERT_TRUE(vedur::test::eventually([&] { return backend_->signals_heard() == 2; }));
  EXPECT_EQ(backend_->clicks_delivered(), 0u);
  EXPECT_EQ(server_->ask("answer")["answered"], 1);
  settle_toasts();
  ASSERT_TRUE(wait_clicks(1));
  EXPECT_EQ(opened(), std::vector<std::string>{"vedur://notification?context=fast"});
  // Taken once: the toast is gone, a second click on it is not taken, nor is 999 later.
  server_->ask("click " + std::to_string(id));
  server_->ask("click 999");
  ASSERT_TRUE(vedur::test::eventually([&] { return backend_->signals_heard() == 4; }));
  ASSERT_TRUE(vedur::test::settle());
  EXPECT_EQ(backend_->clicks_delivered(), 1u);
  EXPECT_EQ(opened().size(), 1u);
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

// A desktop whose bus starts the notification server only when a program calls it.
class ToastDbusOnDemand : public ToastDbusBase {
 protected:
  void SetUp() override {
    if (!peers::notification_peers_available()) GTEST_SKIP() << "needs dbus-daemon and python3-dbus (scripts/install-deps)";
    bus_ = std::make_unique<peers::OnDemandBus>();
    ASSERT_FALSE(bus_->address().empty()) << "the bus did not start";
    ASSERT_FALSE(bus_->started(1)) << "no server runs before a program asks for one";
    install(bus_->address());
  }
  void TearDown() override {
    ToastDbusBase::TearDown();
    bus_.reset();
  }
  // Ends the n-th server and waits until the backend has seen its name go.
  void end_server(int n, const char* how) {
    auto server = bus_->server(n);
    ASSERT_TRUE(server);
    ASSERT_FALSE(server->ask(how).is_null()) << how;
    ASSERT_TRUE(bus_->wait_until_unowned());
    ASSERT_TRUE(vedur::test::eventually([&] { return backend_->server_owner().empty(); }))
        << "the backend did not see the server's name go: " << backend_->server_owner();
  }

  std::unique_ptr<peers::OnDemandBus> bus_;
};

TEST_F(ToastDbusOnDemand, TheBusStartsTheServerForTheBackendAndAgainAfterItEnded) {
  auto first = bus_->server(1);
  ASSERT_TRUE(first) << "connecting started no server";
  EXPECT_EQ(backend_->server_owner(), first->ask("owner")["owner"]);
  post("one", "b1", "t", false, "c1");
  json c = first->ask("dump")["calls"];
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]["summary"], "one");

  end_server(1, "quit");
  EXPECT_FALSE(bus_->started(2));
  // The next toast starts the server again and goes to it; the id the first server gave means
  // nothing to the second, so nothing is replaced there.
  post("two", "b2", "t", false, "c2");
  auto second = bus_->server(2);
  ASSERT_TRUE(second) << "the toast started no server";
  c = second->ask("dump")["calls"];
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]["summary"], "two");
  EXPECT_EQ(c[0]["replaces_id"], 0);
  const std::string second_owner = second->ask("owner")["owner"];
  ASSERT_TRUE(vedur::test::eventually([&] { return backend_->server_owner() == second_owner; }));

  // The tag carries on with the new server: replaced in place there, clicked, closed.
  post("three", "b3", "t", false, "c3");
  c = second->ask("dump")["calls"];
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1]["replaces_id"], c[0]["id"]);
  EXPECT_EQ(second->ask("click " + c[1]["id"].dump())["clicked"], c[1]["id"]);
  ASSERT_TRUE(wait_clicks(1));
  EXPECT_EQ(opened(), std::vector<std::string>{"vedur://notification?context=c3"});
  post("four", "b4", "u", false);
  clear_toast("u");
  settle_toasts();
  EXPECT_EQ(second->ask("dump")["closed"], json::array({second->ask("dump")["calls"][2]["id"]}));
  EXPECT_FALSE(bus_->started(3)) << "one start per time the server was gone";
}

TEST_F(ToastDbusOnDemand, AConnectionThatGaveUpTheNameIsNeitherHeardNorCalled) {
  auto first = bus_->server(1);
  ASSERT_TRUE(first);
  post("old", "b", "t", false, "old");
  const json old_id = first->ask("dump")["calls"][0]["id"];
  // The first server gives the name up but stays on the bus; the next toast starts another.
  end_server(1, "release");
  post("new", "b", std::nullopt, false, "new");
  auto second = bus_->server(2);
  ASSERT_TRUE(second);
  json c = second->ask("dump")["calls"];
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]["id"], old_id) << "both servers number from 1: the ids collide on purpose";

  // Removing the old toast closes nothing on the new server, which gave the same id to
  // another toast; the old connection is not asked either, since its toasts went with the name.
  clear_toast("t");
  settle_toasts();
  EXPECT_EQ(second->ask("dump")["closed"], json::array());
  EXPECT_EQ(first->ask("dump")["closed"], json::array());
  // A click from the old connection is not taken; the current owner's is.
  EXPECT_EQ(first->ask("click " + old_id.dump())["clicked"], old_id);
  EXPECT_EQ(second->ask("click " + c[0]["id"].dump())["clicked"], c[0]["id"]);
  ASSERT_TRUE(wait_clicks(1));
  ASSERT_TRUE(vedur::test::settle());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(opened(), std::vector<std::string>{"vedur://notification?context=new"});
}

TEST(ToastDbusChoice, WithoutAServerTheBackendDoesNotConnect) {
  if (!peers::notification_peers_available()) GTEST_SKIP() << "needs dbus-daemon (scripts/install-deps)";
  // A bus with no server and nothing to start one: the name is asked for, not assumed.
  peers::OnDemandBus bus(false);
  ASSERT_FALSE(bus.address().empty());
  auto backend = nt::DbusNotifications::connect(bus.address());
  ASSERT_FALSE(backend);
  EXPECT_EQ(backend.error().rfind("no notification server: ", 0), 0u) << backend.error();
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
