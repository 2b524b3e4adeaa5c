// The desktop commands in the real program: keep-awake levels become the simulated system's
// power requests and the badge becomes the main window's taskbar overlay, both read back over
// the control socket.

#include <gtest/gtest.h>

#include "core/base64.h"
#include "vedur_process.h"

using namespace vedur::testing;
using nlohmann::json;

TEST(VedurDesktopCommands, KeepAwakeAndBadgeReachTheSystem) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient client(home.control_socket());
  EXPECT_EQ(value(client.op("power"))["requests"], json::array()) << "no request before a level";
  EXPECT_EQ(value(client.call("set_keep_awake", {{"level", "display"}})), nullptr);
  json power = value(client.op("power"));
  ASSERT_EQ(power["requests"].size(), 1u) << power.dump();
  EXPECT_EQ(power["requests"][0],
            (json{{"reason", "Vedur voice session"}, {"display", 1}, {"system", 1}, {"awayMode", 0}, {"execution", 1}}));
  EXPECT_EQ(value(client.call("set_keep_awake", {{"level", "none"}})), nullptr);
  EXPECT_EQ(value(client.op("power"))["requests"][0]["system"], 0);
  auto bad = client.call("set_keep_awake", {{"level", "Display"}});
  EXPECT_EQ(bad["type"], "reject");
  EXPECT_EQ(bad["error"], "unknown keep-awake level 'Display'") << bad.dump();

  EXPECT_EQ(value(client.call("set_unread_badge", {{"count", 4294967295u}})), nullptr);
  json overlay = value(client.op("taskbar"));
  ASSERT_TRUE(overlay.is_object()) << overlay.dump();
  EXPECT_EQ(overlay["description"], "Unread");
  EXPECT_EQ(overlay["width"], 16);
  auto bgra = vedur::core::base64_decode(overlay["bgra"].get<std::string>(), vedur::core::Base64Padding::Canonical);
  ASSERT_TRUE(bgra);
  ASSERT_EQ(bgra->size(), 1024u);
  // The disc's centre is opaque; its corner transparent.
  EXPECT_EQ((*bgra)[(8 * 16 + 8) * 4 + 3], 255);
  EXPECT_EQ((*bgra)[3], 0);
  EXPECT_EQ(value(client.call("set_unread_badge", {{"count", 0}})), nullptr);
  EXPECT_EQ(value(client.op("taskbar")), nullptr);
  EXPECT_EQ(value(client.call("quit_now")), nullptr);
  EXPECT_EQ(vedur.wait(), 0);
}

TEST(VedurDesktopCommands, KeepAwakeOnTheLoginManagerWithoutASystemBusSaysWhy) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"},
                     {{"VEDUR_POWER_BACKEND", "logind"},
                      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home.root / "no-system-bus").string()}});
  ControlClient client(home.control_socket());
  EXPECT_EQ(value(client.op("power"))["backend"], "logind");
  const json refused = client.call("set_keep_awake", {{"level", "system"}});
  EXPECT_EQ(refused["type"], "reject") << refused.dump();
  const std::string error = refused.value("error", "");
  EXPECT_EQ(error.rfind("power request POWER_REQUEST_TYPE(1) (true): logind Inhibit(sleep): connect: ", 0), 0u) << error;
  EXPECT_NE(error.find("no-system-bus"), std::string::npos) << error;
  EXPECT_EQ(value(client.call("quit_now")), nullptr);
  EXPECT_EQ(vedur.wait(), 0);
}
