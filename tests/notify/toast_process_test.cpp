// The real program: the page posts and clears toasts over the control socket, the simulated
// desktop's user clicks them, and the click comes back as "deep-link-url": in-process through
// the registered activator, and through a real second launch of the program when the
// activator could not be registered. On a desktop's session bus, the toasts go to the
// notification server, which that bus starts on demand.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "notification_bus.h"
#include "notify/toast_xml.h"
#include "shell/process/vedur_process.h"
#include "support/wait.h"

namespace {

using namespace vedur::testing;
using nlohmann::json;

json toast_list(ControlClient& client) { return value(client.op("toast", {{"action", "list"}}))["toasts"]; }

// Waits until the action centre's list satisfies `done`; answers the last list read.
template <class Done>
json toasts_until(ControlClient& client, Done done) {
  json list;
  (void)vedur::test::eventually([&] { return done(list = toast_list(client)); });
  return list;
}

// Waits until the action centre holds `n` toasts; answers the list.
json toasts_when(ControlClient& client, size_t n) {
  return toasts_until(client, [n](const json& list) { return list.size() == n; });
}

json toast_args(const std::string& title, const json& tag, const json& context, bool suppress = false) {
  return {{"title", title}, {"body", "body of " + title}, {"context", context}, {"iconData", nullptr},
          {"iconKey", nullptr}, {"tag", tag}, {"suppressPopup", suppress}, {"count", 1}};
}

TEST(ToastProcess, AClickOnAForegroundToastReachesThePageAsADeepLink) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient client(home.control_socket());
  EXPECT_EQ(value(client.call("take_launch_url")), nullptr) << "the page has taken its URL: links go out as events";

  // Toasts posted before the activator is registered use protocol activation; post until one
  // is foreground (the registration runs at start-up on a thread of its own).
  json foreground;
  uint64_t last_id = 0;
  const auto give_up = std::chrono::steady_clock::now() + vedur::test::kPatience;
  while (foreground.is_null() && std::chrono::steady_clock::now() < give_up) {
    EXPECT_EQ(value(client.call("show_notification", toast_args("Ann", "chat-1", "room a&b"))), nullptr);
    // Each post replaces the toast of its tag with a new one: wait for this post's.
    const json list = toasts_until(
        client, [&](const json& l) { return l.size() == 1 && l[0]["id"].get<uint64_t>() > last_id; });
    ASSERT_EQ(list.size(), 1u) << "one tag, one toast";
    ASSERT_GT(list[0]["id"].get<uint64_t>(), last_id);
    last_id = list[0]["id"].get<uint64_t>();
    if (list[0]["activationType"] == "foreground") foreground = list[0];
  }
  ASSERT_FALSE(foreground.is_null());
  EXPECT_EQ(foreground["title"], "Ann");
  EXPECT_EQ(foreground["body"], "body of Ann");
  EXPECT_EQ(foreground["tag"], vedur::notify::fnv1a64("chat-1"));
  EXPECT_EQ(foreground["group"], "vedur");
  EXPECT_EQ(foreground["launch"], "vedur://notification?context=room%20a%26b");

  // An update in place by tag, then a click.
  EXPECT_EQ(value(client.call("show_notification", toast_args("Ann (2)", "chat-1", "room a&b", true))), nullptr);
  json list = toasts_until(client, [](const json& l) { return l.size() == 1 && l[0]["title"] == "Ann (2)"; });
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["title"], "Ann (2)");
  EXPECT_EQ(list[0]["id"], foreground["id"]) << "the same toast, changed in place";

  (void)client.events_so_far("window-visibility-changed");
  EXPECT_EQ(value(client.op("toast", {{"action", "click"}, {"toast", list[0]["id"]}})), nullptr);
  EXPECT_TRUE(client.event("window-visibility-changed"));
  auto link = client.event("deep-link-url");
  ASSERT_TRUE(link);
  EXPECT_EQ((*link)["payload"], "vedur://notification?context=room%20a%26b");
  EXPECT_TRUE(toast_list(client).empty());

  // Clearing by tag.
  EXPECT_EQ(value(client.call("show_notification", toast_args("Bo", "chat-2", nullptr))), nullptr);
  EXPECT_EQ(value(client.call("show_notification", toast_args("Cy", nullptr, nullptr))), nullptr);
  ASSERT_EQ(toasts_when(client, 2).size(), 2u);
  EXPECT_EQ(value(client.call("clear_notification", {{"tag", "chat-2"}})), nullptr);
  list = toasts_when(client, 1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["title"], "Cy");
  EXPECT_EQ(list[0]["launch"], "vedur://notification");

  EXPECT_EQ(value(client.call("quit_now")), nullptr);
  EXPECT_EQ(vedur.wait(), 0);
  const std::string log = slurp(home.log_file());
  EXPECT_NE(log.find("Notifications: COM activator registered"), std::string::npos);
  EXPECT_NE(log.find("Notifications: COM activation received"), std::string::npos);
}

TEST(ToastProcess, WithoutTheActivatorAClickIsASecondLaunch) {
  VedurHome home;
  const json faults = json::array({{{"call", "CoRegisterClassObject"}, {"kind", "fail"}, {"code", "0x80004005"}}});
  VedurProcess vedur(home, {"--headless"}, {{"VEDUR_FAULTS", faults.dump()}});
  ControlClient client(home.control_socket());
  EXPECT_EQ(value(client.call("take_launch_url")), nullptr);
  EXPECT_EQ(value(client.call("show_notification", toast_args("Dee", "t", "x/y"))), nullptr);
  json list = toasts_when(client, 1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["activationType"], "protocol");
  EXPECT_EQ(value(client.op("toast", {{"action", "click"}, {"toast", list[0]["id"]}})), nullptr)
      << "the click answers once the second launch has ended";
  auto link = client.event("deep-link-url");
  ASSERT_TRUE(link);
  EXPECT_EQ((*link)["payload"], "vedur://notification?context=x%2Fy");
  EXPECT_EQ(value(client.call("quit_now")), nullptr);
  EXPECT_EQ(vedur.wait(), 0);
  const std::string log = slurp(home.log_file());
  EXPECT_NE(log.find("Notifications: CoRegisterClassObject failed"), std::string::npos);
  EXPECT_NE(log.find("second instance forwarded"), std::string::npos) << log;
}

// The calls the n-th server has taken, once there are `n_calls` of them.
json server_calls_when(vedur::notify::peers::ServerControl& server, size_t n_calls) {
  json calls;
  (void)vedur::test::eventually([&] { return (calls = server.ask("dump")["calls"]).size() >= n_calls; });
  return calls;
}

TEST(ToastProcess, OnADesktopBusTheServerStartsOnDemandAndAgainAfterItEnded) {
  namespace peers = vedur::notify::peers;
  if (!peers::notification_peers_available()) GTEST_SKIP() << "needs dbus-daemon and python3-dbus (scripts/install-deps)";
  peers::OnDemandBus bus;
  ASSERT_FALSE(bus.address().empty()) << "the bus did not start";
  VedurHome home;
  VedurProcess vedur(home, {"--headless"}, {{"VEDUR_TOASTS", "linux"}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  ControlClient client(home.control_socket());
  EXPECT_EQ(value(client.call("take_launch_url")), nullptr) << "the page has taken its URL: links go out as events";
  // Choosing where toasts go asks for the server, which the bus starts.
  auto first = bus.server(1);
  ASSERT_TRUE(first) << "the program started no server";
  const std::string chosen =
      "Notifications: toasts go to the session's notification server " + first->ask("owner")["owner"].get<std::string>();
  std::string log;
  ASSERT_TRUE(vedur::test::eventually([&] { return (log = slurp(home.log_file())).find(chosen) != std::string::npos; }))
      << log;

  EXPECT_EQ(value(client.call("show_notification", toast_args("Ann", "chat", "room a"))), nullptr);
  json calls = server_calls_when(*first, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["summary"], "Ann");

  // The server ends; the next toast starts it again and reaches the new one.
  EXPECT_FALSE(first->ask("quit").is_null());
  ASSERT_TRUE(bus.wait_until_unowned());
  EXPECT_EQ(value(client.call("show_notification", toast_args("Bo", "chat", "room b"))), nullptr);
  auto second = bus.server(2);
  ASSERT_TRUE(second) << "the toast started no server";
  calls = server_calls_when(*second, 1);
  ASSERT_EQ(calls.size(), 1u) << calls.dump();
  EXPECT_EQ(calls[0]["summary"], "Bo");
  EXPECT_EQ(calls[0]["body"], "body of Bo");
  EXPECT_EQ(calls[0]["replaces_id"], 0);

  // Its click reaches the page.
  EXPECT_EQ(second->ask("click " + calls[0]["id"].dump())["clicked"], calls[0]["id"]);
  auto link = client.event("deep-link-url");
  ASSERT_TRUE(link);
  EXPECT_EQ((*link)["payload"], "vedur://notification?context=room%20b");
  EXPECT_EQ(value(client.call("quit_now")), nullptr);
  EXPECT_EQ(vedur.wait(), 0);
}

TEST(ToastProcess, TheToastOpRefusesWhatItCannotDo) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient client(home.control_socket());
  struct Row {
    json fields;
    std::string error;
  };
  const Row rows[] = {
      {json::object(), "\"action\" must be a text"},
      {{{"action", "dance"}}, "unknown toast action dance"},
      {{{"action", "click"}}, "\"toast\" must be a toast number"},
      {{{"action", "click"}, {"toast", 99}}, "no toast 99"},
      {{{"action", "setting"}, {"appId", "x"}, {"value", 9}}, "\"value\" must be a setting number (0 to 4)"},
  };
  for (auto& r : rows) {
    json reply = client.op("toast", r.fields);
    EXPECT_EQ(reply["type"], "reject") << r.fields.dump();
    EXPECT_EQ(reply.value("error", json("")), r.error) << r.fields.dump();
  }
  // The desktop's switch: nothing shows while notifications are off for the program.
  EXPECT_EQ(value(client.op("toast", {{"action", "setting"}, {"appId", "app.vedur.desktop"}, {"value", 1}})), nullptr);
  EXPECT_EQ(value(client.call("show_notification", toast_args("Eve", nullptr, nullptr))), nullptr);
  // The post is decided on a thread of its own: once it has said why nothing shows, nothing does.
  EXPECT_TRUE(vedur::test::eventually(
      [&] { return slurp(home.log_file()).find("Notifications: suppressed by Windows (setting=1)") != std::string::npos; }));
  EXPECT_TRUE(toast_list(client).empty());
  EXPECT_EQ(value(client.call("quit_now")), nullptr);
  EXPECT_EQ(vedur.wait(), 0);
  EXPECT_NE(slurp(home.log_file()).find("Notifications: suppressed by Windows (setting=1)"), std::string::npos);
}

}  // namespace
